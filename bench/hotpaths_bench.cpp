// The native hot paths one by one, on real data: the packets of a 1080 x 2400 H.264 stream made
// with ffmpeg at run time, control messages, and chunks of service output.
//
// After the runs a table relates each path to a plain copy of the same bytes measured in the
// same run ("x memcpy"), and the per-packet paths to the 16.7 ms a frame has at 60 fps.
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <map>

#include "scrcpy/control.hpp"
#include "scrcpy/video.hpp"
#include "server/output_reader.hpp"
#include "util/crypto.hpp"
#include "test_stream.hpp"

using namespace quorvel;
using namespace quorvel::scrcpy;

namespace {

constexpr double kFrameBudgetNs = 1e9 / 60;

// Annex-B payloads of the media packets (the first is a key frame).
const std::vector<Bytes>& payloads() {
    // A function-local static: the clip is generated and parsed on the first call only, and later
    // calls hand back the same vector. A call inside a timed loop therefore costs next to nothing
    // once the vector exists.
    static const std::vector<Bytes> all = [] {
        const std::string data = bench::generated_stream(120, 4, 60);
        std::vector<Bytes> result;
        for (std::size_t pos = 0; pos + kFrameHeaderSize <= data.size();) {
            std::array<std::uint8_t, kFrameHeaderSize> raw;
            // The stream arrives as a string of char, while parse_frame_header takes a fixed array
            // of bytes, so the header is copied across first.
            std::memcpy(raw.data(), data.data() + pos, raw.size());
            auto h = parse_frame_header(raw);
            pos += kFrameHeaderSize;
            if (!h.config) result.emplace_back(data.begin() + long(pos), data.begin() + long(pos + h.size));
            // The step over the payload is taken for config packets too. They are left out of the
            // result, but without this step the next header would be read from the middle of their
            // data.
            pos += h.size;
        }
        return result;
    }();
    return all;
}

// Counts the Annex-B payloads alone, without frame headers or config packets. The clip benchmarks
// all report this input size, even where their output is longer, so their throughput figures share
// one scale.
std::size_t total_bytes() {
    std::size_t n = 0;
    for (auto& p : payloads()) n += p.size();
    return n;
}

// Every benchmark walks the whole clip once per iteration, so all are per clip and comparable.
void BM_Memcpy(benchmark::State& state) {
    // Allocated once outside the loop, so the baseline times copying and no allocation. Each
    // payload must fit in kMaxFrameSize, as the copy itself checks no length.
    Bytes dst(kMaxFrameSize);
    for (auto _ : state)
        for (auto& p : payloads()) {
            std::memcpy(dst.data(), p.data(), p.size());
            benchmark::ClobberMemory();
        }
    state.SetBytesProcessed(std::int64_t(state.iterations() * total_bytes()));
}
BENCHMARK(BM_Memcpy);

void BM_SplitAnnexB(benchmark::State& state) {
    for (auto _ : state)
        for (auto& p : payloads()) benchmark::DoNotOptimize(split_annexb(p));
    state.SetBytesProcessed(std::int64_t(state.iterations() * total_bytes()));
}
BENCHMARK(BM_SplitAnnexB);

void BM_AvccConversion(benchmark::State& state) {
    // The split is done ahead of the loop so that only the conversion is timed; BM_SplitAnnexB
    // covers the split.
    std::vector<std::vector<ByteView>> split;
    for (auto& p : payloads()) split.push_back(split_annexb(p));
    for (auto _ : state)
        for (auto& nals : split) benchmark::DoNotOptimize(annexb_to_avcc(nals));
    state.SetBytesProcessed(std::int64_t(state.iterations() * total_bytes()));
}
BENCHMARK(BM_AvccConversion);

void BM_Base64(benchmark::State& state) {
    for (auto _ : state)
        for (auto& p : payloads()) benchmark::DoNotOptimize(crypto::base64_encode(p.data(), p.size()));
    state.SetBytesProcessed(std::int64_t(state.iterations() * total_bytes()));
}
BENCHMARK(BM_Base64);

void BM_FrameEventJson(benchmark::State& state) {
    // Conversion and base64 are prepared here, which leaves building the event and dumping it as
    // the timed work.
    std::vector<std::string> encoded;
    for (auto& p : payloads()) {
        Bytes avcc = annexb_to_avcc(split_annexb(p));
        encoded.push_back(crypto::base64_encode(avcc.data(), avcc.size()));
    }
    // Runs on across iterations and is never reset: the first event gets 16666, the second 33332,
    // so no two events are built from the same value.
    std::uint64_t pts = 0;
    for (auto _ : state)
        for (auto& e : encoded) benchmark::DoNotOptimize(FrameEvent::packet(false, e, pts += 16666).dump());
    state.SetBytesProcessed(std::int64_t(state.iterations() * total_bytes()));
}
BENCHMARK(BM_FrameEventJson);

// The whole per-packet path: split, convert, encode, wrap.
void BM_PacketToMessage(benchmark::State& state) {
    std::uint64_t pts = 0;
    for (auto _ : state)
        for (auto& p : payloads()) {
            // Unlike the single-stage benchmarks, each intermediate buffer is made anew inside the
            // loop, so its allocation counts as part of the path.
            Bytes avcc = annexb_to_avcc(split_annexb(p));
            benchmark::DoNotOptimize(
                FrameEvent::packet(false, crypto::base64_encode(avcc.data(), avcc.size()), pts += 16666).dump());
        }
    state.SetBytesProcessed(std::int64_t(state.iterations() * total_bytes()));
}
BENCHMARK(BM_PacketToMessage);

// Control messages: one tap (down and up), one scroll, and the points of a 750 ms swipe.
void BM_ControlTap(benchmark::State& state) {
    std::uint32_t i = 0;
    for (auto _ : state) {
        // The x share steps through 0.000 to 0.999 and starts over, for example 0.25 when i is
        // 250, so the touch position keeps changing. One iteration is one conversion to pixels
        // plus two messages.
        Point at = to_pixels((i++ % 1000) / 1000.0, 0.5, 1080, 2400);
        benchmark::DoNotOptimize(touch_message(TouchAction::Down, at, 1080, 2400));
        benchmark::DoNotOptimize(touch_message(TouchAction::Up, at, 1080, 2400));
    }
}
BENCHMARK(BM_ControlTap);

void BM_ControlScroll(benchmark::State& state) {
    std::int16_t d = 1;
    for (auto _ : state) {
        // Flips between -1 and 1, starting with -1, so both scroll directions are timed equally.
        // Negation widens to int, hence the cast back.
        d = std::int16_t(-d);
        benchmark::DoNotOptimize(scroll_message({540, 1200}, 1080, 2400, 0, scroll_amount(d)));
    }
}
BENCHMARK(BM_ControlScroll);

void BM_ControlSwipe750ms(benchmark::State& state) {
    for (auto _ : state) {
        // The 750 is only an argument here and nothing waits between points. The result is the
        // computing cost of the whole gesture, not of one message.
        auto moves = swipe_moves({540, 2000}, {540, 400}, 750);
        for (auto& m : moves) benchmark::DoNotOptimize(touch_message(TouchAction::Move, m, 1080, 2400));
    }
}
BENCHMARK(BM_ControlSwipe750ms);

// Service output: 4 KiB chunks as UTF-8, GBK and UTF-16LE with a byte-order mark.
std::string output_chunk(int kind) {
    std::string line = kind == 0 ? "INFO:     127.0.0.1:52144 - \"POST /search HTTP/1.1\" 200 OK 搜题完成\n"
                                 : "INFO:     search done \xcb\xd1\xcc\xe2\xcd\xea\xb3\xc9 (gbk)\n";
    // Only whole lines are added, so no multi-byte character is cut at the end. The 72-byte UTF-8
    // line fits 56 times, giving 4032 bytes; the 37-byte GBK line fits 110 times, giving 4070.
    std::string out;
    while (out.size() + line.size() <= 4096) out += line;
    if (kind != 2) return out;
    std::string wide = "\xff\xfe";
    // The unsigned type matters: where char is signed, the GBK bytes would be negative, pass the
    // test below 0x80 and skip the '?' replacement. Each kept byte is followed by a zero, so 4070
    // bytes become 8142 with the mark.
    for (unsigned char c : out) {
        wide += char(c < 0x80 ? c : '?');
        wide += '\0';
    }
    return wide;
}

void BM_OutputChunk(benchmark::State& state) {
    const std::string chunk = output_chunk(int(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(server::decode_output_chunk(chunk));
    state.SetBytesProcessed(std::int64_t(state.iterations() * chunk.size()));
}
// The argument becomes part of the name, as in BM_OutputChunk/0, and print_ratios looks the
// results up by these names.
BENCHMARK(BM_OutputChunk)->Arg(0)->Arg(1)->Arg(2);

void BM_MemcpyChunk(benchmark::State& state) {
    const std::string chunk = output_chunk(0);
    std::string dst(chunk.size(), '\0');
    for (auto _ : state) {
        std::memcpy(dst.data(), chunk.data(), chunk.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * chunk.size()));
}
BENCHMARK(BM_MemcpyChunk);

void BM_Memcpy32(benchmark::State& state) {
    std::array<std::uint8_t, kTouchMessageSize> src{}, dst{};
    for (auto _ : state) {
        // Changes the source each round so that the copy cannot be reduced to a constant.
        src[0]++;
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst);
    }
}
BENCHMARK(BM_Memcpy32);

// Keeps every run's time per iteration (ns) for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // Aggregate rows such as mean or median are skipped. If a name is reported more than once,
        // its last run stays.
        for (auto& r : runs)
            if (r.run_type == Run::RT_Iteration)
                ns[r.benchmark_name()] = r.GetAdjustedRealTime() * unit_ns(r.time_unit);
    }
    // The adjusted time comes in the run's own unit, so 2.5 in microseconds is stored as 2500.
    static double unit_ns(benchmark::TimeUnit u) {
        switch (u) {
            case benchmark::kSecond: return 1e9;
            case benchmark::kMillisecond: return 1e6;
            case benchmark::kMicrosecond: return 1e3;
            default: return 1;
        }
    }
    std::map<std::string, double> ns;
};

