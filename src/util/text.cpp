/*
 * Checks and repairs UTF-8, converts GBK and UTF-16 bytes to UTF-8 through iconv, and quotes,
 * lower-cases or trims text. One scanner decides what is well-formed, so the validity check and
 * the lossy repair cannot disagree. The decoders share one strict conversion that gives up at the
 * first bad input.
 */
#include "util/text.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quorvel::text {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid there.
// For an invalid start, `bad` receives the length of the maximal invalid prefix (at least 1).
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t& bad) {
    auto b = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
    unsigned c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    // These bounds apply to the first continuation byte only. E0 and F0 raise lo to shut out
    // overlong forms, ED lowers hi to shut out surrogates, and F4 lowers it to stop at U+10FFFF.
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        // A sequence cut short counts the bytes present: E2 82 at the end gives bad = 2, hence one
        // replacement. E0 80 fails at k = 1 instead, and the 80 is then scanned as a second bad
        // start.
        if (i + k >= s.size()) { bad = k; return 0; }
        unsigned x = b(i + k);
        unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (x < l || x > h) { bad = k; return 0; }
    }
    return need + 1;
}

std::optional<std::string> iconv_strict(const char* from, std::string_view bytes) {
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    std::vector<char> buf(4096);
    char* in = const_cast<char*>(bytes.data());
    std::size_t inleft = bytes.size();
    bool ok = true;
    // Empty input skips the loop and yields an empty string, not none.
    while (inleft > 0) {
        char* o = buf.data();
        std::size_t oleft = buf.size();
        std::size_t r = iconv(cd, &in, &inleft, &o, &oleft);
        out.append(buf.data(), buf.size() - oleft);
        if (r == static_cast<std::size_t>(-1)) {
            // Only the buffer is full: its bytes are already in out, and iconv has moved in and
            // inleft on, so the next round resumes there.
            if (errno == E2BIG) continue;
            ok = false;  // EILSEQ or EINVAL (truncated input)
            break;
        }
    }
    iconv_close(cd);
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0, bad = 0;
    while (i < s.size()) {
        std::size_t n = utf8_seq(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0, bad = 0;
    while (i < s.size()) {
        std::size_t n = utf8_seq(s, i, bad);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return out;
}

std::optional<std::string> decode_gbk(std::string_view bytes) { return iconv_strict("GBK", bytes); }
std::optional<std::string> decode_utf16le(std::string_view bytes) { return iconv_strict("UTF-16LE", bytes); }
std::optional<std::string> decode_utf16be(std::string_view bytes) { return iconv_strict("UTF-16BE", bytes); }

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    // Unsigned matters: where char is signed, bytes from 0x80 up would be negative, pass the c <
    // 0x20 test and be escaped instead of copied as UTF-8.
    for (unsigned char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The result points into the caller's text and must not outlive it; a text of blanks alone gives
// an empty view.
std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace quorvel::text
