// A media or configuration payload from the phone's server: split into NAL units, converted to
// length-prefixed form, and its SPS and PPS made into the decoder's configuration record, each
// against a plain reading of the rules.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "h264_reference.hpp"
#include "scrcpy/video.hpp"

using namespace quorvel;
namespace ref = quorvel::fuzz::h264;

namespace {

std::string str(const scrcpy::Bytes& b) { return {b.begin(), b.end()}; }
std::string str(scrcpy::ByteView b) { return {b.begin(), b.end()}; }
scrcpy::ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload = fuzz::as_text(data, size);

    const auto nals = scrcpy::split_annexb(view(payload));
    const auto want = ref::split(payload);
    FUZZ_CHECK(nals.size() == want.size(), std::to_string(nals.size()) + " units, want " + std::to_string(want.size()));
    for (std::size_t i = 0; i < nals.size(); ++i) {
        FUZZ_CHECK(str(nals[i]) == want[i], "unit " + std::to_string(i));
        // Views into the payload, not copies that could outlive it unnoticed.
        FUZZ_CHECK(nals[i].data() >= data && nals[i].data() + nals[i].size() <= data + size);
    }

    FUZZ_CHECK(str(scrcpy::annexb_to_avcc(nals)) == ref::avcc(want));

    const auto params = scrcpy::find_sps_pps(nals);
    const auto want_params = ref::sps_pps(want);
    FUZZ_CHECK(params.has_value() == want_params.has_value());
    if (params) {
        const auto& [sps, pps] = *params;
        FUZZ_CHECK(str(sps) == want_params->first && str(pps) == want_params->second);
        FUZZ_CHECK(scrcpy::avc_codec_string(sps) == ref::codec(want_params->first));
        FUZZ_CHECK(str(scrcpy::build_avcc_record(sps, pps)) == ref::record(want_params->first, want_params->second));
    }

    // The record from any two byte strings, short ones included.
    FuzzedDataProvider in(data, size);
    const std::string sps = in.ConsumeRandomLengthString(64);
    const std::string pps = in.ConsumeRemainingBytesAsString();
    FUZZ_CHECK(str(scrcpy::build_avcc_record(view(sps), view(pps))) == ref::record(sps, pps));
    FUZZ_CHECK(scrcpy::avc_codec_string(view(sps)) == ref::codec(sps));
    return 0;
}
