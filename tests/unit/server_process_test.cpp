/*
 * Tests the pieces around starting and watching the server process: status snapshots, timestamps,
 * version and PATH parsing, output decoding, request reading and error classification. The tables
 * pair an input with its exact result and feed it straight to one function, without starting a
 * server. The status tests build a ProcessManager, edit its stored record directly and read it
 * back through get_status, which returns a copy. Several tables hold inputs that match more than
 * one rule, so the order in which the rules are tried is part of what is checked.
 */
#include <gtest/gtest.h>

#include "commands/server.hpp"
#include "server/output_reader.hpp"
#include "server/process_manager.hpp"
#include "server/service_tool.hpp"
#include "server/time_text.hpp"
#include "server/windows_build.hpp"
#include "test_support.hpp"

using namespace quorvel;
using namespace quorvel::server;
using namespace std::chrono;

namespace {

// Casts the sum to the clock's own tick, so the one-nanosecond case further down needs a clock
// with nanosecond ticks.
system_clock::time_point at(std::int64_t secs, std::int64_t nanos = 0) {
    return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

TEST(ServerStatusRecord, FreshManagerSnapshotFollowsTheConfiguredMode) {
    struct Case { std::optional<std::string> mode; const char* json; };
    const Case cases[] = {
        {std::nullopt,
         R"({"is_running":false,"pid":null,"port":8000,"start_time":null,"last_log":null,"uptime":null,"mode":"生产模式"})"},
        {"development",
         R"({"is_running":false,"pid":null,"port":8000,"start_time":null,"last_log":null,"uptime":null,"mode":"开发模式"})"},
    };
    for (const auto& c : cases) {
        test::ScopedEnv env("SERVER_MODE", c.mode);
        ProcessManager pm;
        EXPECT_EQ(pm.app_handle, nullptr);
        auto snapshot = rt::block_on(pm.get_status());
        EXPECT_EQ(dump_compact(snapshot.to_json()), c.json);
    }
}

TEST(ServerStatusRecord, SnapshotComputesUptimeWithoutStoringIt) {
    ProcessManager pm;
    {
        auto& st = pm.status->unsafe_get();
        st.is_running = true;
        st.pid = 4242;
        // 3725 seconds are 1 hour, 2 minutes and 5 seconds, which leaves 55 seconds for the
        // snapshot before the text would change.
        st.start_time = rfc3339_utc(system_clock::now() - seconds(3725));
    }
    auto snapshot = rt::block_on(pm.get_status());
    EXPECT_EQ(snapshot.uptime, "1小时2分钟");
    // The text goes into the returned copy only; the stored record stays without one.
    EXPECT_EQ(pm.status->unsafe_get().uptime, std::nullopt);

    // With is_running still set, an unreadable start time gives the text for unknown instead of an
    // error.
    pm.status->unsafe_get().start_time = "not a time";
    EXPECT_EQ(rt::block_on(pm.get_status()).uptime, "未知");

    // A stopped server keeps whatever uptime is stored (null in every state the manager writes).
    pm.status->unsafe_get().is_running = false;
    EXPECT_EQ(rt::block_on(pm.get_status()).uptime, std::nullopt);
}

TEST(UptimeText, WholeHoursAndMinutesTruncated) {
    struct Case { std::int64_t elapsed; const char* text; };
    // Hours are split off first, then minutes: 3725 / 3600 is 1, and the remaining 125 / 60 is 2.
    // Hours do not roll over into days, so 90000 seconds read as 25 hours. The pair after the loop
    // lies 59.999 seconds apart and still counts as 0 minutes.
    const Case cases[] = {
        {0, "0小时0分钟"}, {59, "0小时0分钟"}, {60, "0小时1分钟"}, {3599, "0小时59分钟"},
        {3725, "1小时2分钟"}, {90000, "25小时0分钟"},
    };
    const auto start = at(1'700'000'000);
    for (const auto& c : cases)
        EXPECT_EQ(uptime_text(rfc3339_utc(start), start + seconds(c.elapsed)), c.text) << c.elapsed;
    // Fractions of a second never round up.
    EXPECT_EQ(uptime_text("2026-04-11T10:00:00.900+00:00", *parse_rfc3339("2026-04-11T10:01:00.899+00:00")),
              "0小时0分钟");
}

TEST(Rfc3339, WritesUtcWithTheFractionDigitsItNeeds) {
    // The fraction comes in groups of three digits, as many as the value needs: none, .120 for 120
    // ms, .123456 for microseconds, and all nine for a single nanosecond.
    EXPECT_EQ(rfc3339_utc(at(1'775'904'247)), "2026-04-11T10:44:07+00:00");
    EXPECT_EQ(rfc3339_utc(at(1'775'904'247, 120'000'000)), "2026-04-11T10:44:07.120+00:00");
    EXPECT_EQ(rfc3339_utc(at(1'775'904'247, 123'456'000)), "2026-04-11T10:44:07.123456+00:00");
    EXPECT_EQ(rfc3339_utc(at(1'775'904'247, 1)), "2026-04-11T10:44:07.000000001+00:00");
}

TEST(Rfc3339, ParsesOffsetsAndRefusesMalformedTexts) {
    const auto t = at(1'775'904'247);
    // The offset is taken off the local time: 18:44:07 less 8 hours and 05:14:07 plus 5 hours 30
    // minutes are both 10:44:07 UTC.
    EXPECT_EQ(parse_rfc3339("2026-04-11T10:44:07+00:00"), t);
    EXPECT_EQ(parse_rfc3339("2026-04-11T10:44:07Z"), t);
    EXPECT_EQ(parse_rfc3339("2026-04-11T18:44:07+08:00"), t);
    EXPECT_EQ(parse_rfc3339("2026-04-11T05:14:07-05:30"), t);
    EXPECT_EQ(parse_rfc3339("2026-04-11 10:44:07.5Z"), at(1'775'904'247, 500'000'000));
    // Refused are a missing offset, an offset without its colon, a dot without digits, hour 24,
    // text after the end and dates that do not exist; 2026 has no 29 February, while 2024 in the
    // check below does.
    for (const char* bad : {"", "2026-04-11T10:44:07", "2026-04-11", "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z",
                            "2026-04-11T10:44:07.Z", "2026-04-11T10:44:07+0800", "2026-04-11T24:00:00Z",
                            "2026-04-11T10:44:07Zjunk"})
        EXPECT_EQ(parse_rfc3339(bad), std::nullopt) << bad;
    EXPECT_NE(parse_rfc3339("2024-02-29T00:00:00Z"), std::nullopt);
}

TEST(ToolList, FirstNamedLineWithTwoWordsGivesTheVersion) {
    struct Case { const char* name; const char* output; std::optional<std::string> version; };
    // The version is the second word of the first line that mentions the tool and has two words,
    // less its leading v. In the one-word case that line is "- quorvel", so the tool's own name
    // comes back as the version.
    const Case cases[] = {
        {"name line then executable line", "quorvel v0.2.0\n- quorvel\n", "0.2.0"},
        {"CRLF", "ruff v0.6.4\r\n- ruff\r\nquorvel v1.2.3\r\n- quorvel\r\n", "1.2.3"},
        {"one-word line passed over", "quorvel\n- quorvel\n", "quorvel"},
        {"every leading v removed", "quorvel vv2\n", "2"},
        {"no such tool", "ruff v0.6.4\n- ruff\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_installed_tool_version(c.output), c.version) << c.name;
}

TEST(PathEntries, OnlyAnExactEntryCounts) {
    EXPECT_TRUE(path_has_entry("/usr/bin:/home/u/.local/bin", "/home/u/.local/bin"));
    EXPECT_TRUE(path_has_entry("/home/u/.local/bin", "/home/u/.local/bin"));
    EXPECT_FALSE(path_has_entry("/usr/bin:/home/u/.local/bin/", "/home/u/.local/bin"));
    EXPECT_FALSE(path_has_entry("/usr/bin:/home/U/.local/bin", "/home/u/.local/bin"));
    EXPECT_FALSE(path_has_entry("", "/home/u/.local/bin"));
}

TEST(WindowsBuild, NumberParsingAndTheThreshold) {
    // A leading plus is accepted, while trailing letters, a value of 2^32 and an absent text all
    // give 0.
    EXPECT_EQ(parse_build_number(std::string("22631")), 22631u);
    EXPECT_EQ(parse_build_number(std::string("+19045")), 19045u);
    EXPECT_EQ(parse_build_number(std::string("22000a")), 0u);
    EXPECT_EQ(parse_build_number(std::string("4294967296")), 0u);
    EXPECT_EQ(parse_build_number(std::nullopt), 0u);
    // This platform has no build number: the start takes the Windows 10 branch.
    EXPECT_FALSE(is_windows_11());
}

// A byte order mark selects UTF-16 if the length is even; otherwise valid UTF-8 is kept, then GBK
// is tried, and if that fails too the invalid bytes become U+FFFD. FF FE 41 has an odd length and
// ends as two replacement characters and an A.
TEST(OutputDecoding, ChoosesTheEncodingPerChunk) {
    struct Case { const char* name; std::string bytes; std::string text; };
    // Explicit lengths are needed where the bytes contain zeros, which would end a C string early.
    // The literal is split after \xBF because the letter a behind it would be read as part of the
    // hex escape.
    const Case cases[] = {
        {"UTF-8", "启动 ok\n", "启动 ok\n"},
        {"GBK", "\xD6\xD0\xCE\xC4\xC8\xD5\xD6\xBE\n", "中文日志\n"},
        {"UTF-16LE with mark", std::string("\xFF\xFE\x2D\x4E\x0A\x00", 6), "中\n"},
        {"UTF-16BE with mark", std::string("\xFE\xFF\x4E\x2D\x00\x0A", 6), "中\n"},
        {"UTF-8 mark before invalid UTF-8", "\xEF\xBB\xBF" "a\xFF", "\xEF\xBB\xBF" "a\xEF\xBF\xBD"},
        // The first byte of a split character: not UTF-8, and an unfinished GBK pair.
        {"split UTF-8 character", "ab\xE4", "ab\xEF\xBF\xBD"},
        // Two bytes of it happen to form a GBK character; the chunk is taken as GBK.
        {"UTF-8 fragment that is valid GBK", "ab\xE4\xB8", "ab\xE6\xB6\x93"},
        {"odd UTF-16 length falls back", std::string("\xFF\xFE\x41", 3), "\xEF\xBF\xBD\xEF\xBF\xBD" "A"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_output_chunk(c.bytes), c.text) << c.name;
}

TEST(OutputDecoding, StderrLevelsByKeyword) {
    struct Case { const char* line; log::Level level; };
    // Error words are looked for first, anywhere in the line and with exact case. INFO and DEBUG
    // give Info, and a line without a known word is a warning, which is where lower-case info ends
    // up.
    const Case cases[] = {
        {"ERROR: boom", log::Level::Error},
        {"CRITICAL: down", log::Level::Error},
        {"WARNING: Traceback follows", log::Level::Error},  // earlier rule wins
        {"MyException raised", log::Level::Error},          // substring test
        {"Traceback (most recent call last):", log::Level::Error},
        {"WARNING: slow", log::Level::Warn},
        {"INFO: Uvicorn running", log::Level::Info},
        {"DEBUG: detail", log::Level::Info},
        {"info: lower case", log::Level::Warn},
        {"plain", log::Level::Warn},
    };
    for (const auto& c : cases) EXPECT_EQ(stderr_line_level(c.line), c.level) << c.line;
}

TEST(LogEntryRecord, KeyOrder) {
    LogEntry e{"10:44:07", "stderr", "INFO: x\r"};
    EXPECT_EQ(dump_compact(e.to_json()), R"({"timestamp":"10:44:07","level":"stderr","message":"INFO: x\r"})");
}

TEST(StartRequest, DefaultsAndTheReaderMessages) {
    // A null pointer stands for a request that was not given. A JSON null in port counts as absent
    // in the same way, and the unknown key `other` is ignored.
    auto absent = commands::read_start_request(nullptr);
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->port, 8000);
    EXPECT_EQ(absent->app_type, "zuoyebang");

    const Json partial = Json::parse(R"({"port":null,"app_type":"xiaoyuan","other":1})");
    auto p = commands::read_start_request(&partial);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->port, 8000);
    EXPECT_EQ(p->app_type, "xiaoyuan");

    struct Case { const char* json; const char* error; };
    const Case cases[] = {
        {"5", "invalid type: integer `5`, expected struct StartServerRequest"},
        {R"("x")", "invalid type: string \"x\", expected struct StartServerRequest"},
        {"true", "invalid type: boolean `true`, expected struct StartServerRequest"},
        {R"({"port":70000})", "invalid value: integer `70000`, expected u16"},
        {R"({"port":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"app_type":5})", "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        const Json v = Json::parse(c.json);
        auto r = commands::read_start_request(&v);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error(), c.error) << c.json;
    }
}

TEST(ClassifyError, FirstMatchingRowDecides) {
    struct Case { const char* text; const char* type; const char* message; bool fixable; };
    // The rows look for substrings in a fixed order: the port text also contains network, but the
    // port row comes first. The sentence about a uv that cannot be found contains neither "not
    // found" nor 未安装, so it ends as unknown. Of the types listed, only tool_not_installed is
    // marked as fixable.
    const Case cases[] = {
        {"quorvel: command not found", "tool_not_installed", "Python 工具（quorvel）未安装", true},
        {"quorvel 未安装", "tool_not_installed", "Python 工具（quorvel）未安装", true},
        {"uv: not found", "uv_not_installed", "UV 工具未安装", false},
        {"无法找到 uv 工具，请先安装 uv", "unknown", "启动失败", false},
        {"端口 8000 已被占用 network", "port_in_use", "端口已被占用", false},
        {"request timeout", "network_error", "网络连接失败", false},
        {"网络不可达", "network_error", "网络连接失败", false},
        {"本地 Python 包不存在: /app/../py/pyproject.toml\n当前工作目录: Ok(\"/app\")", "local_package_not_found",
         "本地 Python 包不存在", false},
        {"服务器已在运行中", "unknown", "启动失败", false},
        {"Not Found", "unknown", "启动失败", false},  // case-sensitive
    };
    for (const auto& c : cases) {
        auto d = commands::classify_error(c.text);
        EXPECT_EQ(d.error_type, c.type) << c.text;
        EXPECT_EQ(d.message, c.message) << c.text;
        EXPECT_EQ(d.details, std::string(c.text)) << c.text;
        EXPECT_EQ(d.auto_fixable, c.fixable) << c.text;
    }
}

TEST(ClassifyError, SolutionsAreWrittenInOrder) {
    // The whole record is compared once as text to fix the key order; the other error types are
    // checked through their solution lists alone.
    EXPECT_EQ(dump_compact(commands::classify_error("quorvel not found").to_json()),
              R"({"error_type":"tool_not_installed","message":"Python 工具（quorvel）未安装","details":"quorvel not found",)"
              R"("solution":["点击\"自动安装\"按钮自动下载安装工具","或在设置中切换到开发模式使用本地代码"],"auto_fixable":true})");
    EXPECT_EQ(commands::classify_error("uv not found").solution,
              (std::vector<std::string>{"请点击主界面的\"安装 UV\"按钮", "UV 是 Python 包管理工具，运行服务器需要它"}));
    EXPECT_EQ(commands::classify_error("端口占用").solution,
              (std::vector<std::string>{"关闭占用端口的程序", "或在设置中更改服务器端口"}));
    EXPECT_EQ(commands::classify_error("network").solution,
              (std::vector<std::string>{"检查网络连接", "检查防火墙设置", "稍后重试"}));
    EXPECT_EQ(commands::classify_error("本地不存在").solution,
              (std::vector<std::string>{"确认 py 目录存在于项目根目录", "或在设置中切换到生产模式"}));
    EXPECT_EQ(commands::classify_error("x").solution,
              (std::vector<std::string>{"查看日志了解详细错误信息", "尝试重启应用"}));
}

}  // namespace
