#pragma once
// A log sink that keeps every record in memory, for tests and fuzz targets to read back.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace quorvel::log {

class MemorySink : public Sink {
public:
    void write(const Record& record) override {
        std::lock_guard lock(mutex_);
        records_.push_back(record);
    }
    std::vector<Record> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& r : records_) out.push_back(r.message);
        return out;
    }
    // Messages of one target only.
    std::vector<std::string> messages(std::string_view target) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& r : records_)
            if (r.target == target) out.push_back(r.message);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

}  // namespace quorvel::log
