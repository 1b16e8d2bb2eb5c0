#pragma once
// Text helpers: decoding of child output and the path forms used in log lines.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::text {

// Valid UTF-8 is returned unchanged; every maximal invalid subsequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Strict decoders: none when the input is not valid in that encoding.
std::optional<std::string> decode_gbk(std::string_view bytes);
std::optional<std::string> decode_utf16le(std::string_view bytes);
std::optional<std::string> decode_utf16be(std::string_view bytes);

// Path written between double quotes, backslashes doubled and quotes escaped.
std::string quoted(std::string_view s);
inline std::string quoted(const std::filesystem::path& p) { return quoted(std::string_view(p.string())); }

// Debug form of a text: the same quoting as `quoted`, plus control characters escaped.
std::string debug_quoted(std::string_view s);

std::string to_lower_ascii(std::string_view s);
std::string_view trim(std::string_view s);

}  // namespace quorvel::text
