#pragma once
// The one logging facade. A record has a level, a target (the module path, e.g.
// "quorvel_lib::scrcpy::manager") and a message. Records below Info never reach a sink. Every
// message reaches the sinks on one line (line breaks and other control characters escaped, as
// "\n", "\r", "\u{1b}") and with the user information of any address in it masked.
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quorvel::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Record {
    Level level;
    std::string target;
    std::string message;
};

// A destination for records that passed the Info filter.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
};

void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);

// Formats one file line: "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message" in local time, no newline.
std::string format_line(const Record& record, std::time_t when);

inline constexpr std::uintmax_t kMaxLogFileBytes = 40000;
inline constexpr const char* kLogFileName = "quorvel.log";

// Where the log file lives: "<profile>/quorvel/logs"; none without a profile folder.
std::optional<std::filesystem::path> profile_log_folder();

// Creates `folder` with its parents, deletes "quorvel.log" there when it is larger than
// 40,000 bytes, opens it for appending (a new file readable by its user only) and makes it the
// single file target. The error text says which step failed.
Status init_file(const std::filesystem::path& folder);
// The file target's path, empty when none is set up.
std::filesystem::path file_path();
// Closes the file target (tests).
void close_file();

void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace quorvel::log
