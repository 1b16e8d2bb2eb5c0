// Texts on their way into a record or to the page: whatever they hold, masking the user
// information of addresses leaves none that libcurl would read (other than "***"), changes
// nothing on a second pass, masks JSON value by value without changing its shape, and a record
// stays one line.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.hpp"
#include "log/log.hpp"
#include "util/json.hpp"
#include "util/url.hpp"

using namespace quorvel;

namespace {

bool scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Every address left in `text` (from its scheme to the next blank or control character) carries
// no user information but the mask.
void check_no_userinfo_left(const std::string& text) {
    for (std::size_t pos = text.find("://"); pos != std::string::npos; pos = text.find("://", pos + 3)) {
        std::size_t start = pos;
        while (start > 0 && scheme_char(text[start - 1])) --start;
        for (std::size_t from = start; from < pos; ++from) {
            std::size_t end = pos + 3;
            while (end < text.size() && static_cast<unsigned char>(text[end]) > 0x20 && text[end] != 0x7F) ++end;
            const auto split = url::split_userinfo(std::string_view(text).substr(from, end - from));
            FUZZ_CHECK(!split || (split->credentials.user == "***" && !split->credentials.password),
                       "user information left in " + text);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto sink = [] {
        auto s = std::make_shared<log::MemorySink>();
        log::add_sink(s);
        return s;
    }();
    const std::string in(reinterpret_cast<const char*>(data), size);

    const std::string masked = url::mask_userinfo(in);
    FUZZ_CHECK(url::mask_userinfo(masked) == masked, "a second pass changed " + masked);
    if (in.find("://") == std::string::npos) FUZZ_CHECK(masked == in, "no address, yet changed");
    check_no_userinfo_left(masked);

    const Json parsed = Json::parse(in, nullptr, false);
    if (!parsed.is_discarded()) {
        Json value = parsed;
        url::mask_json_texts(value);
        FUZZ_CHECK(value.type() == parsed.type() && value.size() == parsed.size(), "masked JSON changed shape");
        FUZZ_CHECK(!Json::parse(dump_compact(value), nullptr, false).is_discarded(), "masked JSON no longer parses");
    }

    sink->clear();
    log::write(log::Level::Info, "fuzz", in);
    const auto records = sink->records();
    FUZZ_CHECK(records.size() == 1, "one record");
    const std::string& line = records[0].message;
    FUZZ_CHECK(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos,
               "a line break in the record: " + line);
    return 0;
}
