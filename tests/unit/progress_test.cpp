/*
 * Checks the JSON form of progress events and the way emit_progress hands them to a host. The
 * first tests compare serialized text, so key order and number format count as well as values. The
 * rest send events through an in-memory host and read back what it recorded, together with the
 * captured log. That log is shared by the whole process, so a test that looks at it clears it just
 * before the call under test. PickyHost makes a chosen send fail, which shows where the two-step
 * send stops.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "server/install/progress.hpp"
#include "memory_host.hpp"
#include "test_support.hpp"

namespace quorvel::server {
namespace {

// Log target of the records emit_progress writes. The tests filter by it, so it has to match the
// target text exactly.
constexpr const char* kPm = "quorvel_lib::server::process_manager";

TEST(ProgressEventJson, EveryKindHasItsTypeAndFieldOrder) {
    struct Case {
        ProgressEvent event;
        const char* json;
    };
    // Covers the edges of each field: an absent optional goes out as null rather than being left
    // out, 18446744073709551615 is the largest 64-bit unsigned value and must not pass through a
    // double, and a quote inside a path is escaped.
    const Case cases[] = {
        {DownloadStarted{"ADB", std::nullopt, "http://h/a.zip"},
         R"({"type":"download-started","data":{"tool_name":"ADB","total_size":null,"url":"http://h/a.zip"}})"},
        {DownloadStarted{"ADB", 18446744073709551615ull, "u"},
         R"({"type":"download-started","data":{"tool_name":"ADB","total_size":18446744073709551615,"url":"u"}})"},
        {DownloadProgress{"UV", 1024, std::nullopt, 0.0f, std::nullopt},
         R"({"type":"download-progress","data":{"tool_name":"UV","downloaded_bytes":1024,"total_bytes":null,"percentage":0.0,"speed":null}})"},
        {DownloadProgress{"UV", 1, 3, 100.0f / 3.0f, 2048.5},
         R"({"type":"download-progress","data":{"tool_name":"UV","downloaded_bytes":1,"total_bytes":3,"percentage":33.333332,"speed":2048.5}})"},
        {DownloadCompleted{"ShareX", 42, 2},
         R"({"type":"download-completed","data":{"tool_name":"ShareX","total_bytes":42,"duration_secs":2}})"},
        {DownloadFailed{"ADB", "下载失败: HTTP 404 Not Found"},
         R"({"type":"download-failed","data":{"tool_name":"ADB","error":"下载失败: HTTP 404 Not Found"}})"},
        {InstallStarted{"UV"}, R"({"type":"install-started","data":{"tool_name":"UV"}})"},
        {InstallCompleted{"UV", "/h/q\"uv"},
         R"({"type":"install-completed","data":{"tool_name":"UV","install_path":"/h/q\"uv"}})"},
        {InstallFailed{"UV", "解压后未找到 uv.exe"},
         R"({"type":"install-failed","data":{"tool_name":"UV","error":"解压后未找到 uv.exe"}})"},
        {ProgressMessage{"ADB", "正在下载 Android Debug Bridge..."},
         R"({"type":"message","data":{"tool_name":"ADB","message":"正在下载 Android Debug Bridge..."}})"},
    };
    // Comparing the dumped text instead of parsed JSON is what makes a changed key order fail
    // here.
    for (const auto& c : cases) EXPECT_EQ(dump_compact(c.event.to_json()), c.json);
}

TEST(ProgressEventJson, FloatsUseTheirShortestFormAndNonFiniteBecomesNull) {
    // 0.1f is 0.100000001490116... in binary; the 32-bit shortest form is what goes out.
    EXPECT_EQ(dump_compact(f32_json(0.1f)), "0.1");
    // The nearest float is about 99.9999924, so widening it to double before printing would give
    // extra digits instead of 99.99999.
    EXPECT_EQ(dump_compact(f32_json(99.99999f)), "99.99999");
    EXPECT_EQ(dump_compact(f64_json(0.1)), "0.1");
    EXPECT_EQ(dump_compact(f64_json(1234567.891)), "1234567.891");

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // JSON has no NaN or infinity, so both must turn into null without making the dump fail or
    // changing the other fields.
    auto j = ProgressEvent(DownloadProgress{"ADB", 5, 0, nan, inf}).to_json();
    // Presence is checked before the value, so that a dropped key cannot pass for a null one.
    ASSERT_TRUE(j["data"].contains("percentage"));
    ASSERT_TRUE(j["data"].contains("speed"));
    EXPECT_TRUE(j["data"]["percentage"].is_null());
    EXPECT_TRUE(j["data"]["speed"].is_null());
    EXPECT_TRUE(f32_json(-std::numeric_limits<float>::infinity()).is_null());
}

// A host that refuses chosen event names.
class PickyHost : public MemoryHost {
public:
    // Event names to turn away; empty by default, which makes the host behave like its base.
    std::set<std::string> refuse;
    Status emit_event(const std::string& event, const Json& payload) override {
        // The refusal comes before the base call, so a refused event is not recorded and events()
        // lists just the accepted ones.
        if (refuse.contains(event)) return fail("event refused: " + event);
        return MemoryHost::emit_event(event, payload);
    }
};

TEST(EmitProgress, SendsUnderTheCommonNameThenItsOwn) {
    const std::pair<ProgressEvent, const char*> cases[] = {
        {DownloadStarted{"ADB", 1, "u"}, "download-started"},
        {DownloadProgress{"ADB", 1, 1, 100.0f, 1.0}, "download-progress"},
        {DownloadCompleted{"ADB", 1, 0}, "download-completed"},
        {DownloadFailed{"ADB", "e"}, "download-failed"},
        {InstallStarted{"ADB"}, "install-started"},
        {InstallCompleted{"ADB", "/p"}, "install-completed"},
        {InstallFailed{"ADB", "e"}, "install-failed"},
        {ProgressMessage{"ADB", "m"}, "progress-message"},
    };
    // Each kind gets a fresh host and a cleared log, so the exact counts below belong to one call.
    for (const auto& [event, own] : cases) {
        auto host = std::make_shared<MemoryHost>();
        test::log_capture()->clear();
        ASSERT_TRUE(emit_progress(host, event));
        auto events = host->events();
        ASSERT_EQ(events.size(), 2u) << own;
        EXPECT_EQ(events[0].name, "progress-event");
        EXPECT_EQ(events[1].name, own);
        // Both sends carry the same full payload, so a listener on either name can tell the kind
        // from its type field.
        EXPECT_EQ(events[0].payload, event.to_json());
        EXPECT_EQ(events[1].payload, event.to_json());
        // Two sends leave one log line, and it names the event's own name, not the common one.
        EXPECT_EQ(test::log_capture()->messages(kPm),
                  std::vector<std::string>{std::string("发送进度事件: ") + own + " - ADB"});
    }
    // The message kind keeps its type under its differing name.
    auto host = std::make_shared<MemoryHost>();
    ASSERT_TRUE(emit_progress(host, ProgressMessage{"UV", "x"}));
    EXPECT_EQ(host->events()[1].payload["type"], "message");
}

TEST(EmitProgress, WithoutAHandleNothingIsSentAndTheCallerCarriesOn) {
    test::log_capture()->clear();
    // A null host counts as success: progress is optional to the work that reports it, so the
    // caller gets no error to handle, just a warning in the log.
    EXPECT_TRUE(emit_progress(nullptr, InstallStarted{"UV"}));
    auto records = test::log_capture()->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, kPm);
    EXPECT_EQ(records[0].message, "AppHandle 未设置，无法发送进度事件");
}

TEST(EmitProgress, RefusedSendsFailWithTheirOwnText) {
    {
        auto host = std::make_shared<PickyHost>();
        // Refusing the first of the two sends shows that the second depends on it.
        host->refuse = {"progress-event"};
        test::log_capture()->clear();
        auto r = emit_progress(host, InstallStarted{"UV"});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "发送进度事件失败: event refused: progress-event");
        EXPECT_TRUE(host->events().empty()) << "the own-name send is not attempted";
        auto records = test::log_capture()->records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, log::Level::Error);
        EXPECT_EQ(records[0].message, r.error());
    }
    {
        auto host = std::make_shared<PickyHost>();
        // Here the common send has already gone out when the second one fails. It is not taken
        // back, so a caller that sees this error must expect listeners to have had the event once.
        host->refuse = {"progress-message"};
        test::log_capture()->clear();
        auto r = emit_progress(host, ProgressMessage{"UV", "m"});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "发送具体事件失败: event refused: progress-message");
        EXPECT_EQ(host->event_names(), std::vector<std::string>{"progress-event"});
        auto records = test::log_capture()->records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, log::Level::Error);
    }
}

}  // namespace
}  // namespace quorvel::server
