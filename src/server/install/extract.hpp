#pragma once
// Unpacking of a downloaded ZIP archive into a folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/install/disk_room.hpp"
#include "util/result.hpp"

namespace quorvel::server {

// A stored entry name as a relative path below the destination, or none when it would leave
// it: a NUL, a root or drive prefix, or a ".." climbing above the top. Both "/" and "\"
// separate components; "." components vanish.
std::optional<std::filesystem::path> enclosed_name(std::string_view name);

// One record of the archive's central directory.
struct ZipDirEntry {
    std::string name;           // stored name decoded to UTF-8 (CP437 unless flagged UTF-8)
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;       // declared size of the content
    std::uint32_t unix_mode = 0;  // from the external attributes when made on Unix, else 0
    std::uint64_t local_offset = 0;  // of the local header, from the start of the file

    bool encrypted() const { return flags & 1u; }
    // Only a final "/" makes a folder; a final "\" is a separator inside a file's name.
    bool is_dir() const { return !name.empty() && name.back() == '/'; }
};

// Reads the central directory of the open archive `fd`, walked by its recorded size (entry
// counts are not trusted); the error text of the reader.
Result<std::vector<ZipDirEntry>> read_central_directory(int fd);

struct ExtractOptions {
    // What the unpacked tree leaves free on the disk at the least.
    std::uint64_t keep_free = kKeepFree;
    // Every file written is on disk when the extraction succeeds: each is synced as it is
    // closed (the folders are the caller's, which may still add entries).
    bool sync_files = true;
};

// Writes every entry of `zip_path` below `dest_dir`, in the order of the central directory,
// each completely before the next, overwriting files that exist. Methods: stored, deflate,
// bzip2, zstd. Entries with unsafe names are skipped. Refuses, before writing anything, an
// archive whose declared sizes would leave less than `keep_free` free at `dest_dir`; an entry
// whose content outgrows its declared size fails. The first failure ends the extraction and
// leaves what was written.
Status extract_zip(const std::filesystem::path& zip_path, const std::filesystem::path& dest_dir,
                   const ExtractOptions& options = {});

}  // namespace quorvel::server
