// The framed video stream as the phone's server sends it after the device header, read by the
// real video task from a loopback socket that carries the input and then ends. The messages on
// the page's channel must be exactly those that a plain reading of the framing predicts.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "memory_host.hpp"
#include "fuzz_support.hpp"
#include "h264_reference.hpp"
#include "scrcpy/video.hpp"
#include "util/json.hpp"

using namespace quorvel;
namespace ref = quorvel::fuzz::h264;

namespace {

// What one input should produce: the channel messages in sending order, without the closing
// "disconnected" one, whose reason is kept apart because a read error's text is known only by its
// beginning.
struct Expected {
    std::vector<std::string> messages;
    std::string last_reason_prefix;  // the final "disconnected" reason, or its prefix for read errors
};

// The result is compared as text with what the channel received, so the compact form has to match
// byte for byte.
ORACLE std::string message(const char* event, Json data) {
    Json j = Json::object();
    j["event"] = event;
    j["data"] = std::move(data);
    return dump_compact(j);
}

// Walks the frames until one of three endings sets the reason; messages gathered before that point
// stay in the result.
ORACLE Expected predict(std::string_view s) {
    Expected out;
    std::size_t at = 0;
    for (;;) {
        // A clean end and a cut-off header give the same reason. Since at never passes s.size(),
        // the unsigned subtraction cannot wrap.
        if (s.size() - at < 12) {
            out.last_reason_prefix = "stream ended";
            return out;
        }
        std::uint64_t head = 0;
        for (int i = 0; i < 8; ++i) head = (head << 8) | static_cast<unsigned char>(s[at + i]);
        std::uint32_t n = 0;
        for (int i = 8; i < 12; ++i) n = (n << 8) | static_cast<unsigned char>(s[at + i]);
        at += 12;
        // Tested before the payload's length, so a bad size is reported even when no data follows
        // it. A size of exactly 10,485,760 is still accepted.
        if (n == 0 || n > 10'485'760) {
            out.last_reason_prefix = "invalid frame size: " + std::to_string(n);
            return out;
        }
        if (s.size() - at < n) {
            out.last_reason_prefix = "frame data read error: ";
            return out;
        }
        const auto units = ref::split(s.substr(at, n));
        at += n;
        // The top bit marks a configuration frame. Without an SPS and PPS pair it yields no
        // message, and reading goes on with the next frame.
        if (head >> 63) {
            if (auto p = ref::sps_pps(units)) {
                Json d = Json::object();
                d["codec"] = ref::codec(p->first);
                d["description"] = ref::base64(ref::record(p->first, p->second));
                out.messages.push_back(message("config", std::move(d)));
            }
            continue;
        }
        const std::string avcc = ref::avcc(units);
        if (avcc.empty()) continue;
        Json d = Json::object();
        d["key"] = ((head >> 62) & 1) != 0;
        d["data"] = ref::base64(avcc);
        // The low 62 bits are the timestamp, below the two flags: a head of 0x4000000000000005
        // gives key true and timestamp 5.
        d["timestamp"] = head & ((std::uint64_t(1) << 62) - 1);
        out.messages.push_back(message("packet", std::move(d)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(fuzz::as_text(data, size));
    auto host = std::make_shared<MemoryHost>();
    auto channel = std::make_shared<Channel>(host, "main", 7);
    auto running = std::make_shared<std::atomic<bool>>(true);

    auto pair = fuzz::loopback_pair();
    auto writer = fuzz::send_and_close(pair.writer, bytes);
    rt::block_on(scrcpy::stream_video(std::move(pair.reader), channel, running));
    if (writer.joinable()) writer.join();

    const Expected want = predict(bytes);
    const auto got = host->channel_messages(7);
    // The extra one is the "disconnected" message. Checking the count first also keeps got[i] and
    // got.back() within range.
    FUZZ_CHECK(got.size() == want.messages.size() + 1,
               std::to_string(got.size()) + " messages, want " + std::to_string(want.messages.size() + 1));
    for (std::size_t i = 0; i < want.messages.size(); ++i) {
        FUZZ_CHECK(got[i].index == i, "out of order");
        FUZZ_CHECK(got[i].message == want.messages[i], "message " + std::to_string(i) + ": " + got[i].message);
    }
    // Exactly one "disconnected", last, with the reason the input calls for.
    const Json last = Json::parse(got.back().message);
    FUZZ_CHECK(last.at("event") == "disconnected", got.back().message);
    const std::string reason = last.at("data").at("reason").get<std::string>();
    // The error detail after the prefix is not predicted, but it must not be empty; the other
    // reasons must match in full.
    if (want.last_reason_prefix == "frame data read error: ")
        FUZZ_CHECK(reason.rfind(want.last_reason_prefix, 0) == 0 && reason.size() > want.last_reason_prefix.size(), reason);
    else
        FUZZ_CHECK(reason == want.last_reason_prefix, reason);
    return 0;
}
