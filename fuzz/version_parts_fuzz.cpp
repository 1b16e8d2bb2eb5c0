// Dotted version texts from the manifest: the parts against a plain reading of the rule, and
// the comparison as an order.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "updater.hpp"

using quorvel::updater::is_newer_version;
using quorvel::updater::parse_version_parts;

namespace {

// Split at every dot; keep a piece that is an optional "+" and then only digits, within u32.
std::vector<std::uint32_t> reference_parts(const std::string& s) {
    std::vector<std::uint32_t> out;
    std::string piece;
    auto flush = [&] {
        std::string p = piece;
        piece.clear();
        if (!p.empty() && p[0] == '+') p.erase(0, 1);
        if (p.empty()) return;
        std::uint64_t v = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
            if (v > 0xFFFFFFFFull) return;
        }
        out.push_back(static_cast<std::uint32_t>(v));
    };
    for (char c : s) {
        if (c == '.') flush();
        else piece.push_back(c);
    }
    flush();
    return out;
}

std::string joined(const std::vector<std::uint32_t>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "." : "") + std::to_string(parts[i]);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string a = in.ConsumeRandomLengthString(64);
    const std::string b = in.ConsumeRandomLengthString(64);
    const std::string c = in.ConsumeRemainingBytesAsString();

    for (const std::string* s : {&a, &b, &c}) {
        const auto parts = parse_version_parts(*s);
        FUZZ_CHECK(parts == reference_parts(*s), "parts of \"" + *s + "\"");
        FUZZ_CHECK(parse_version_parts(joined(parts)) == parts);
        FUZZ_CHECK(!is_newer_version(*s, *s));
        // Trailing zero parts never make a version newer or older.
        FUZZ_CHECK(!is_newer_version(*s + ".0", *s) && !is_newer_version(*s, joined(parts) + ".0"));
    }
    FUZZ_CHECK(!(is_newer_version(a, b) && is_newer_version(b, a)), a + " / " + b);
    if (is_newer_version(a, b) && is_newer_version(b, c)) FUZZ_CHECK(is_newer_version(a, c), a + " > " + b + " > " + c);
    return 0;
}
