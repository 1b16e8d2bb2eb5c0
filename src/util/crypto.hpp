#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::crypto {

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);
std::string base64_encode(const std::uint8_t* data, std::size_t size);

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::string to_hex(const std::uint8_t* data, std::size_t size);
std::string sha256_hex(std::string_view bytes);

}  // namespace quorvel::crypto
