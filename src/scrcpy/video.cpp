/*
 * Turns the server's framed H.264 stream into JSON messages for the page. stream_video reads a
 * header and its payload in turn, splits the payload at the Annex-B start codes and sends either a
 * decoder configuration built from SPS and PPS or a packet of length-prefixed units. The unit
 * views point into a payload buffer that the next frame overwrites, so what is sent is copied out
 * first. Messages pass through a FrameSink, whose lock and open flag settle whether the task or
 * the manager ends the run.
 */
#include "scrcpy/video.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <cstring>

#include <fmt/format.h>

#include "log/log.hpp"
#include "scrcpy/client.hpp"
#include "util/binary.hpp"
#include "util/crypto.hpp"

namespace quorvel::scrcpy {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "quorvel_lib::scrcpy::video";
// Counts failures in a row, since a packet that gets through resets the count.
constexpr std::uint32_t kMaxSendFailures = 10;
constexpr std::uint64_t kProgressEvery = 300;

std::string base64(const Bytes& b) { return crypto::base64_encode(b.data(), b.size()); }

}  // namespace

// The top two bits of the first eight bytes are flags and the mask clears them from the time: a
// head of 0x4000000000000005 gives key = true, config = false and pts = 5.
FrameHeader parse_frame_header(const std::array<std::uint8_t, kFrameHeaderSize>& raw) {
    const std::uint64_t head = binary::read64be(&raw[0]);
    FrameHeader h;
    h.config = (head >> 63) & 1;
    h.key = (head >> 62) & 1;
    h.pts = head & ((std::uint64_t(1) << 62) - 1);
    h.size = binary::read32be(&raw[8]);
    return h;
}

// Notes two positions per start code: where the unit before it ends and where the next begins. In
// 00 00 00 01 67 AA 00 00 01 68 the codes are {0, 4} and {6, 9}, which gives the units 67 AA and
// 68. Bytes ahead of the first code are dropped, and data without a code gives no units.
std::vector<ByteView> split_annexb(ByteView data) {
    struct Code { std::size_t start, nal; };
    std::vector<Code> codes;
    const std::uint8_t* base = data.data();
    const std::size_t n = data.size();
    // Every 00 00 01 ends in the byte 01, so finding the 01s with memchr finds them all.
    std::size_t from = 2;
    // The search starts at index 2, so looking back two bytes stays in range, and input shorter
    // than three bytes never enters the loop.
    while (from < n) {
        auto* hit = static_cast<const std::uint8_t*>(std::memchr(base + from, 1, n - from));
        if (!hit) break;
        std::size_t q = static_cast<std::size_t>(hit - base);
        if (base[q - 1] == 0 && base[q - 2] == 0) {
            std::size_t p = q - 2;
            // A further zero in front is counted as part of the code, or a four-byte code would
            // leave a stray 00 at the end of the unit before it. The test p > 0 guards the start
            // of the data.
            codes.push_back({p > 0 && base[p - 1] == 0 ? p - 1 : p, q + 1});
            from = q + 3;  // the next code's 01 comes two bytes after its start at the earliest
        } else {
            from = q + 1;
        }
    }
    std::vector<ByteView> units;
    units.reserve(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        std::size_t begin = codes[i].nal;
        std::size_t end = i + 1 < codes.size() ? codes[i + 1].start : n;
        // Two codes back to back have nothing between them; such a unit is dropped.
        if (end > begin) units.push_back(data.subspan(begin, end - begin));
    }
    return units;
}

