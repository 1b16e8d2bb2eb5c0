#pragma once
// Byte encodings and digests: base64 for the page's binary messages, SHA-256 for checked
// downloads.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quorvel::crypto {

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);
std::string base64_encode(const std::uint8_t* data, std::size_t size);

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::string to_hex(const std::uint8_t* data, std::size_t size);
std::string sha256_hex(std::string_view bytes);
// Lower-case hex SHA-256 of a file, read in pieces; the system's text when it cannot be read.
Result<std::string> sha256_file(const std::filesystem::path& file);

}  // namespace quorvel::crypto
