/*
 * Tests the path from scrcpy's framed H.264 bytes to the JSON events sent over a channel: first
 * the helper functions on hand-written bytes, then whole stream_video runs. For a run, frame
 * builds the wire bytes, Feeder writes them from its own thread into one end of a Loopback, and
 * stream_video reads the other end and sends through a Channel to ScriptedHost. Captured logs
 * outlast a single run, so a test that must tie a log line to one run clears the capture first.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "runtime/task.hpp"
#include "scrcpy/video.hpp"
#include "memory_host.hpp"
#include "test_support.hpp"
#include "util/crypto.hpp"

using namespace quorvel;
using namespace quorvel::scrcpy;

namespace {

// Blanks are dropped first, so digits may be grouped freely: "00000003" and "00 00 00 03" give the
// same four bytes. A single digit left over at the end is ignored.
Bytes hex(std::string_view h) {
    Bytes out;
    std::string digits;
    for (char c : h) if (c != ' ') digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(std::uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<Bytes> units_of(const Bytes& data) {
    std::vector<Bytes> out;
    for (auto u : split_annexb(data)) out.emplace_back(u.begin(), u.end());
    return out;
}

// Builds a 12-byte big-endian header with the payload behind it: the flags in bits 63 and 62 of a
// 64-bit word, pts in the bits below, then a 32-bit length. pts must stay under 2^62 or it would
// set the flags itself. With kIdr, key set and pts 2, the word is 0x4000000000000002 and the
// length 13. `size` replaces only the stated length, which lets a test announce bytes that do not
// follow.
std::string frame(bool config, bool key, std::uint64_t pts, const Bytes& payload, std::optional<std::uint32_t> size = {}) {
    std::uint64_t head = pts | (config ? 1ull << 63 : 0) | (key ? 1ull << 62 : 0);
    std::uint32_t n = size.value_or(static_cast<std::uint32_t>(payload.size()));
    std::string out;
    for (int i = 7; i >= 0; --i) out.push_back(char(head >> (8 * i)));
    for (int i = 3; i >= 0; --i) out.push_back(char(n >> (8 * i)));
    out.append(payload.begin(), payload.end());
    return out;
}

const Bytes kSps = hex("67 64 00 1F AC D9");
const Bytes kPps = hex("68 EB E3 CB");
const Bytes kConfig = hex("00 00 00 01 67 64 00 1F AC D9 00 00 00 01 68 EB E3 CB");
const Bytes kIdr = hex("00 00 00 01 65 88 84 00 00 01 65 11 22");

// A connected loopback pair: the side stream_video reads, and the side the test writes.
struct Loopback {
    tcp::socket reader{rt::executor()};
    tcp::socket writer{rt::executor()};
    Loopback() {
        tcp::acceptor acc(rt::executor(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        // The connect completes while the acceptor is only listening, so one thread can connect
        // first and accept afterwards.
        writer.connect(acc.local_endpoint());
        reader = acc.accept();
    }
};

// Writes `bytes` from a thread (the reader may need them all before it returns), then closes.
struct Feeder {
    std::thread t;
    Feeder(tcp::socket& s, std::string bytes, bool close = true)
        : t([&s, bytes = std::move(bytes), close] {
              boost::system::error_code ec;
              // The error is collected and ignored because the reader may stop early and drop its
              // socket; the throwing overload would then let an exception leave the thread, which
              // ends the process.
              boost::asio::write(s, boost::asio::buffer(bytes), ec);
              // Shutting down the sending side gives the reader an end of stream after the last
              // byte. With `close` false the reader would wait for more, so such a run can end
              // only by the task's own decision.
              if (close) s.shutdown(tcp::socket::shutdown_send, ec);
          }) {}
    ~Feeder() { t.join(); }
};

// Channel results in order; false makes that send fail. Sends past the script succeed.
class ScriptedHost : public MemoryHost {
public:
    explicit ScriptedHost(std::vector<bool> script = {}) : script_(std::move(script)) {}
    bool channel_send(const std::string& w, std::uint64_t id, std::uint64_t i, std::string m) override {
        const bool ok = attempts_ < script_.size() ? script_[attempts_] : true;
        ++attempts_;
        // A scripted failure returns before MemoryHost is called, so channel_messages() holds
        // delivered messages only, while attempts_ counts the failed ones too.
        return ok && MemoryHost::channel_send(w, id, i, std::move(m));
    }
    std::size_t attempts() const { return attempts_; }

private:
    std::vector<bool> script_;
    std::size_t attempts_ = 0;
};

struct Run {
    std::shared_ptr<ScriptedHost> host;
    std::vector<std::string> messages;
};

// Feeds `bytes` into a fresh loopback pair and runs the task to its end.
Run run_stream(std::string bytes, std::vector<bool> script = {}, bool running = true, bool close = true) {
    Run r{std::make_shared<ScriptedHost>(std::move(script)), {}};
    Loopback lb;
    {
        // The inner scope makes Feeder join its thread before the messages are read and before the
        // sockets in `lb` are destroyed.
        Feeder feed(lb.writer, std::move(bytes), close);
        auto channel = std::make_shared<Channel>(r.host, "main", 1);
        rt::block_on(stream_video(std::move(lb.reader), channel, std::make_shared<std::atomic<bool>>(running)));
    }
    for (auto& m : r.host->channel_messages()) r.messages.push_back(m.message);
    return r;
}

std::vector<std::string> video_logs() { return test::log_capture()->messages("quorvel_lib::scrcpy::video"); }

}  // namespace

// Two zeros and a one mark a boundary, and a further zero directly before them belongs to the
// code: 67 AA 00 00 00 01 68 yields 67 AA, not 67 AA 00. A lone zero inside a unit stays, as in 67
// 00 AA.
TEST(SplitAnnexB, StartCodesAndUnitBoundaries) {
    struct Case { const char* name; const char* input; std::vector<const char*> units; };
    for (const auto& c : std::vector<Case>{
             {"four-byte codes", "00 00 00 01 67 AA 00 00 00 01 68 BB", {"67AA", "68BB"}},
             {"three-byte codes", "00 00 01 67 AA 00 00 01 68 BB", {"67AA", "68BB"}},
             {"mixed codes", "00 00 00 01 67 AA 00 00 01 68 BB 00 00 00 01 65", {"67AA", "68BB", "65"}},
             {"bytes before the first code dropped", "12 34 00 00 01 67 AA", {"67AA"}},
             {"no start code", "67 AA BB 00 00", {}},
             {"empty input", "", {}},
             {"empty unit between codes dropped", "00 00 01 00 00 01 67 AA", {"67AA"}},
             {"code at the very end gives nothing", "00 00 01 67 AA 00 00 01", {"67AA"}},
             {"zero inside a unit kept", "00 00 01 67 00 AA 00 00 00 01 68", {"6700AA", "68"}},
         }) {
        std::vector<Bytes> want;
        for (auto u : c.units) want.push_back(hex(u));
        EXPECT_EQ(units_of(hex(c.input)), want) << c.name;
    }
}

TEST(AnnexBToAvcc, LengthPrefixesEachNonEmptyUnit) {
    // Start codes of either length become a four-byte big-endian length: 65 88 84 gets 00000003
    // and 41 9A gets 00000002.
    auto data = hex("00 00 00 01 65 88 84 00 00 01 41 9A");
    EXPECT_EQ(annexb_to_avcc(split_annexb(data)), hex("00000003 658884 00000002 419A"));
    EXPECT_TRUE(annexb_to_avcc({}).empty());
    EXPECT_TRUE(annexb_to_avcc(split_annexb(hex("00 00 01 00 00 01"))).empty());
}

TEST(FindSpsPps, LastOfEachWinsAndBothAreNeeded) {
    // The second SPS replaces the first, and bytes 1 to 3 of the winner, 64 00 28, become the
    // codec suffix 640028.
    auto two_sps = hex("00 00 01 67 42 00 0A 00 00 01 67 64 00 28 00 00 01 68 CE");
    auto found = find_sps_pps(split_annexb(two_sps));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, hex("67 64 00 28"));
    EXPECT_EQ(found->second, hex("68 CE"));
    EXPECT_EQ(avc_codec_string(found->first), "avc1.640028");

    EXPECT_FALSE(find_sps_pps(split_annexb(hex("00 00 01 67 42 00 0A"))));
    EXPECT_FALSE(find_sps_pps(split_annexb(hex("00 00 01 68 CE 00 00 01 65 88"))));
    // NAL type is the low five bits: 0x27 is an SPS with another nal_ref_idc.
    EXPECT_TRUE(find_sps_pps(split_annexb(hex("00 00 01 27 42 00 0A 00 00 01 28 CE"))));
}

TEST(AvccRecord, LayoutAndShortSpsFallback) {
    // Eleven bytes surround the two parameter sets: 01, three profile bytes, FF, E1, a two-byte
    // SPS length, 01 and a two-byte PPS length. The last row's SPS has only three bytes, too few
    // to supply bytes 1 to 3, so the codec string and the record both fall back to 42E01E while
    // the SPS itself is copied as it is.
    struct Case { const char* sps; const char* pps; const char* codec; const char* record; };
    for (const auto& c : std::vector<Case>{
             {"67 42 C0 28", "68 CE 3C 80", "avc1.42c028", "01 42C028 FF E1 0004 6742C028 01 0004 68CE3C80"},
             {"67 64 00 1F AC D9", "68 EB", "avc1.64001f", "01 64001F FF E1 0006 6764001FACD9 01 0002 68EB"},
             {"67 42 C0", "68 CE", "avc1.42E01E", "01 42E01E FF E1 0003 6742C0 01 0002 68CE"},
         }) {
        auto sps = hex(c.sps), pps = hex(c.pps);
        EXPECT_EQ(avc_codec_string(sps), c.codec) << c.sps;
        auto record = build_avcc_record(sps, pps);
        EXPECT_EQ(record, hex(c.record)) << c.sps;
        EXPECT_EQ(record.size(), 11 + sps.size() + pps.size());
    }
}

TEST(FrameHeader, FlagsTimestampAndSize) {
    std::array<std::uint8_t, 12> raw{};
    // Sets all 64 bits of the first word, so flags left unmasked would show up as a pts above 2^62
    // - 1.
    auto bytes = frame(true, true, 0x3FFFFFFFFFFFFFFFull, {}, 0xA00000);
    std::copy_n(bytes.begin(), 12, raw.begin());
    auto h = parse_frame_header(raw);
    EXPECT_TRUE(h.config);
    EXPECT_TRUE(h.key);
    EXPECT_EQ(h.pts, 0x3FFFFFFFFFFFFFFFull);
    EXPECT_EQ(h.size, 0xA00000u);

    bytes = frame(false, true, 16666, {}, 7);
    std::copy_n(bytes.begin(), 12, raw.begin());
    h = parse_frame_header(raw);
    EXPECT_FALSE(h.config);
    EXPECT_TRUE(h.key);
    EXPECT_EQ(h.pts, 16666u);
}

TEST(FrameEventJson, CompactWithKeysInOrder) {
    EXPECT_EQ(FrameEvent::config("avc1.64001f", "AQ==").dump(),
              R"({"event":"config","data":{"codec":"avc1.64001f","description":"AQ=="}})");
    // The timestamp is 2^64 - 1, which neither a signed 64-bit integer nor a double could carry
    // exactly.
    EXPECT_EQ(FrameEvent::packet(true, "AAAA", 18446744073709551615ull).dump(),
              R"({"event":"packet","data":{"key":true,"data":"AAAA","timestamp":18446744073709551615}})");
    EXPECT_EQ(FrameEvent::disconnected("stream ended").dump(),
              R"({"event":"disconnected","data":{"reason":"stream ended"}})");
}

TEST(StreamVideo, ForwardsConfigAndPacketsThenReportsTheEnd) {
    std::string bytes = frame(true, false, 0, kConfig) + frame(false, true, 0, kIdr) +
                        frame(false, false, 16666, hex("00 00 00 01 41 9A 02"));
    auto r = run_stream(bytes);
    auto record = build_avcc_record(kSps, kPps);
    ASSERT_EQ(r.messages.size(), 4u);
    EXPECT_EQ(r.messages[0], FrameEvent::config("avc1.64001f", crypto::base64_encode(record.data(), record.size())).dump());
    auto idr = hex("00000003 658884 00000003 651122");
    EXPECT_EQ(r.messages[1], FrameEvent::packet(true, crypto::base64_encode(idr.data(), idr.size()), 0).dump());
    auto p = hex("00000003 419A02");
    EXPECT_EQ(r.messages[2], FrameEvent::packet(false, crypto::base64_encode(p.data(), p.size()), 16666).dump());
    EXPECT_EQ(r.messages[3], R"({"event":"disconnected","data":{"reason":"stream ended"}})");
    auto logs = video_logs();
    // The 21 bytes are 11 fixed ones plus the 6 of kSps and the 4 of kPps.
    EXPECT_NE(std::find(logs.begin(), logs.end(), "Video config: codec=avc1.64001f, desc=21 bytes"), logs.end());
    EXPECT_NE(std::find(logs.begin(), logs.end(), "scrcpy stream ended (EOF)"), logs.end());
}

TEST(StreamVideo, EndsWithAReasonOnBadInput) {
    const std::string ok = frame(false, false, 1, kIdr);
    // A complete packet, then 5 of the next header's 12 bytes. An end inside a header counts as an
    // ordinary end of stream.
    std::string cut_header = ok + frame(false, false, 2, kIdr).substr(0, 5);
    // The header promises 13 payload bytes but only 4 follow, which is reported as a read error
    // instead.
    std::string cut_payload = frame(false, false, 2, kIdr).substr(0, 12 + 4);
    struct Case { const char* name; std::string bytes; std::size_t packets; std::string reason; };
    for (const auto& c : std::vector<Case>{
             {"EOF inside a header", cut_header, 1, "stream ended"},
             {"size 0", ok + frame(false, false, 2, {}, 0), 1, "invalid frame size: 0"},
             {"size above the bound", frame(false, false, 2, {}, 10'485'761), 0, "invalid frame size: 10485761"},
             {"payload cut short", cut_payload, 0, "frame data read error: unexpected end of stream"},
         }) {
        test::log_capture()->clear();
        auto r = run_stream(c.bytes);
        ASSERT_EQ(r.messages.size(), c.packets + 1) << c.name;
        EXPECT_EQ(r.messages.back(), FrameEvent::disconnected(c.reason).dump()) << c.name;
        if (c.reason != "stream ended") {
            auto logs = video_logs();
            EXPECT_NE(std::find(logs.begin(), logs.end(), "scrcpy frame read error: " + c.reason), logs.end()) << c.name;
        }
    }
}

TEST(StreamVideo, AcceptsThePacketAtTheSizeBound) {
    // The filler has no zeros, so no second start code can appear and the whole buffer is one
    // unit.
    Bytes big(10'485'760, 0x11);
    std::copy_n(kIdr.begin(), 4, big.begin());  // 00 00 00 01, then one long unit
    big[4] = 0x65;
    auto r = run_stream(frame(false, true, 5, big));
    ASSERT_EQ(r.messages.size(), 2u);
    auto msg = Json::parse(r.messages[0]);
    EXPECT_EQ(msg["event"], "packet");
    EXPECT_EQ(msg["data"]["timestamp"], 5);
    // The four-byte code is replaced by a four-byte length, so the data keeps its 10485760 bytes;
    // base64 turns each started group of three into four characters, here 3495254 groups or
    // 13981016 characters.
    EXPECT_EQ(msg["data"]["data"].get<std::string>().size(), (10'485'760u + 2) / 3 * 4);
}

TEST(StreamVideo, SkipsWhatCannotBeForwarded) {
    // Config without PPS: nothing sent, warned, the stream goes on; a packet with no start
    // code sends nothing either.
    std::string bytes = frame(true, false, 0, hex("00 00 00 01 67 64 00 1F")) +
                        frame(false, false, 1, hex("65 88 84")) + frame(false, true, 2, kIdr);
    test::log_capture()->clear();
    auto r = run_stream(bytes);
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(Json::parse(r.messages[0])["data"]["timestamp"], 2);
    auto logs = video_logs();
    EXPECT_NE(std::find(logs.begin(), logs.end(), "Config packet without SPS/PPS"), logs.end());
}

TEST(StreamVideo, SendFailures) {
    std::string packets;
    for (int i = 0; i < 40; ++i) packets += frame(false, false, std::uint64_t(i), kIdr);

    // Nine failures then a success reset the count; the stream reads on to its end.
    std::vector<bool> nine(9, false);
    nine.push_back(true);
    nine.insert(nine.end(), 9, false);
    // The script holds 18 failures, but the success in tenth place splits them into two runs of
    // nine, and sends after the script succeed.
    auto r = run_stream(packets, nine);
    EXPECT_EQ(r.host->attempts(), 41u);  // 40 packets and the end
    EXPECT_EQ(Json::parse(r.messages.back())["event"], "disconnected");

    // Ten in a row end the task at the tenth: no further read, no "disconnected".
    test::log_capture()->clear();
    std::vector<bool> ten(1, true);
    ten.insert(ten.end(), 10, false);
    // The writer stays open, so a task that read on past the tenth failure would find no end of
    // stream and block_on would not return.
    r = run_stream(packets, ten, true, false);
    EXPECT_EQ(r.host->attempts(), 11u);
    EXPECT_EQ(r.messages.size(), 1u);
    auto logs = video_logs();
    EXPECT_NE(std::find(logs.begin(), logs.end(), "Channel send failed 10 times, stopping video stream"), logs.end());

    // A config that cannot be sent ends the task at once.
    test::log_capture()->clear();
    // One failure is enough for a config, whereas packets are allowed nine in a row.
    r = run_stream(frame(true, false, 0, kConfig) + packets, {false}, true, false);
    EXPECT_EQ(r.host->attempts(), 1u);
    logs = video_logs();
    EXPECT_NE(std::find(logs.begin(), logs.end(), "Channel closed, stopping video stream"), logs.end());
}

TEST(StreamVideo, LogsProgressEvery300Packets) {
    std::string packets;
    for (int i = 0; i < 650; ++i) packets += frame(false, false, std::uint64_t(i), hex("00 00 01 41"));
    test::log_capture()->clear();
    run_stream(packets);
    std::vector<std::string> progress;
    for (auto& m : video_logs()) if (m.starts_with("Video frames sent")) progress.push_back(m);
    EXPECT_EQ(progress, (std::vector<std::string>{"Video frames sent: 300", "Video frames sent: 600"}));
}

TEST(StreamVideo, StopsSilently) {
    // Cleared running flag: ends before reading, sends nothing.
    auto r = run_stream(frame(false, true, 0, kIdr), {}, false, false);
    EXPECT_TRUE(r.messages.empty());

    // An aborted task sends nothing, not even "disconnected", though the socket then closes.
    auto host = std::make_shared<MemoryHost>();
    Loopback lb;
    // The lambda's captures are const, but a shared_ptr still gives access to a socket that can be
    // moved out.
    auto socket = std::make_shared<tcp::socket>(std::move(lb.reader));
    auto channel = std::make_shared<Channel>(host, "main", 1);
    auto task = rt::spawn("test: video stream", [socket, channel] {
        return stream_video(std::move(*socket), channel, std::make_shared<std::atomic<bool>>(true));
    });
    // Nothing has been written, so the pause gives the task time to start and wait in its first
    // read before it is aborted.
    rt::block_on(rt::sleep_for(std::chrono::milliseconds(50)));
    task.abort();
    // Joins before the writer closes, so the close cannot reach a task that is still reading.
    rt::block_on(task.join());
    lb.writer.close();
    EXPECT_TRUE(host->channel_messages().empty());
}
