// One chunk of the local API server's output, as the reader decodes it: any bytes must come
// out as valid UTF-8, and the UTF-8 helpers must agree with an independent reading.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "server/output_reader.hpp"
#include "util/text.hpp"

using namespace quorvel;

namespace {

// ---- an independent UTF-8 reading (ORACLE: outside the fuzzer's coverage).

// Up to four bytes and their count.
struct Bytes {
    unsigned char b[4];
    std::size_t n = 0;
};

ORACLE Bytes encode(std::uint32_t cp) {
    if (cp < 0x80) return {{static_cast<unsigned char>(cp)}, 1};
    if (cp < 0x800) return {{static_cast<unsigned char>(0xC0 | (cp >> 6)), static_cast<unsigned char>(0x80 | (cp & 0x3F))}, 2};
    if (cp < 0x10000)
        return {{static_cast<unsigned char>(0xE0 | (cp >> 12)), static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<unsigned char>(0x80 | (cp & 0x3F))},
                3};
    return {{static_cast<unsigned char>(0xF0 | (cp >> 18)), static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F)),
             static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<unsigned char>(0x80 | (cp & 0x3F))},
            4};
}

// The scalar value that `s` encodes, if it is exactly one well-formed sequence: decoded by bit
// masks and accepted only when encoding the value gives the same bytes back.
ORACLE std::optional<std::uint32_t> scalar_of(std::string_view s) {
    if (s.empty() || s.size() > 4) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::uint32_t cp = s.size() == 1 ? b0 : s.size() == 2 ? (b0 & 0x1F) : s.size() == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t i = 1; i < s.size(); ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    const Bytes e = encode(cp);
    if (e.n != s.size() || std::memcmp(e.b, s.data(), e.n) != 0) return std::nullopt;
    return cp;
}

// Whether some well-formed sequence is longer than `p` and starts with it. Only the second
// byte of a sequence has a range of its own, so the rest is completed with 0x80.
ORACLE bool proper_prefix(std::string_view p) {
    char buf[4];
    std::memcpy(buf, p.data(), p.size());
    for (std::size_t total = p.size() + 1; total <= 4; ++total) {
        for (int second = 0x80; second <= 0xBF; ++second) {
            for (std::size_t k = p.size(); k < total; ++k) buf[k] = static_cast<char>(k == 1 ? second : 0x80);
            if (scalar_of(std::string_view(buf, total))) return true;
            if (p.size() != 1) break;
        }
    }
    return false;
}

struct Lossy {
    std::string text;
    bool replaced = false;
};

// Each maximal part of a well-formed sequence that cannot be completed becomes one U+FFFD.
ORACLE Lossy reference_lossy(std::string_view s) {
    Lossy out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t n = 0;
        for (std::size_t k = std::min<std::size_t>(4, s.size() - i); k >= 1; --k)
            if (scalar_of(s.substr(i, k))) { n = k; break; }
        if (n) {
            out.text.append(s.substr(i, n));
            i += n;
            continue;
        }
        std::size_t bad = 1;
        for (std::size_t k = std::min<std::size_t>(3, s.size() - i); k >= 1; --k)
            if (proper_prefix(s.substr(i, k))) { bad = k; break; }
        out.text += "\xEF\xBF\xBD";
        out.replaced = true;
        i += bad;
    }
    return out;
}

// UTF-8 (already checked) to UTF-16 code units in the given byte order.
ORACLE std::string utf16(std::string_view utf8, bool little) {
    std::string out;
    auto unit = [&](std::uint32_t u) {
        const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        if (little) { out.push_back(lo); out.push_back(hi); }
        else { out.push_back(hi); out.push_back(lo); }
    };
    std::size_t i = 0;
    while (i < utf8.size()) {
        std::size_t k = 1;
        while (k < 4 && !scalar_of(utf8.substr(i, k))) ++k;
        const std::uint32_t cp = *scalar_of(utf8.substr(i, k));
        if (cp < 0x10000) unit(cp);
        else { unit(0xD800 + ((cp - 0x10000) >> 10)); unit(0xDC00 + ((cp - 0x10000) & 0x3FF)); }
        i += k;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::as_text(data, size);

    // The UTF-8 helpers against the independent reading.
    const Lossy ref = reference_lossy(bytes);
    FUZZ_CHECK(text::is_valid_utf8(bytes) == !ref.replaced);
    FUZZ_CHECK(text::utf8_lossy(bytes) == ref.text, "lossy form differs");

    // One chunk: always valid UTF-8, and valid UTF-8 comes out unchanged.
    const std::string decoded = server::decode_output_chunk(bytes);
    FUZZ_CHECK(text::is_valid_utf8(decoded));
    if (!ref.replaced) FUZZ_CHECK(decoded == bytes);

    // The strict decoders give UTF-8 that encodes back to exactly their input.
    if (auto le = text::decode_utf16le(bytes)) {
        FUZZ_CHECK(text::is_valid_utf8(*le));
        FUZZ_CHECK(utf16(*le, true) == bytes, "UTF-16LE does not round-trip");
    }
    if (auto be = text::decode_utf16be(bytes)) {
        FUZZ_CHECK(text::is_valid_utf8(*be));
        FUZZ_CHECK(utf16(*be, false) == bytes, "UTF-16BE does not round-trip");
    }
    if (auto gbk = text::decode_gbk(bytes)) FUZZ_CHECK(text::is_valid_utf8(*gbk));

    return 0;
}
