// Texts on their way into a record or to the page: whatever they hold, masking the user
// information of addresses keeps JSON valid and changes nothing on a second pass, and a record
// stays one line.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.hpp"
#include "log/log.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto sink = [] {
        auto s = std::make_shared<log::MemorySink>();
        log::add_sink(s);
        return s;
    }();
    const std::string in(reinterpret_cast<const char*>(data), size);

    const std::string masked = text::mask_url_userinfo(in);
    FUZZ_CHECK(text::mask_url_userinfo(masked) == masked, "a second pass changed " + masked);
    if (in.find("://") == std::string::npos) FUZZ_CHECK(masked == in, "no address, yet changed");

    const Json parsed = Json::parse(in, nullptr, false);
    if (!parsed.is_discarded()) {
        const Json back = Json::parse(masked, nullptr, false);
        FUZZ_CHECK(!back.is_discarded(), "masked JSON no longer parses: " + masked);
        FUZZ_CHECK(back.type() == parsed.type() && back.size() == parsed.size(), "masked JSON changed shape");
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
