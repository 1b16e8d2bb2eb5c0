// The version manifest's text, as the update server sends it: any bytes must give a record
// or an error text, and a record must be exactly what the JSON holds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "updater.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const auto info = updater::parse_version_info(text);
    const Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);

    if (info) {
        FUZZ_CHECK(!parsed.is_discarded(), "a record from text that is no JSON");
        const auto direct = updater::version_info_from_json(parsed);
        FUZZ_CHECK(direct && direct->to_json() == info->to_json());
        // What the record writes, it reads back unchanged.
        const auto again = updater::parse_version_info(dump_compact(info->to_json()));
        FUZZ_CHECK(again && again->to_json() == info->to_json(), again ? "" : again.error());
    } else {
        FUZZ_CHECK(!info.error().empty());
        // Valid JSON that makes a record only fails for a known key given twice.
        if (!parsed.is_discarded() && updater::version_info_from_json(parsed))
            FUZZ_CHECK(info.error().rfind("duplicate field `", 0) == 0, info.error());
    }
    return 0;
}
