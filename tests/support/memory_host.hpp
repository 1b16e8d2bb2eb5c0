/*
 * One mutex guards every recorded list, and readers get copies, so a test can look at them while
 * other threads still call the host. The flags are atomics tested outside that lock, while the
 * folder options are plain values and must be set before other threads use the host. A call
 * refused by a flag or by an unknown window label returns before it records anything, so the lists
 * hold only calls that succeeded. Neither begin_exit nor exit ends the process; each leaves its
 * own mark.
 */
#pragma once
// The host that tests, benchmarks and fuzz targets give the core: it records every event,
// channel message, window operation and exit, and its knobs make each of them fail.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host_interface.hpp"

namespace quorvel {

class MemoryHost : public Host {
public:
    struct Event { std::string name; Json payload; };
    struct ChannelMessage { std::string window; std::uint64_t id; std::uint64_t index; std::string message; };

    bool channel_send(const std::string& window, std::uint64_t id, std::uint64_t index,
                      std::string message) override {
        // Tested before the push, so a refused message leaves no trace in messages_.
        if (fail_channel) return false;
        std::lock_guard lock(m_);
        messages_.push_back({window, id, index, std::move(message)});
        return true;
    }

    Result<bool> window_is_minimized(const std::string& label) override {
        if (label != "main") return fail("window not found");
        return minimized.load();
    }
    Status window_unminimize(const std::string& label) override {
        if (label != "main") return fail("window not found");
        std::lock_guard lock(m_);
        window_ops_.push_back("unminimize:" + label);
        // Cleared and recorded even when the window was not minimized: window_ops_ shows the calls
        // made, not the changes of state.
        minimized = false;
        return {};
    }
    Status window_set_focus(const std::string& label) override {
        if (label != "main") return fail("window not found");
        std::lock_guard lock(m_);
        window_ops_.push_back("focus:" + label);
        return {};
    }

    void begin_exit() override { exit_begun = true; }
    void exit(int code) override {
        std::lock_guard lock(m_);
        // Control returns to the caller, and a second call overwrites the first code.
        exit_code_ = code;
    }

    Result<std::filesystem::path> app_data_dir() override {
        if (data_dir) return *data_dir;
        return fail("no application data folder");
    }
    Result<std::filesystem::path> app_log_dir() override {
        if (log_dir) return *log_dir;
        return fail("no log folder");
    }
    Result<std::filesystem::path> resource_dir() override {
        if (res_dir) return *res_dir;
        return fail("no resource folder");
    }

    std::vector<Event> events() const {
        std::lock_guard lock(m_);
        return events_;
    }
    std::vector<std::string> event_names() const {
        std::lock_guard lock(m_);
        std::vector<std::string> out;
        for (const auto& e : events_) out.push_back(e.name);
        return out;
    }
    // Without an id, the messages of all channels come back in the order they arrived; with one,
    // that order is kept among its own.
    std::vector<ChannelMessage> channel_messages(std::optional<std::uint64_t> id = std::nullopt) const {
        std::lock_guard lock(m_);
        std::vector<ChannelMessage> out;
        for (const auto& m : messages_)
            if (!id || m.id == *id) out.push_back(m);
        return out;
    }
    std::vector<std::string> window_ops() const {  // e.g. "unminimize:main", "focus:main"
        std::lock_guard lock(m_);
        return window_ops_;
    }
    // Empty until exit is called, which tells exit(0) from no exit at all.
    std::optional<int> exit_code() const {
        std::lock_guard lock(m_);
        return exit_code_;
    }

    // Knobs.
    std::atomic<bool> fail_emit{false};
    std::atomic<bool> fail_channel{false};
    std::atomic<bool> minimized{false};
    std::atomic<bool> exit_begun{false};  // begin_exit was called
    std::optional<std::filesystem::path> data_dir, log_dir, res_dir;

protected:
    Status emit_event(const std::string& event, const Json& payload) override {
        if (fail_emit) return fail("event emit failed");
        std::lock_guard lock(m_);
        events_.push_back({event, payload});
        return {};
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex m_;
    std::vector<Event> events_;
    std::vector<ChannelMessage> messages_;
    std::vector<std::string> window_ops_;
    std::optional<int> exit_code_;
};

}  // namespace quorvel
