#include "log/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/platform.hpp"
#include "util/url.hpp"

namespace quorvel::log {

namespace fs = std::filesystem;

namespace {

// The single file target: a line per record, flushed at once so that a crash loses nothing.
class FileSink : public Sink {
public:
    FileSink(std::FILE* f, fs::path path) : f_(f), path_(std::move(path)) {}
    ~FileSink() override { std::fclose(f_); }
    void write(const Record& r) override {
        std::string line = format_line(r, std::time(nullptr));
        line.push_back('\n');
        std::lock_guard lock(m_);
        std::fwrite(line.data(), 1, line.size(), f_);
        std::fflush(f_);
    }
    const fs::path& path() const { return path_; }

private:
    std::mutex m_;
    std::FILE* f_;
    fs::path path_;
};

struct Registry {
    std::mutex m;
    std::vector<std::shared_ptr<Sink>> sinks;
    std::shared_ptr<FileSink> file;
};

Registry& registry() {
    static Registry* r = new Registry;  // outlives every static that might still log at exit
    return *r;
}

// One record is one line: line breaks and the other control characters (a tab aside) inside a
// message are written escaped, so that no message, the page's included, can forge a record of
// its own or rewrite what a terminal shows.
std::string one_line(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
            out += "\\u{85}";  // NEL
            ++i;
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u{2028}" : "\\u{2029}";  // line, paragraph
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

std::string format_line(const Record& r, std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, level_name(r.level), r.target, r.message);
}

void add_sink(std::shared_ptr<Sink> sink) {
    auto& r = registry();
    std::lock_guard lock(r.m);
    r.sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
    auto& r = registry();
    std::lock_guard lock(r.m);
    std::erase(r.sinks, sink);
}

std::optional<fs::path> profile_log_folder() {
    if (auto home = platform::profile_folder()) return platform::quorvel_folder(*home) / "logs";
    return std::nullopt;
}

Status init_file(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("创建日志目录失败 {}: {}", folder.string(), ec.message()));
    fs::path file = folder / kLogFileName;
    // The size is tested once, here; a file that grows later is left alone until the next start.
    auto size = fs::file_size(file, ec);
    if (!ec && size > kMaxLogFileBytes) {
        fs::remove(file, ec);
        if (ec) return fail(fmt::format("删除过大的日志文件失败 {}: {}", file.string(), ec.message()));
    }
    auto f = platform::open_log_file(file);
    if (!f) return fail(fmt::format("打开日志文件失败 {}: {}", file.string(), f.error()));
    auto sink = std::make_shared<FileSink>(*f, file);
    auto& r = registry();
    std::lock_guard lock(r.m);
    if (r.file) std::erase(r.sinks, std::static_pointer_cast<Sink>(r.file));
    r.file = sink;
    r.sinks.push_back(sink);
    return {};
}

fs::path file_path() {
    auto& r = registry();
    std::lock_guard lock(r.m);
    return r.file ? r.file->path() : fs::path{};
}

void close_file() {
    auto& r = registry();
    std::lock_guard lock(r.m);
    if (r.file) std::erase(r.sinks, std::static_pointer_cast<Sink>(r.file));
    r.file.reset();
}

void write(Level level, std::string_view target, std::string_view message) {
    if (level > Level::Info) return;  // debug and trace never reach a sink
    Record rec{level, std::string(target), one_line(url::mask_userinfo(message))};
    auto& r = registry();
    std::vector<std::shared_ptr<Sink>> sinks;
    {
        std::lock_guard lock(r.m);
        sinks = r.sinks;
    }
    for (auto& s : sinks) s->write(rec);
}

}  // namespace quorvel::log
