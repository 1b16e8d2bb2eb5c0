#pragma once
// `.env` loading: searched from the working folder upwards; variables already set keep
// their values; a line that cannot be parsed ends the loading there. Only a file that the
// current user can trust counts (a regular file of theirs or root's that no one else may
// write, never reached through a link): any other is passed over, so that a file planted in a
// shared folder above the working folder cannot set what the program and its tools run with.
// Loading happens before the log exists, so what was passed over is kept for the log to take.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "util/result.hpp"

namespace quorvel::dotenv {

// A `.env` that was not used, and why.
using Skipped = platform::PassedOver;

struct ParseResult {
    std::vector<std::pair<std::string, std::string>> vars;  // in file order
    std::optional<std::string> error;                        // set when a line stopped the parse
    std::size_t error_line = 0;                              // 1-based
};

// Parses the text of a .env file (a leading UTF-8 BOM is skipped).
ParseResult parse(std::string_view content);

struct Loaded {
    Result<std::filesystem::path> file;  // the file used, or why nothing (more) was loaded
    std::vector<Skipped> skipped;        // in the order met on the way up
};

// Finds, parses and applies.
Loaded load(const std::filesystem::path& start_folder);
Loaded load_from_cwd();

// One warn record for each skipped file, with its path and the reason.
void log_skipped(const std::vector<Skipped>& skipped);

}  // namespace quorvel::dotenv
