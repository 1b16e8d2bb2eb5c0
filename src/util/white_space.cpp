// Unicode white space in UTF-8 text. Tool output may carry no-break or ideographic spaces
// where ASCII blanks are expected, so trims and word splits go by the Unicode White_Space
// property, not by the ASCII set.
#include "util/text.hpp"

namespace quorvel::text {

namespace {

// The bytes of the white-space character that starts at `s[i]`, 0 when none starts there.
// No white space encodes with a lead byte other than these, and no continuation byte can be
// taken for one, so a scan that steps a byte at a time over other text finds exactly these.
std::size_t white_space_at(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const std::size_t left = s.size() - i;
    const unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (left >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // NEL, NBSP
    if (left < 3) return 0;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return 3;  // U+2000-200A, U+2028, U+2029, U+202F
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
    std::size_t first = s.size(), last = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (std::size_t n = white_space_at(s, i)) {
            i += n;
            continue;
        }
        if (first == s.size()) first = i;
        last = ++i;
    }
    return first == s.size() ? std::string_view() : s.substr(first, last - first);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < s.size();) {
        if (std::size_t n = white_space_at(s, i)) {
            if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
            i += n;
            continue;
        }
        if (start == std::string_view::npos) start = i;
        ++i;
    }
    if (start != std::string_view::npos) words.push_back(s.substr(start));
    return words;
}

}  // namespace quorvel::text
