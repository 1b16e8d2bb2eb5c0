#pragma once
// `.env` loading: searched from the working folder upwards; variables already set keep
// their values; a line that cannot be parsed ends the loading there.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace quorvel::dotenv {

// The first folder from `start` upwards that holds a regular file ".env".
std::optional<std::filesystem::path> find_file(const std::filesystem::path& start);

struct ParseResult {
    std::vector<std::pair<std::string, std::string>> vars;  // in file order
    std::optional<std::string> error;                        // set when a line stopped the parse
    std::size_t error_line = 0;                              // 1-based
};

// Parses the text of a .env file (a leading UTF-8 BOM is skipped).
ParseResult parse(std::string_view content);

// Finds, parses and applies. Returns the file used or the reason nothing (more) was loaded.
Result<std::filesystem::path> load(const std::filesystem::path& start_folder);
Result<std::filesystem::path> load_from_cwd();

}  // namespace quorvel::dotenv
