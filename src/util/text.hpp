#pragma once
// Text helpers: decoding of child output and the path forms used in log lines.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// Trims the ASCII blanks (space, tab, line feed, carriage return, form feed, vertical tab).
std::string_view trim(std::string_view s);

// Trims and splits at Unicode white space (the White_Space property: the ASCII blanks, NEL,
// NBSP, U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000). The text is UTF-8.
std::string_view trim_white_space(std::string_view s);
std::vector<std::string_view> split_white_space(std::string_view s);

// The first line of a text: up to the first line feed, without it and without a carriage
// return directly before it. An empty text has none.
inline std::optional<std::string_view> first_line(std::string_view s) {
    if (s.empty()) return std::nullopt;
    const std::size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// A path as text, with what is not valid UTF-8 replaced.
inline std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

}  // namespace quorvel::text
