// `.env` text: whatever a user left in the file must parse or stop at a line, never crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "dotenv.hpp"
#include "fuzz_support.hpp"

using quorvel::dotenv::parse;

namespace {

bool key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// The vars written back as double-quoted lines; parsing them again must give them unchanged.
std::string requote(const quorvel::dotenv::ParseResult& r) {
    std::string out;
    for (const auto& [k, v] : r.vars) {
        out += k + "=\"";
        for (char c : v) {
            switch (c) {
                case '\\': out += "\\\\"; break;
                case '"': out += "\\\""; break;
                case '$': out += "\\$"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                default: out.push_back(c);
            }
        }
        out += "\"\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(quorvel::fuzz::as_text(data, size));
    const auto r = parse(text);

    for (const auto& [k, v] : r.vars) {
        FUZZ_CHECK(!k.empty() && std::all_of(k.begin(), k.end(), key_char), "key " + k);
        // The environment cannot carry a NUL: such a line is an error, never a value cut short.
        FUZZ_CHECK(v.find('\0') == std::string::npos, "NUL in the value of " + k);
    }
    // Every byte before the line that stopped the parse was read: none of them was a NUL.
    if (!r.error) FUZZ_CHECK(text.find('\0') == std::string::npos, "a NUL passed");

    // A byte-order mark in front changes nothing (only one is skipped).
    if (!text.starts_with("\xEF\xBB\xBF")) {
        const auto with_bom = parse("\xEF\xBB\xBF" + text);
        FUZZ_CHECK(with_bom.vars == r.vars && with_bom.error == r.error && with_bom.error_line == r.error_line);
    }

    if (r.error) {
        const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
        FUZZ_CHECK(r.error_line >= 1 && r.error_line <= lines, "error line " + std::to_string(r.error_line));
        // The lines before the bad one load exactly as they do in the whole file.
        std::size_t start = 0;
        for (std::size_t l = 1; l < r.error_line; ++l) start = text.find('\n', start) + 1;
        const auto before = parse(std::string_view(text).substr(0, start));
        FUZZ_CHECK(!before.error, "prefix fails: " + before.error.value_or(""));
        FUZZ_CHECK(before.vars == r.vars);
    }

    const auto again = parse(requote(r));
    FUZZ_CHECK(!again.error, "requoted fails: " + again.error.value_or(""));
    FUZZ_CHECK(again.vars == r.vars);
    return 0;
}