void print_ratios(const std::map<std::string, double>& ns) {
    // A benchmark that did not run, for example because of a filter, yields 0. The loops below
    // skip such rows, which also avoids dividing by a missing baseline.
    auto get = [&](const std::string& n) { auto it = ns.find(n); return it == ns.end() ? 0.0 : it->second; };
    const double packets = double(payloads().size());
    std::cout << "\nRatios of this run (" << payloads().size() << " packets, " << total_bytes() / 1024
              << " KiB of 1080x2400 60 fps video per pass):\n";
    std::printf("  %-22s %12s %14s %16s\n", "path", "x memcpy", "us per packet", "share of 16.7ms");
    for (const char* n : {"BM_SplitAnnexB", "BM_AvccConversion", "BM_Base64", "BM_FrameEventJson",
                          "BM_PacketToMessage"}) {
        double t = get(n), base = get("BM_Memcpy");
        if (t == 0 || base == 0) continue;
        // With 100 packets, a pass of 500000 ns gives 5.00 us per packet and a share of 0.00030, a
        // fraction and not a percentage. The n + 3 drops the "BM_" prefix.
        std::printf("  %-22s %12.1f %14.2f %16.5f\n", n + 3, t / base, t / packets / 1e3, t / packets / kFrameBudgetNs);
    }
    for (const char* n : {"BM_ControlTap", "BM_ControlScroll", "BM_ControlSwipe750ms"}) {
        double t = get(n), base = get("BM_Memcpy32");
        if (t == 0 || base == 0) continue;
        // Here the share is that of a whole iteration, so a tap counts both of its messages and a
        // swipe all its points.
        std::printf("  %-22s %12.1f %14s %16.7f\n", n + 3, t / base, "-", t / kFrameBudgetNs);
    }
    for (const char* n : {"BM_OutputChunk/0", "BM_OutputChunk/1", "BM_OutputChunk/2"}) {
        double t = get(n), base = get("BM_MemcpyChunk");
        if (t == 0 || base == 0) continue;
        // Each name in the loop's list needs an entry, since at() throws for one that is absent.
        static const std::map<std::string, std::string> label = {
            {"BM_OutputChunk/0", "OutputChunk utf-8"}, {"BM_OutputChunk/1", "OutputChunk gbk"},
            {"BM_OutputChunk/2", "OutputChunk utf-16"}};
        std::printf("  %-22s %12.1f %14s %16s\n", label.at(n).c_str(), t / base, "-", "-");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv, so whatever is left afterwards is unknown and
    // ends the program before the clip is generated.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // BM_Memcpy calls payloads() within its timed loop, so a first call there would charge
    // generating the clip to the baseline.
    payloads();  // the clip is made before any timing
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter.ns);
    benchmark::Shutdown();
}
