#pragma once
// The video task of a mirroring run: reads the server's framed H.264 stream and forwards it
// on the page's channel as a decoder configuration and length-prefixed packets.
// Records carry the target "quorvel_lib::scrcpy::video".
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"
#include "scrcpy/types.hpp"
#include "util/json.hpp"

namespace quorvel::scrcpy {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kFrameHeaderSize = 12;
// Largest packet accepted; also the bound of every allocation the stream can cause.
inline constexpr std::uint32_t kMaxFrameSize = 10'485'760;

struct FrameHeader {
    bool config = false;      // bit 63
    bool key = false;         // bit 62
    std::uint64_t pts = 0;    // bits 0-61
    std::uint32_t size = 0;
};

FrameHeader parse_frame_header(const std::array<std::uint8_t, kFrameHeaderSize>& raw);

// NAL units of an Annex-B stream, start codes removed; views into `data`.
std::vector<ByteView> split_annexb(ByteView data);
// Each non-empty unit as a 4-byte big-endian length and its bytes.
Bytes annexb_to_avcc(const std::vector<ByteView>& nals);
// The last SPS and the last PPS of the units, or none unless both are there.
std::optional<std::pair<Bytes, Bytes>> find_sps_pps(const std::vector<ByteView>& nals);
// AVCDecoderConfigurationRecord with one SPS, one PPS and 4-byte length fields.
Bytes build_avcc_record(ByteView sps, ByteView pps);
// "avc1." and the profile, constraint and level bytes of the SPS.
std::string avc_codec_string(ByteView sps);

// One message on the video channel.
struct FrameEvent {
    enum class Kind { Config, Packet, Disconnected };
    Kind kind = Kind::Disconnected;
    std::string codec;        // config
    std::string description;  // config: base64 avcC
    bool key = false;         // packet
    std::string data;         // packet: base64 length-prefixed NAL units
    std::uint64_t timestamp = 0;  // packet
    std::string reason;       // disconnected

    static FrameEvent config(std::string codec, std::string description);
    static FrameEvent packet(bool key, std::string data, std::uint64_t timestamp);
    static FrameEvent disconnected(std::string reason);

    Json to_json() const;
    std::string dump() const { return dump_compact(to_json()); }
};

// The page's channel of one run, shared by the video task and the manager's stop. Once the run
// is over nothing more goes out on it, and the page hears "disconnected" at most once, from
// whichever side ends the run first.
class FrameSink {
public:
    explicit FrameSink(FrameChannel channel) : channel_(std::move(channel)) {}
    // False when the run is over or the page can no longer receive.
    bool send(const FrameEvent& event);
    // Tells the page the stream has ended, unless the run is already over; then closes.
    void end(const std::string& reason);
    // Closes without a word to the page (the page ended the run itself).
    void close();

private:
    std::mutex mutex_;
    bool open_ = true;
    FrameChannel channel_;
};

// Runs until the stream ends, the channel gives up, the sink is closed or `running` is found
// false; an aborted task sends nothing more.
rt::awaitable<void> stream_video(tcp::socket video, std::shared_ptr<FrameSink> sink,
                                 std::shared_ptr<std::atomic<bool>> running);
// The same with a sink of its own on `channel`.
rt::awaitable<void> stream_video(tcp::socket video, FrameChannel channel,
                                 std::shared_ptr<std::atomic<bool>> running);

}  // namespace quorvel::scrcpy
