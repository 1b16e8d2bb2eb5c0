/*
 * Runs download_file against a loopback HTTP server and checks its result, the file on disk and
 * the reports the host received. A test registers scripted replies (paced, cut short, without a
 * length), calls the blocking download() helper, then reads the reports back through reports() and
 * types(). The fixture is new for each test, but its host keeps collecting across several
 * downloads within one test, so loops that compare report lists make a host per round. Some tests
 * depend on real time: their pauses of 600 or 700 ms lie above the 500 ms report interval.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>

#include "loopback_http.hpp"
#include "platform/platform.hpp"
#include "runtime/runtime.hpp"
#include "server/install/download.hpp"
#include "server/install/progress.hpp"
#include "memory_host.hpp"
#include "test_support.hpp"

namespace quorvel::server {
namespace {

using namespace std::chrono_literals;
using test::LoopbackHttpServer;

// The log target under which the download's messages are captured; the tests look them up by this
// name.
constexpr const char* kPm = "quorvel_lib::server::process_manager";

// Byte i is (131 * i + 7) % 251, so the content starts 7, 138, 18 and repeats after 251 bytes. The
// chunk sizes used here, 1000 and 10000, are no multiples of 251, so a chunk lost, repeated or
// written in the wrong place makes the comparison fail.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
    return s;
}

// The "progress-event" copies, which carry every report once.
std::vector<Json> reports(const MemoryHost& host) {
    // The payloads are copied, so a returned list does not grow when the same host takes part in a
    // further download.
    std::vector<Json> out;
    for (const auto& e : host.events())
        if (e.name == "progress-event") out.push_back(e.payload);
    return out;
}

// Reduces the reports to their type names, so that order and number can be checked with one
// comparison.
std::vector<std::string> types(const std::vector<Json>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r["type"].get<std::string>());
    return out;
}

// Drives the asynchronous download to its end on the calling thread, so url and to outlive the
// whole transfer. The tool name is fixed to "ADB", which is why that name turns up in the expected
// reports and log lines.
Result<std::uint64_t> download(AppHandle app, const std::string& url, const std::filesystem::path& to,
                               DownloadOptions options = {}) {
    return rt::block_on(download_file(std::move(app), url, to, "ADB", options));
}

// Members are built in the order they are declared: no_proxy is in force before the server starts
// and is restored last, and dir must stand before file, whose path is made from it.
class DownloadTest : public ::testing::Test {
protected:
    // Downloads follow the environment's proxy settings; the test server is local.
    test::ScopedEnv no_proxy{"no_proxy", "127.0.0.1,localhost"};
    LoopbackHttpServer server;
    test::TempDir dir;
    std::shared_ptr<MemoryHost> host = std::make_shared<MemoryHost>();
    std::filesystem::path file = dir / "a.zip";
};

TEST_F(DownloadTest, PacedBodyReportsProgressAtMostEvery500msWithSpeedAfterOneSecond) {
    const std::string body = pattern(40000);
    // Chunks 700 ms apart: the first report falls before the first whole second, the second after.
    server.set("/a.zip", {.body = body, .chunk = 10000, .pause = 700ms});
    // Taken before the call, so the wall time covers at least the span that the download measures
    // for itself.
    const auto begun = std::chrono::steady_clock::now();
    auto r = download(host, server.url("/a.zip"), file);
    const auto wall = std::chrono::steady_clock::now() - begun;
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, body.size());
    EXPECT_EQ(test::read_file(file), body);

    auto rs = reports(*host);
    // Two starts, two progress reports and the completion make five. This has to be an ASSERT,
    // because the fixed indexes and the iterator range below would run outside a shorter list.
    ASSERT_GE(rs.size(), 5u);
    // The first start report goes out before the response head is known, so its total is null. The
    // second repeats it with the announced length.
    EXPECT_EQ(rs[0]["data"], (Json{{"tool_name", "ADB"}, {"total_size", nullptr}, {"url", server.url("/a.zip")}}));
    EXPECT_EQ(rs[1]["type"], "download-started");
    EXPECT_EQ(rs[1]["data"]["total_size"], 40000);
    EXPECT_EQ(rs.back()["type"], "download-completed");

    // Cuts off the two start reports in front and the completion at the end. The chunks arrive at
    // about 0, 0.7, 1.4 and 2.1 s: the first is too early for a report, and the last may or may
    // not bring one, hence two or three.
    std::vector<Json> progress(rs.begin() + 2, rs.end() - 1);
    ASSERT_GE(progress.size(), 2u);
    ASSERT_LE(progress.size(), 3u) << "one report per chunk at most, none for the first";
    std::uint64_t last = 0;
    for (const auto& p : progress) {
        ASSERT_EQ(p["type"], "download-progress");
        const auto got = p["data"]["downloaded_bytes"].get<std::uint64_t>();
        EXPECT_GT(got, last);
        last = got;
        EXPECT_EQ(p["data"]["total_bytes"], 40000);
        // Calculated in float, in the same order of operations, because the report carries a
        // 32-bit value: a double result could differ in its last digits. With 20000 of 40000 bytes
        // it gives 50.
        const float pct = static_cast<float>(got) / 40000.0f * 100.0f;
        EXPECT_EQ(p["data"]["percentage"], f32_json(pct));
    }
    // At about 0.7 s no whole second has passed, so there is no speed yet; at about 1.4 s one has.
    EXPECT_TRUE(progress[0]["data"]["speed"].is_null());
    ASSERT_TRUE(progress[1]["data"]["speed"].is_number());
    EXPECT_GT(progress[1]["data"]["speed"].get<double>(), 0.0);

    const auto duration = rs.back()["data"]["duration_secs"].get<std::uint64_t>();
    EXPECT_EQ(rs.back()["data"]["total_bytes"], 40000);
    EXPECT_GE(duration, 2u) << "2.1 s of pauses";
    // Both sides are cut to whole seconds, which cannot reverse their order: a download of 2.1 s
    // inside a call of 2.2 s compares 2 with 2.
    EXPECT_LE(duration, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(wall).count()))
        << "whole seconds, truncated";

    auto msgs = test::log_capture()->messages(kPm);
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), "开始下载 ADB: " + server.url("/a.zip")), msgs.end());
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), fmt::format("ADB 下载完成: 40000 bytes, 耗时: {}s", duration)),
              msgs.end());
}

TEST_F(DownloadTest, WithoutAnnouncedLengthProgressHasNullTotalAndZeroPercent) {
    const std::string body = pattern(30000);
    // Chunks come at about 0, 0.6 and 1.2 s, so at least one falls more than 500 ms after the
    // start and brings a progress report even though the total is unknown.
    server.set("/a.zip", {.body = body, .send_length = false, .chunk = 10000, .pause = 600ms});
    auto r = download(host, server.url("/a.zip"), file);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::read_file(file), body);
    auto rs = reports(*host);
    auto ts = types(rs);
    EXPECT_EQ(std::count(ts.begin(), ts.end(), "download-started"), 1);
    EXPECT_GE(std::count(ts.begin(), ts.end(), "download-progress"), 1);
    for (const auto& p : rs) {
        if (p["type"] != "download-progress") continue;
        EXPECT_TRUE(p["data"]["total_bytes"].is_null());
        EXPECT_EQ(p["data"]["percentage"], 0.0);
    }
    // The completion gives the bytes that were counted, so it has a total even where no length was
    // announced.
    EXPECT_EQ(rs.back()["data"]["total_bytes"], 30000);
}

TEST_F(DownloadTest, QuickAndEmptyBodiesSendNoProgress) {
    for (const std::string& body : {pattern(200000), std::string()}) {
        SCOPED_TRACE(body.size());
        // A host for each body, as the exact list of types below would otherwise include the
        // reports of the round before.
        auto h = std::make_shared<MemoryHost>();
        server.set("/a.zip", {.body = body});
        test::write_file(file, std::string(500000, 'x'));  // a longer leftover gets truncated
        const auto begun = std::chrono::steady_clock::now();
        auto r = download(h, server.url("/a.zip"), file);
        const auto wall = std::chrono::steady_clock::now() - begun;
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, body.size());
        EXPECT_EQ(test::read_file(file), body);

        // A body that arrives within 500 ms of the file's creation sends no progress, and an
        // empty one has no chunk to report at all. Only a machine so loaded that the whole call
        // took that long could have seen a report fall due.
        const auto rs = reports(*h);
        auto ts = types(rs);
        if (body.empty() || wall < 500ms) {
            EXPECT_EQ(std::count(ts.begin(), ts.end(), "download-progress"), 0);
        }
        // Drops the progress reports that a slow machine may have let through, so that the
        // remaining sequence can be compared exactly.
        std::erase(ts, "download-progress");
        EXPECT_EQ(ts, (std::vector<std::string>{"download-started", "download-started", "download-completed"}));
        EXPECT_EQ(rs[1]["data"]["total_size"], body.size());

        // The whole seconds from the start to the flush, truncated: no more than the call took.
        const Json& done = rs.back()["data"];
        EXPECT_EQ(done["tool_name"], "ADB");
        EXPECT_EQ(done["total_bytes"], body.size());
        ASSERT_TRUE(done["duration_secs"].is_number_unsigned()) << done;
        EXPECT_LE(done["duration_secs"].get<std::uint64_t>(),
                  static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(wall).count()));
    }
}

TEST_F(DownloadTest, BadStatusReportsDownloadFailedAndCreatesNoFile) {
    // The error text does not come from the server's reason phrase: 599 is sent with "Whatever"
    // but reported as an unknown status code. The path /missing.zip is never registered and gives
    // the 404.
    server.set("/gone.zip", {.status = 410, .reason = "Gone", .body = "x"});
    server.set("/odd.zip", {.status = 599, .reason = "Whatever", .body = "x"});
    const std::pair<std::string, std::string> cases[] = {
        {"/missing.zip", "下载失败: HTTP 404 Not Found"},
        {"/gone.zip", "下载失败: HTTP 410 Gone"},
        {"/odd.zip", "下载失败: HTTP 599 <unknown status code>"},
    };
    for (const auto& [path, text] : cases) {
        auto h = std::make_shared<MemoryHost>();
        auto r = download(h, server.url(path), file);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), text);
        EXPECT_FALSE(std::filesystem::exists(file));
        auto rs = reports(*h);
        // One start report only: the status is judged before the second start report and before
        // the file is created.
        EXPECT_EQ(types(rs), (std::vector<std::string>{"download-started", "download-failed"}));
        EXPECT_EQ(rs[1]["data"], (Json{{"tool_name", "ADB"}, {"error", text}}));
    }
}

TEST_F(DownloadTest, TransportFailuresBeforeTheHead) {
    // A port that nobody listens on: taken and released again.
    std::uint16_t dead;
    { LoopbackHttpServer tmp; dead = tmp.port(); }
    auto r = download(host, "http://127.0.0.1:" + std::to_string(dead) + "/a.zip", file);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("网络请求失败: ")) << r.error();
    // Something must follow the prefix, though its wording depends on the system and is not pinned
    // down.
    EXPECT_GT(r.error().size(), std::string("网络请求失败: ").size());
    // Unlike a bad status, a failed connection sends no "download-failed"; the caller learns of it
    // from the returned error alone.
    EXPECT_EQ(types(reports(*host)), std::vector<std::string>{"download-started"});
    EXPECT_FALSE(std::filesystem::exists(file));

    auto bad = download(std::make_shared<MemoryHost>(), "notascheme://x", file);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("网络请求失败: ")) << bad.error();
}

TEST_F(DownloadTest, BodyCutOrStalledMidwayFailsAndKeepsThePartialFile) {
    const std::string body = pattern(100000);
    // The replies stop after 40000 bytes, directly after the head, and after 5000 bytes with a
    // stall in place of a cut. The bytes that arrived must be on disk in each case, which is why
    // the expected files are prefixes of the body.
    server.set("/cut.zip", {.body = body, .chunk = 1000, .cut_after = 40000});
    server.set("/cut-at-head.zip", {.body = body, .cut_after = 0});
    server.set("/stall.zip", {.body = body, .chunk = 1000, .cut_after = 5000, .stall_at_cut = true});

    auto cut = download(host, server.url("/cut.zip"), file);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with("读取数据流失败: ")) << cut.error();
    EXPECT_EQ(test::read_file(file), body.substr(0, 40000));
    // This list is taken before the host is used again, so it describes the first download alone.
    // A broken body ends without any closing report.
    auto ts = types(reports(*host));
    EXPECT_EQ(std::count(ts.begin(), ts.end(), "download-completed"), 0);
    EXPECT_EQ(std::count(ts.begin(), ts.end(), "download-failed"), 0);

    // The head came, the body never did: the file exists, empty.
    auto at_head = download(host, server.url("/cut-at-head.zip"), dir / "b.zip");
    ASSERT_FALSE(at_head);
    EXPECT_TRUE(at_head.error().starts_with("读取数据流失败: ")) << at_head.error();
    EXPECT_EQ(test::read_file(dir / "b.zip"), "");

    // The shortened limit turns a body that goes quiet into a read error after about a second,
    // with the same prefix as a cut connection.
    auto stalled = download(host, server.url("/stall.zip"), dir / "c.zip", {.stall_timeout = 1s});
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().starts_with("读取数据流失败: ")) << stalled.error();
    EXPECT_EQ(test::read_file(dir / "c.zip"), body.substr(0, 5000));
}

TEST_F(DownloadTest, FileThatCannotBeCreated) {
    server.set("/a.zip", {.body = "abc"});
    auto r = download(host, server.url("/a.zip"), dir / "no-such-folder" / "a.zip");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "创建文件失败: No such file or directory (os error 2)");
    // Two start reports show that the head had arrived and its length had been reported before the
    // file was opened.
    EXPECT_EQ(types(reports(*host)), (std::vector<std::string>{"download-started", "download-started"}));
}

TEST_F(DownloadTest, ADownloadNeverTakesTheDiskBelowItsFloor) {
    // Measured rather than assumed, because the floor used further down must lie above what this
    // disk has free.
    const auto room = platform::free_space(dir.path());
    ASSERT_TRUE(room);
    // A declared length beyond the free space: refused at the head, before the file exists.
    server.set("/huge.zip", {.body = "small in truth", .announce = std::size_t{1} << 50});
    // The announced length is 2^50, which is 1125899906842624 bytes. The available space is
    // matched as a pattern since it changes while the test runs; the default floor of 33554432
    // bytes is 32 MiB.
    auto huge = download(host, server.url("/huge.zip"), file);
    ASSERT_FALSE(huge);
    EXPECT_TRUE(std::regex_match(huge.error(), std::regex("磁盘空间不足: 下载需要 1125899906842624 字节, 可用 [0-9]+ "
                                                          "字节 \\(至少保留 33554432 字节\\)")))
        << huge.error();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(types(reports(*host)), (std::vector<std::string>{"download-started", "download-started"}));

    // A floor above what the disk has: a length that would fit is refused as well, and a body
    // without a length stops before its first byte is written.
    const DownloadOptions high_floor{.keep_free = *room + (std::uint64_t{1} << 40)};
    server.set("/small.zip", {.body = "abc"});
    auto small = download(host, server.url("/small.zip"), file, high_floor);
    ASSERT_FALSE(small);
    EXPECT_TRUE(small.error().starts_with("磁盘空间不足: 下载需要 3 字节, 可用 ")) << small.error();
    EXPECT_FALSE(std::filesystem::exists(file));

    // With no length there is nothing to check at the head, so the file is created first. The
    // check before the first write then refuses, which leaves an empty file and a count of 0
    // bytes.
    server.set("/endless.zip", {.body = pattern(300000), .send_length = false, .chunk = 10000});
    auto endless = download(host, server.url("/endless.zip"), file, high_floor);
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error(),
              fmt::format("磁盘空间不足: 已下载 0 字节, 继续下载将使可用空间少于 {} 字节", high_floor.keep_free));
    EXPECT_EQ(test::read_file(file), "");
}

// Refuses one event name, from the n-th time it is sent.
class RefusingHost : public MemoryHost {
public:
    std::string name;
    int allow = 0;
    Status emit_event(const std::string& event, const Json& payload) override {
        // The counter moves only when the name matches, as && stops early otherwise. With allow =
        // 1 the first event passes and leaves 0, and the second is refused; it then goes on below
        // zero, so later ones are refused too. A refused event is not recorded by MemoryHost.
        if (event == name && allow-- <= 0) return fail("window gone");
        return MemoryHost::emit_event(event, payload);
    }
};

TEST_F(DownloadTest, AReportThatCannotBeSentEndsTheDownload) {
    const std::string body = pattern(30000);
    server.set("/a.zip", {.body = body, .chunk = 10000, .pause = 600ms});
    struct Case {
        std::string refuse;
        int allow;
        std::string error;
        bool file_created;
    };
    // The error tells which of a report's two events failed, the common one or the one with its
    // own name. Letting one "download-started" pass makes the second fail, and that one is sent
    // before the file is created. The pauses of 600 ms make sure that a progress report falls due.
    const Case cases[] = {
        {"progress-event", 0, "发送进度事件失败: window gone", false},
        {"download-started", 1, "发送具体事件失败: window gone", false},
        {"download-progress", 0, "发送具体事件失败: window gone", true},
        {"download-completed", 0, "发送具体事件失败: window gone", true},
    };
    for (const auto& c : cases) {
        // The cases share one path, so a file left by the case before would be taken for one
        // created by this case.
        std::filesystem::remove(file);
        auto h = std::make_shared<RefusingHost>();
        h->name = c.refuse;
        h->allow = c.allow;
        auto r = download(h, server.url("/a.zip"), file);
        ASSERT_FALSE(r) << c.refuse;
        EXPECT_EQ(r.error(), c.error) << c.refuse;
        EXPECT_EQ(std::filesystem::exists(file), c.file_created) << c.refuse;
    }
}

TEST_F(DownloadTest, WithoutAHandleTheDownloadRunsSilently) {
    server.set("/a.zip", {.body = "payload"});
    // The messages are counted exactly below, so those of earlier downloads have to go first.
    test::log_capture()->clear();
    auto r = download(nullptr, server.url("/a.zip"), file);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::read_file(file), "payload");
    auto msgs = test::log_capture()->messages(kPm);
    // One message for each report that could not be sent: two starts and the completion. The body
    // is too small and quick for a progress report.
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "AppHandle 未设置，无法发送进度事件"), 3);
}

TEST_F(DownloadTest, RedirectIsFollowedAndOnlyTheFinalResponseCounts) {
    server.set("/a.zip", {.body = "payload"});
    server.set("/old.zip", {.status = 302, .reason = "Found", .body = "moved", .headers = {"Location: /a.zip"}});
    auto r = download(host, server.url("/old.zip"), file);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::read_file(file), "payload");
    auto rs = reports(*host);
    EXPECT_EQ(types(rs), (std::vector<std::string>{"download-started", "download-started", "download-completed"}));
    // Seven is the length of "payload", not of the redirect's own body "moved", and the redirect
    // adds no start report of its own.
    EXPECT_EQ(rs[1]["data"]["total_size"], 7);
    EXPECT_EQ(server.targets(), (std::vector<std::string>{"/old.zip", "/a.zip"}));
}

}  // namespace
}  // namespace quorvel::server
