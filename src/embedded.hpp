#pragma once
// Files carried inside the executable (the scrcpy server jar), looked up by relative path.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quorvel {

struct EmbeddedEntry {
    std::string_view path;            // relative, forward slashes
    std::optional<std::uint64_t> modified;
    std::optional<std::uint64_t> created;
    std::uint8_t hash[32];            // SHA-256 of the bytes
    const std::uint8_t* data;
    std::size_t size;
};

struct EmbeddedFile {
    std::optional<std::uint64_t> modified;
    std::optional<std::uint64_t> created;
    const std::uint8_t* hash;         // 32 bytes
    std::span<const std::uint8_t> bytes;  // borrowed from the executable
};

// The table generated at build time, sorted by path bytes.
std::span<const EmbeddedEntry> embedded_table();

// Exact, case-sensitive match after turning backslashes into slashes.
std::optional<EmbeddedFile> embedded_file(std::string_view path);

}  // namespace quorvel
