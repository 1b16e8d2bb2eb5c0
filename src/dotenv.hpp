#pragma once
// `.env` loading: searched from the working folder upwards; variables already set keep
// their values; a line that cannot be parsed ends the loading there. Only a file that the
// current user can trust counts (theirs or root's, and no one else may write it): any other
// is passed over like a missing one, so that a file planted in a shared folder above the
// working folder cannot set what the program and its tools run with.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace quorvel::dotenv {

struct File {
    std::filesystem::path path;
    std::string content;
};

// The first trusted file ".env" from the folder `start` upwards, read. None when there is none,
// or when an entry on the way cannot be examined or read (that ends the search).
std::optional<File> find_file(const std::filesystem::path& start);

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