// A single unit 65 88 becomes 00 00 00 02 65 88. The first pass only adds up sizes, so the output
// is allocated once. No units give an empty result, which stream_video takes as nothing to send.
Bytes annexb_to_avcc(const std::vector<ByteView>& nals) {
    std::size_t total = 0;
    for (auto nal : nals) if (!nal.empty()) total += 4 + nal.size();
    Bytes out;
    out.reserve(total);
    for (auto nal : nals) {
        if (nal.empty()) continue;
        const std::size_t at = out.size();
        out.resize(at + 4);
        binary::write32be(&out[at], static_cast<std::uint32_t>(nal.size()));
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

std::optional<std::pair<Bytes, Bytes>> find_sps_pps(const std::vector<ByteView>& nals) {
    std::optional<ByteView> sps, pps;
    for (auto nal : nals) {
        if (nal.empty()) continue;
        // The low five bits of the first byte are the unit type: 0x67 gives 7, an SPS, and 0x68
        // gives 8, a PPS.
        switch (nal[0] & 0x1F) {
            case 7: sps = nal; break;
            case 8: pps = nal; break;
            default: break;
        }
    }
    if (!sps || !pps) return std::nullopt;
    // Copies the bytes, so the result does not depend on the buffer the views point into.
    return std::pair{Bytes(sps->begin(), sps->end()), Bytes(pps->begin(), pps->end())};
}

Bytes build_avcc_record(ByteView sps, ByteView pps) {
    Bytes r;
    auto put16 = [&r](std::size_t v) {
        const std::size_t at = r.size();
        r.resize(at + 2);
        binary::write16be(&r[at], static_cast<std::uint16_t>(v));
    };
    // The 11 fixed bytes are the version, three profile bytes, the length-size byte, two counts
    // and two 16-bit lengths.
    r.reserve(11 + sps.size() + pps.size());
    r.push_back(1);
    if (sps.size() >= 4) {
        // Byte 0 of the SPS is its unit header; profile, constraints and level follow it.
        r.insert(r.end(), {sps[1], sps[2], sps[3]});
    } else {
        // Baseline level 3.0, the same profile the fallback codec string names.
        r.insert(r.end(), {0x42, 0xE0, 0x1E});
    }
    // The low two bits hold the length size minus one, so 3 means 4 bytes. This must match the
    // prefixes annexb_to_avcc writes.
    r.push_back(0xFF);
    // Three reserved bits set, then an SPS count of 1.
    r.push_back(0xE1);
    put16(sps.size());
    r.insert(r.end(), sps.begin(), sps.end());
    r.push_back(1);
    put16(pps.size());
    r.insert(r.end(), pps.begin(), pps.end());
    return r;
}

// An SPS starting 67 64 00 1F gives "avc1.64001f". These are the bytes build_avcc_record copies,
// so the string and the record agree.
std::string avc_codec_string(ByteView sps) {
    if (sps.size() < 4) return "avc1.42E01E";
    return fmt::format("avc1.{:02x}{:02x}{:02x}", sps[1], sps[2], sps[3]);
}

FrameEvent FrameEvent::config(std::string codec, std::string description) {
    FrameEvent e;
    e.kind = Kind::Config;
    e.codec = std::move(codec);
    e.description = std::move(description);
    return e;
}

FrameEvent FrameEvent::packet(bool key, std::string data, std::uint64_t timestamp) {
    FrameEvent e;
    e.kind = Kind::Packet;
    e.key = key;
    e.data = std::move(data);
    e.timestamp = timestamp;
    return e;
}

FrameEvent FrameEvent::disconnected(std::string reason) {
    FrameEvent e;
    e.kind = Kind::Disconnected;
    e.reason = std::move(reason);
    return e;
}

// Writes only the fields that belong to the kind, as in
// {"event":"disconnected","data":{"reason":"stream ended"}}, so unused members never reach the
// page.
Json FrameEvent::to_json() const {
    Json j = Json::object();
    Json d = Json::object();
    switch (kind) {
        case Kind::Config:
            j["event"] = "config";
            d["codec"] = codec;
            d["description"] = description;
            break;
        case Kind::Packet:
            j["event"] = "packet";
            d["key"] = key;
            d["data"] = data;
            d["timestamp"] = timestamp;
            break;
        case Kind::Disconnected:
            j["event"] = "disconnected";
            d["reason"] = reason;
            break;
    }
    j["data"] = std::move(d);
    return j;
}

// The text is built before the lock is taken, so encoding a large packet does not hold up end() or
// close().
bool FrameSink::send(const FrameEvent& event) {
    std::string text = event.dump();
    std::lock_guard lock(mutex_);
    return open_ && channel_->send(std::move(text));
}

// Testing and clearing open_ under one lock lets only the first caller send its reason.
void FrameSink::end(const std::string& reason) {
    std::string text = FrameEvent::disconnected(reason).dump();
    std::lock_guard lock(mutex_);
    if (!open_) return;
    open_ = false;
    (void)channel_->send(std::move(text));
}

// Waits for a send in progress; once this returns, no further message goes out through the sink.
void FrameSink::close() {
    std::lock_guard lock(mutex_);
    open_ = false;
}

// No one else holds the sink made here, so a caller ends such a run through the flag or by
// aborting the task.
rt::awaitable<void> stream_video(tcp::socket video, FrameChannel channel,
                                 std::shared_ptr<std::atomic<bool>> running) {
    co_await stream_video(std::move(video), std::make_shared<FrameSink>(std::move(channel)), std::move(running));
}

rt::awaitable<void> stream_video(tcp::socket video, std::shared_ptr<FrameSink> sink,
                                 std::shared_ptr<std::atomic<bool>> running) {
    std::uint64_t sent = 0;
    std::uint32_t failures = 0;
    // Kept across frames, so its memory is reused instead of allocated per packet.
    Bytes payload;

    auto end_with = [&](const std::string& reason) {
        log::warn(kTarget, "scrcpy frame read error: {}", reason);
        sink->end(reason);
    };

    for (;;) {
        // Looked at once per packet. Clearing the flag does not wake a read that is already
        // waiting; aborting the task does.
        if (!running->load()) co_return;

        std::array<std::uint8_t, kFrameHeaderSize> raw{};
        auto [hec, hn] = co_await asio::async_read(video, asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
        if (hec == asio::error::operation_aborted) co_return;  // the run was stopped
        // Also covers a stream that stops partway through a header. An end inside the payload is
        // reported as a read error further down.
        if (hec == asio::error::eof) {
            log::info(kTarget, "scrcpy stream ended (EOF)");
            sink->end("stream ended");
            co_return;
        }
        if (hec) {
            end_with("frame header read error: " + io_error_text(hec));
            co_return;
        }

        const FrameHeader h = parse_frame_header(raw);
        // Checked before the resize, so a bad length cannot cause an allocation above 10 MiB. The
        // stream has no marker to find the next header by, so the run ends here.
        if (h.size == 0 || h.size > kMaxFrameSize) {
            end_with(fmt::format("invalid frame size: {}", h.size));
            co_return;
        }

        payload.resize(h.size);
        auto [pec, pn] = co_await asio::async_read(video, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
        if (pec == asio::error::operation_aborted) co_return;
        if (pec) {
            end_with("frame data read error: " + io_error_text(pec));
            co_return;
        }

        const auto nals = split_annexb(payload);
        if (h.config) {
            auto params = find_sps_pps(nals);
            if (!params) {
                log::warn(kTarget, "Config packet without SPS/PPS");
                continue;
            }
            const auto& [sps, pps] = *params;
            std::string codec = avc_codec_string(sps);
            Bytes record = build_avcc_record(sps, pps);
            log::info(kTarget, "Video config: codec={}, desc={} bytes", codec, record.size());
            // One failed send is enough to stop here, without the count used for packets, because
            // the packets that follow need this configuration.
            if (!sink->send(FrameEvent::config(std::move(codec), base64(record)))) {
                log::warn(kTarget, "Channel closed, stopping video stream");
                co_return;
            }
            continue;
        }

        Bytes avcc = annexb_to_avcc(nals);
        // A payload without a start code yields nothing; it counts neither as sent nor as failed.
        if (avcc.empty()) continue;
        if (sink->send(FrameEvent::packet(h.key, base64(avcc), h.pts))) {
            failures = 0;
        } else if (++failures >= kMaxSendFailures) {
            log::warn(kTarget, "Channel send failed {} times, stopping video stream", failures);
            co_return;
        }
        if (++sent % kProgressEvery == 0) log::info(kTarget, "Video frames sent: {}", sent);
    }
}

}  // namespace quorvel::scrcpy
