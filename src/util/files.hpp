#pragma once
// File-system questions that answer rather than throw.
#include <filesystem>
#include <system_error>

namespace quorvel::files {

// True when the file system can give the path's metadata (a folder counts too); an entry that
// cannot be examined counts as absent.
inline bool path_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

}  // namespace quorvel::files
