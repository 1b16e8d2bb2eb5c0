// Video forwarding cost: a 1080 x 2400, 60 fps, 8 Mbit/s H.264 stream (made with ffmpeg at
// run time) through stream_video from a loopback socket to a channel that drops everything.
//
// Figures, as ratios measured in the same run:
//   realtime_x        seconds of video forwarded per second of wall time (goal: at least 20)
//   vs_raw_read       stream_video's time over a plain read of the same framed bytes
//   native_us_per_pkt what forwarding adds to each packet beyond reading it (goal: under 1000)
//   share_of_1ms      BM_PacketWork's time per packet over the 1 ms goal
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>

#include "runtime/runtime.hpp"
#include "scrcpy/video.hpp"
#include "util/crypto.hpp"
#include "test_stream.hpp"

using namespace quorvel;
using namespace quorvel::scrcpy;
namespace asio = boost::asio;

namespace {

constexpr int kFps = 60;
constexpr int kLoops = 5;  // the 2 s clip five times: 10 s of video per pass

// A host whose channel accepts and drops every message.
class NullHost : public Host {
public:
    Status emit_event(const std::string&, const Json&) override { return {}; }
    bool channel_send(const std::string&, std::uint64_t, std::uint64_t, std::string message) override {
        bytes += message.size();
        return true;
    }
    Result<bool> window_is_minimized(const std::string&) override { return false; }
    Status window_unminimize(const std::string&) override { return {}; }
    Status window_set_focus(const std::string&) override { return {}; }
    void begin_exit() override {}
    void exit(int) override {}
    Result<std::filesystem::path> app_data_dir() override { return fail("none"); }
    Result<std::filesystem::path> app_log_dir() override { return fail("none"); }
    Result<std::filesystem::path> resource_dir() override { return fail("none"); }
    std::size_t bytes = 0;
};

struct Clip {
    std::string config;              // framed configuration packet
    std::vector<std::string> media;  // framed media packets
    std::vector<Bytes> payloads;     // their Annex-B payloads
};

const Clip& clip() {
    static const Clip c = [] {
        const std::string data = bench::generated_stream(120, 1, kFps);
        Clip clip;
        std::size_t pos = 0;
        while (pos + 12 <= data.size()) {
            std::array<std::uint8_t, 12> raw;
            std::copy_n(data.begin() + long(pos), 12, raw.begin());
            auto h = parse_frame_header(raw);
            std::string framed = data.substr(pos, 12 + h.size);
            if (h.config) {
                clip.config = framed;
            } else {
                clip.media.push_back(framed);
                clip.payloads.emplace_back(framed.begin() + 12, framed.end());
            }
            pos += 12 + h.size;
        }
        return clip;
    }();
    return c;
}

std::string wire_bytes() {
    std::string out = clip().config;
    for (int i = 0; i < kLoops; ++i)
        for (auto& m : clip().media) out += m;
    return out;
}

rt::awaitable<void> plain_read(tcp::socket s) {
    Bytes payload;
    for (;;) {
        std::array<std::uint8_t, 12> raw;
        auto [ec, n] = co_await asio::async_read(s, asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        payload.resize(parse_frame_header(raw).size);
        auto [pec, pn] = co_await asio::async_read(s, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
        if (pec) co_return;
        benchmark::DoNotOptimize(payload.data());
    }
}

// Sends `bytes` over a fresh loopback connection and times `reader` until it returns.
template <class Reader>
double timed_pass(const std::string& bytes, Reader reader) {
    tcp::acceptor acc(rt::executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket writer(rt::executor());
    writer.connect(acc.local_endpoint());
    tcp::socket receiver = acc.accept();
    std::thread feed([&] {
        boost::system::error_code ec;
        asio::write(writer, asio::buffer(bytes), ec);
        writer.shutdown(tcp::socket::shutdown_send, ec);
    });
    auto t0 = std::chrono::steady_clock::now();
    rt::block_on(reader(std::move(receiver)));
    auto t1 = std::chrono::steady_clock::now();
    feed.join();
    return std::chrono::duration<double>(t1 - t0).count();
}

void BM_StreamVideoLoopback(benchmark::State& state) {
    const std::string bytes = wire_bytes();
    const double packets = double(clip().media.size()) * kLoops;
    auto host = std::make_shared<NullHost>();
    double raw_total = 0, forward_total = 0;
    for (auto _ : state) {
        raw_total += timed_pass(bytes, [](tcp::socket s) { return plain_read(std::move(s)); });
        auto channel = std::make_shared<Channel>(host, "main", 1);
        double t = timed_pass(bytes, [&](tcp::socket s) {
            return stream_video(std::move(s), channel, std::make_shared<std::atomic<bool>>(true));
        });
        forward_total += t;
        state.SetIterationTime(t);
    }
    const double iterations = double(state.iterations());
    state.SetItemsProcessed(std::int64_t(packets * iterations));
    state.counters["realtime_x"] = (packets / kFps) * iterations / forward_total;
    state.counters["vs_raw_read"] = forward_total / raw_total;
    state.counters["native_us_per_pkt"] = (forward_total - raw_total) / (packets * iterations) * 1e6;
}
BENCHMARK(BM_StreamVideoLoopback)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The work done for one media packet, without the socket.
void BM_PacketWork(benchmark::State& state) {
    const auto& payloads = clip().payloads;
    auto host = std::make_shared<NullHost>();
    Channel channel(host, "main", 1);
    std::size_t i = 0;
    std::uint64_t pts = 0;
    for (auto _ : state) {
        const auto& p = payloads[i++ % payloads.size()];
        Bytes avcc = annexb_to_avcc(split_annexb(p));
        channel.send(FrameEvent::packet(false, crypto::base64_encode(avcc.data(), avcc.size()), pts += 16666).dump());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()));
    state.counters["share_of_1ms"] = benchmark::Counter(double(state.iterations()) * 1e-3,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PacketWork)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
