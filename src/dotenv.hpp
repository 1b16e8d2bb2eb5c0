#pragma once
// `.env` loading: searched from the working folder upwards; variables already set keep
// their values; a line that cannot be parsed ends the loading there. Only a file that the
// current user can trust counts (a regular file of theirs or root's that no one else may
// write, never reached through a link): any other is passed over, so that a file planted in a
// shared folder above the working folder cannot set what the program and its tools run with.
// A file larger than kMaxBytes is refused unread, so that an odd one cannot hold up or swell
// the start. Loading happens before the log exists, so what it has to say is kept for the log.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "util/result.hpp"

namespace quorvel::dotenv {

inline constexpr std::size_t kMaxBytes = 1024 * 1024;

// A `.env` that was not used, and why.
using Skipped = platform::PassedOver;

struct ParseResult {
    std::vector<std::pair<std::string, std::string>> vars;  // in file order
    std::optional<std::string> error;                        // set when a line stopped the parse
    std::size_t error_line = 0;                              // 1-based
};

// Parses the text of a .env file (a leading UTF-8 BOM is skipped). A NUL byte anywhere is a
// parse error: the environment could not carry it.
ParseResult parse(std::string_view content);

// The line at which the loading of a file stopped, and why. The line's text is not kept: its
// value may be a password.
struct Stopped {
    std::filesystem::path path;
    std::size_t line = 0;
    std::string why;
};

// What loading leaves for the log.
struct Report {
    std::vector<Skipped> skipped;   // in the order met on the way up
    std::optional<Stopped> stopped;
};

struct Loaded {
    Result<std::filesystem::path> file;  // the file used, or why nothing (more) was loaded
    Report report;
};

// Finds, parses and applies.
Loaded load(const std::filesystem::path& start_folder);
Loaded load_from_cwd();

// One warn record for each skipped file, with its path and the reason, then one for the line
// that stopped the loading.
void log_report(const Report& report);

}  // namespace quorvel::dotenv
