// The tool lookups and status commands against real processes: the Debian adb, and small
// fake uv/adb/which scripts in a temporary folder that is the whole PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <list>

#include "memory_host.hpp"
#include "commands/table.hpp"
#include "platform/platform.hpp"
#include "runtime/child.hpp"
#include "server/install/tools.hpp"
#include "test_support.hpp"
#include "util/text.hpp"

using namespace quorvel;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

// Log targets that separate the lookups' records from the commands' own: lines() and records()
// keep the first, and the command tests ask the capture for the second.
constexpr const char* kToolsTarget = "quorvel_lib::server::process_manager";
constexpr const char* kEnvTarget = "quorvel_lib::commands::env";
constexpr const char* kRealAdb = "/usr/bin/adb";

// Renders a path the way the log messages do: in double quotes with inner quotes escaped, so a
// folder named a"b appears as "a\"b". The profile path holds quotes, so comparing against the
// plain string would fail.
std::string q(const fs::path& p) { return text::quoted(std::string_view(p.string())); }

// A script that prints `out` and `err` and exits with `code`. No single quotes in the texts.
fs::path fake_tool(const fs::path& p, const std::string& out, int code = 0, const std::string& err = "") {
    // Both texts are arguments of a '%s' format, so percent signs and backslashes come out
    // unchanged, while a single quote would end the shell string early. With code 3 and err
    // "error: broken\n", the script prints out, sends that line to stderr and exits 3. It needs
    // nothing from PATH beyond the shell's own printf.
    return test::write_script(p, "#!/bin/sh\nprintf '%s' '" + out + "'\nprintf '%s' '" + err + "' >&2\nexit " +
                                     std::to_string(code) + "\n");
}

// Fixture that gives each test its own profile, data and PATH folders. The tests place fake or
// real tools there, run a lookup to its end through the block_on helpers, then compare the
// returned status and the captured log lines with paths that the fixture builds itself.
class ToolEnv : public ::testing::Test {
protected:
    void SetUp() override {
        // Quotes, blanks and shell syntax in the profile path: a shell anywhere would trip.
        home = tmp / "home \"q\" $(touch pwned);x";
        // This folder becomes the whole PATH and starts with nothing but a link to the system's
        // which, so a uv or adb installed on the machine cannot be found by name unless a test
        // puts it here.
        bin = tmp / "bin";
        fs::create_directories(home);
        fs::create_directories(bin);
        fs::create_symlink("/usr/bin/which", bin / "which");
        env.emplace_back("HOME", home.string());
        env.emplace_back("XDG_DATA_HOME", (tmp / "data").string());
        env.emplace_back("PATH", bin.string());
        host = std::make_shared<MemoryHost>();
        // Must come after XDG_DATA_HOME is set: the host's data folder has to be the one under tmp
        // that app_data() describes, or files placed there would not be where the lookup searches.
        host->data_dir = platform::app_data_folder();
        test::log_capture()->clear();
    }

    // The expected locations are spelled out here instead of being asked from the server
    // functions, so a changed folder layout in the lookups makes the tests fail rather than follow
    // along.
    fs::path tools() const { return home / "quorvel"; }
    fs::path app_data() const { return tmp / "data" / platform::kAppIdentifier; }
    fs::path tools_uv() const { return tools() / "uv" / "uv"; }
    fs::path tools_adb() const { return tools() / "adb" / "platform-tools" / "adb"; }
    fs::path app_data_uv() const { return app_data() / "uv" / "uv"; }
    fs::path app_data_adb() const { return app_data() / "adb" / "platform-tools" / "adb"; }

    // The lookups are then expected to report bin/adb, the entry on PATH, and not the link's
    // target. Creating the link throws if bin/adb already exists, so callers that repeat this
    // remove the old entry first.
    void real_adb_on_path() { fs::create_symlink(kRealAdb, bin / "adb"); }
    // Replaces "which" by a script printing `lines` (exit 0), or failing when `lines` is empty.
    void fake_which(const std::string& lines) {
        // The entry is at first a link to the system's which; removing it makes the script a new
        // file in bin, where opening the path for writing would follow the link to /usr/bin/which.
        fs::remove(bin / "which");
        if (lines.empty()) fake_tool(bin / "which", "", 1);
        else fake_tool(bin / "which", lines);
    }

    std::vector<std::string> lines() const { return test::log_capture()->messages(kToolsTarget); }
    // Full records for tests that check the level as well as the text; lines() gives the messages
    // alone.
    std::vector<log::Record> records() const {
        std::vector<log::Record> out;
        for (auto& r : test::log_capture()->records())
            if (r.target == kToolsTarget) out.push_back(r);
        return out;
    }
    // The line that a lookup logs when it resolves the tools folder. It recurs in the expected
    // sequences because resolving the folder logs it again on each call.
    std::string tools_line() const { return "Windows 工具目录: " + q(tools()); }

    server::ToolStatus uv_status() { return rt::block_on(server::check_uv_installed()); }
    server::AdbStatus adb_status(AppHandle app) { return rt::block_on(server::check_adb_installed(std::move(app))); }
    std::optional<std::string> find_uv(AppHandle app) { return rt::block_on(server::find_uv(std::move(app))); }

    // Declared first and so destroyed last: the host and the environment entries are gone before
    // the folder they refer to.
    test::TempDir tmp;
    fs::path home, bin;
    std::list<test::ScopedEnv> env;
    std::shared_ptr<MemoryHost> host;
};

// The version the Debian adb reports, read the way the lookup reads it.
std::string real_adb_version() {
    rt::ChildSpec spec{.program = kRealAdb, .args = {"version"}};
    auto out = rt::run_blocking(spec);
    EXPECT_TRUE(out && out->status.success());
    auto v = server::parse_tool_version(out ? out->out : "");
    return v.value_or("<none>");
}

// ---------------------------------------------------------------------------------------------
// Folders

TEST_F(ToolEnv, ToolsFolderIsInTheProfileAndLoggedQuotedOnEveryCall) {
    ASSERT_EQ(server::tools_dir(), tools());
    ASSERT_EQ(server::uv_exe_path(), tools_uv());
    ASSERT_EQ(server::adb_exe_path(), tools_adb());
    // The quoted form escapes the quotes of the folder name.
    const std::string expected = "Windows 工具目录: \"" + tmp.path().string() + "/home \\\"q\\\" $(touch pwned);x/quorvel\"";
    EXPECT_THAT(lines(), ElementsAre(expected, expected, expected));
    EXPECT_FALSE(fs::exists(tools())) << "the folder is neither created nor tested";
}

TEST(ToolVersionReal, DebianAdbVersionOutputGivesItsVersion) {
    EXPECT_THAT(real_adb_version(), ::testing::MatchesRegex(R"(29\.[0-9]+\.[0-9]+.*)"));
}

// ---------------------------------------------------------------------------------------------
// uv

TEST_F(ToolEnv, UvInToolsFolderIsProbedAndItsFailuresReported) {
    // One way for the file at the uv path to behave, with the status and final record it must
    // give. The last line is compared as a prefix because the operating system's error text
    // follows it in the start-failure case.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool installed;
        std::optional<std::string> version;
        log::Level level;
        std::string last_line;  // prefix
    };
    const std::string uv = tools_uv().string();
    const Case cases[] = {
        {"answers", [](const fs::path& p) { fake_tool(p, "  uv 0.5.1 (abc 2024-11-08)\n\n"); }, true,
         "uv 0.5.1 (abc 2024-11-08)", log::Level::Info, "uv已安装: uv 0.5.1 (abc 2024-11-08) (路径: " + uv + ")"},
        {"exits 3", [](const fs::path& p) { fake_tool(p, "uv 0.5.1\n", 3, "error: broken\n"); }, false,
         std::nullopt, log::Level::Warn, "uv可执行文件存在但无法运行: error: broken\n"},
        {"a folder of that name", [](const fs::path& p) { fs::create_directories(p); }, false, std::nullopt,
         log::Level::Error, "执行uv可执行文件失败: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's file. The folder case needs this, since a directory cannot be
        // created where a script of the same name still stands.
        fs::remove_all(tools());
        c.make(tools_uv());
        test::log_capture()->clear();

        auto s = uv_status();
        EXPECT_EQ(s.is_installed, c.installed);
        EXPECT_EQ(s.version, c.version);
        // The path is reported even when the probe fails: a uv that exists but exits 3, or is a
        // folder, gives is_installed false together with its location.
        EXPECT_EQ(s.install_path, uv);
        EXPECT_EQ(s.platform, "linux");

        auto got = records();
        // Stops here on a different count, because the lines below index the records directly. The
        // "found" record comes third in all cases, even for the folder, as it depends on the path
        // existing and not on the probe.
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0].message, "检查uv安装状态");
        EXPECT_EQ(got[1].message, tools_line());
        EXPECT_EQ(got[2].message, "在固定目录找到 UV: " + q(tools_uv()));
        EXPECT_EQ(got[3].level, c.level);
        EXPECT_THAT(got[3].message, StartsWith(test::as_record(c.last_line)));
        if (c.level == log::Level::Error) {
            EXPECT_GT(got[3].message.size(), c.last_line.size()) << "the system's error text follows";
        }
    }
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(ToolEnv, UvOnlyInAppDataIsFoundOnlyWithAHandle) {
    fake_tool(app_data_uv(), "uv 0.5.1\n");

    // The status takes no handle, so the copy in the app data folder is out of its reach and it
    // ends at the PATH check. The find_uv calls below differ in nothing but the handle, which
    // decides between no result and that copy.
    auto s = uv_status();
    EXPECT_FALSE(s.is_installed);
    EXPECT_EQ(s.install_path, std::nullopt);
    EXPECT_THAT(lines(), ElementsAre("检查uv安装状态", tools_line(), "应用数据目录中未找到UV，检查系统PATH...",
                                     "系统PATH中未找到uv命令"));

    EXPECT_EQ(find_uv(nullptr), std::nullopt);
    test::log_capture()->clear();
    EXPECT_EQ(find_uv(host), app_data_uv().string());
    EXPECT_THAT(lines(), ElementsAre(tools_line(), "在应用数据目录找到 UV: " + q(app_data_uv())));
}

TEST_F(ToolEnv, ToolsFolderUvComesBeforeAppDataAndPath) {
    // All three places hold a uv that works, so the returned path shows which one is preferred.
    fake_tool(tools_uv(), "uv 1\n");
    fake_tool(app_data_uv(), "uv 2\n");
    fake_tool(bin / "uv", "uv 3\n");
    EXPECT_EQ(find_uv(host), tools_uv().string());
}

TEST_F(ToolEnv, FindUvOnPathTakesTheFirstWhereLine) {
    fake_tool(bin / "uv", "uv 0.5.1\n");
    // The output mixes both line endings and names two copies. The result must be the first line
    // without its carriage return: bin/uv, neither "bin/uv\r" nor /opt/other/uv.
    fake_which(bin.string() + "/uv\r\n/opt/other/uv\n");
    EXPECT_EQ(find_uv(host), (bin / "uv").string());

    // The status then probes that path itself.
    auto s = uv_status();
    EXPECT_TRUE(s.is_installed);
    EXPECT_EQ(s.install_path, (bin / "uv").string());
    EXPECT_EQ(s.version, "uv 0.5.1");
}

TEST_F(ToolEnv, FindUvNeedsARunningUvAndAWhereLine) {
    struct Case { const char* name; int uv_code; std::string which; };
    // Each case breaks one of the two conditions and keeps the other: first which names a path but
    // uv exits 1, then uv answers but which exits 1. Either failure alone leaves find_uv without a
    // result.
    const Case cases[] = {
        {"uv fails", 1, bin.string() + "/uv\n"},
        {"where fails", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_tool(bin / "uv", "uv 0.5.1\n", c.uv_code);
        fake_which(c.which);
        EXPECT_EQ(find_uv(host), std::nullopt);
    }
}

TEST_F(ToolEnv, UvStatusFallsBackToItsOwnPathCheck) {
    // "which" answers differently on its first and later runs, as if uv appeared in between.
    auto counting_which = [&](const std::string& later) {
        fs::remove(bin / "which");
        // The script counts its runs in a file beside itself, named after it with .n added. On the
        // first run there is no file, so n is 0, 1 is stored and it exits 1; on the second it
        // reads 1, stores 2 and prints the answer. The first lookup therefore fails on its which
        // call, and the status's own check gets the lines.
        test::write_script(bin / "which", "#!/bin/sh\nn=0\n[ -f \"$0.n\" ] && read n < \"$0.n\"\necho $((n+1)) > \"$0.n\"\n"
                                          "[ \"$n\" = 0 ] && exit 1\nprintf '%s' '" + later + "'\n");
    };
    struct Case {
        const char* name;
        std::optional<int> uv_code;  // none: no uv at all
        std::function<void()> which;
        bool installed;
        std::optional<std::string> path;
        std::string last_line;
    };
    const std::string two = "/opt/a/uv\n/opt/b/uv\n";
    // A uv that cannot be started and one that exits 2 end in different log lines. Once uv
    // answers, a missing path no longer matters: the status is installed and the path is logged as
    // unknown. Unlike find_uv, this check keeps the whole which output less its final newline, so
    // two lines stay two lines in install_path.
    const Case cases[] = {
        {"no uv", std::nullopt, [&] {}, false, std::nullopt, "系统PATH中未找到uv命令"},
        {"uv fails", 2, [&] {}, false, std::nullopt, "uv未安装或无法运行"},
        {"where never answers", 0, [&] { fake_which(""); }, true, std::nullopt, "系统PATH中找到uv: uv 0.5.1 (路径: 未知)"},
        {"where answers later, every line kept", 0, [&] { counting_which(two); }, true, "/opt/a/uv\n/opt/b/uv",
         "系统PATH中找到uv: uv 0.5.1 (路径: /opt/a/uv\n/opt/b/uv)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(bin / "uv");
        fs::remove(bin / "which");
        // Without this a later counting script would find the old count and answer on its first
        // run. The link below is created anew for the cases that leave which alone, and creating
        // it would throw if the old entry were still there.
        fs::remove(bin / "which.n");
        fs::create_symlink("/usr/bin/which", bin / "which");
        if (c.uv_code) fake_tool(bin / "uv", "uv 0.5.1\n", *c.uv_code);
        c.which();
        test::log_capture()->clear();

        auto s = uv_status();
        EXPECT_EQ(s.is_installed, c.installed);
        EXPECT_EQ(s.version, c.installed ? std::optional<std::string>("uv 0.5.1") : std::nullopt);
        EXPECT_EQ(s.install_path, c.path);
        EXPECT_THAT(lines(), ElementsAre("检查uv安装状态", tools_line(), "应用数据目录中未找到UV，检查系统PATH...",
                                         test::as_record(c.last_line)));
    }
}

// ---------------------------------------------------------------------------------------------
// adb

TEST_F(ToolEnv, AdbFromPathIsInPathWithTheFirstWhereLine) {
    real_adb_on_path();
    const std::string version = real_adb_version();
    struct Case { const char* name; std::function<void()> which; };
    // The system's which prints bin/adb alone, as bin is all of PATH; the fake one adds a second
    // line that has to be ignored. Both cases therefore share one expected status.
    const Case cases[] = {
        {"system which", [] {}},
        {"two lines", [&] { fake_which(bin.string() + "/adb\n/usr/bin/adb\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.which();
        test::log_capture()->clear();
        auto s = adb_status(host);
        // Comparing the whole serialized status also catches a field that was added, dropped or
        // renamed.
        EXPECT_EQ(dump_compact(s.to_json()),
                  dump_compact(Json{{"is_installed", true}, {"version", version}, {"install_path", (bin / "adb").string()},
                                    {"platform", "linux"}, {"in_path", true}}));
        auto got = lines();
        // Guards the unsigned size() - 2 below, which would wrap around on a shorter list. The
        // earlier lines, about the empty tools folder, are left to other tests.
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[got.size() - 2], "在系统 PATH 中找到 ADB: " + version);
        EXPECT_EQ(got.back(), "系统 PATH 中的路径: " + (bin / "adb").string());
    }
}

TEST_F(ToolEnv, ToolsFolderAdbThatAnswersIsTakenFirst) {
    real_adb_on_path();
    // The output contains two versions. The one wanted stands on the line that starts with
    // "Version", so the result is 35.0.2-12147458 and not the 1.0.41 of the first line. The real
    // adb on PATH would be a valid answer too, which makes in_path false meaningful.
    fake_tool(tools_adb(), "Android Debug Bridge version 1.0.41\nVersion 35.0.2-12147458\n");
    auto s = adb_status(host);
    EXPECT_TRUE(s.is_installed);
    EXPECT_EQ(s.version, "35.0.2-12147458");
    EXPECT_EQ(s.install_path, tools_adb().string());
    EXPECT_FALSE(s.in_path);
    EXPECT_THAT(lines(), ElementsAre("检查 ADB 安装状态", "Windows 平台：开始检查固定目录中的 ADB...", tools_line(),
                                     "ADB 固定目录预期路径: " + q(tools_adb()), "ADB 文件是否存在: true",
                                     "ADB 文件存在，开始检查版本...", "在固定目录找到 ADB: 35.0.2-12147458",
                                     "完整路径: " + q(tools_adb())));
}

TEST_F(ToolEnv, ToolsFolderAdbWithFailingProbeFallsThroughToPath) {
    real_adb_on_path();
    const std::string version = real_adb_version();
    struct Case { const char* name; std::string out; int code; };
    // The first script prints a good version but exits 1; the second exits 0 but prints no version
    // line. Neither half is enough, and both end in the same log line before the search moves on
    // to PATH.
    const Case cases[] = {
        {"exits 1", "Version 35.0.2\n", 1},
        {"no version line", "Android Debug Bridge\nInstalled as x\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_tool(tools_adb(), c.out, c.code);
        test::log_capture()->clear();
        auto s = adb_status(host);
        EXPECT_TRUE(s.is_installed);
        EXPECT_TRUE(s.in_path);
        EXPECT_EQ(s.version, version);
        EXPECT_EQ(s.install_path, (bin / "adb").string());
        EXPECT_THAT(lines(), ElementsAre("检查 ADB 安装状态", "Windows 平台：开始检查固定目录中的 ADB...", tools_line(),
                                         "ADB 固定目录预期路径: " + q(tools_adb()), "ADB 文件是否存在: true",
                                         "ADB 文件存在，开始检查版本...", "ADB 文件存在但无法获取版本信息",
                                         "开始检查系统 PATH 中的 ADB...", "在系统 PATH 中找到 ADB: " + version,
                                         "系统 PATH 中的路径: " + (bin / "adb").string()));
    }
}

TEST_F(ToolEnv, AnAdbThatHangsIsCutOffAtItsLimitWithWhatItStarted) {
    // It starts a child that holds its pipes, then never ends.
    const fs::path child_pid = tmp / "child.pid";
    // The sleep runs in the background and inherits the script's output pipes, so ending the
    // script alone would leave them open for up to 600 s. Its process id goes to a file for the
    // check below, and wait keeps the script itself running. The sleep is named by full path
    // because PATH holds no such tool.
    const std::string hang = "#!/bin/sh\n/bin/sleep 600 &\necho $! > '" + child_pid.string() + "'\nwait\n";
    struct Case {
        const char* where;
        std::function<void()> setup;
        std::string program;  // as the record names it
        bool in_path;         // found on PATH after all
    };
    // The tools folder copy is started by its full path and the PATH copy by its bare name, hence
    // the two forms in the record. After the first timeout the search goes on and finds the real
    // adb. The second case removes the hanging tools copy, and also the link to the real adb so
    // that the script is not written through it.
    const Case cases[] = {
        {"tools folder", [&] { test::write_script(tools_adb(), hang); real_adb_on_path(); }, tools_adb().string(), true},
        {"PATH", [&] { fs::remove_all(tools()); fs::remove(bin / "adb"); test::write_script(bin / "adb", hang); }, "adb",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        c.setup();
        // Makes sure the id read later was written by this case's run and is not left over from
        // the one before.
        fs::remove(child_pid);
        test::log_capture()->clear();
        // No handle, so the app data step is skipped and cannot supply an adb that would change
        // the expected outcome.
        const auto s = adb_status(nullptr);
        EXPECT_EQ(s.is_installed, c.in_path);
        EXPECT_EQ(s.in_path, c.in_path);
        bool warned = false;
        for (const auto& r : records()) {
            warned |= r.level == log::Level::Warn &&
                      r.message == "ADB 版本检查超时: " + c.program + " version 在 5s 内未结束，已终止";
        }
        EXPECT_TRUE(warned) << ::testing::PrintToString(lines());
        const pid_t pid = std::stoi(test::read_file(child_pid));
        // Polls for up to 2 s, 200 times 10 ms, since a killed process can remain visible for a
        // moment until it has been reaped.
        for (int i = 0; i < 200 && test::process_alive(pid); ++i) ::usleep(10000);
        EXPECT_FALSE(test::process_alive(pid)) << "the child it started goes with it";
    }
}

TEST_F(ToolEnv, PathAdbNeedsAVersionAndAWhereLineElseAppDataIsSearched) {
    fake_tool(app_data_adb(), "Version 33.0.1\n");
    struct Case { const char* name; std::function<void()> setup; };
    // Each setup spoils one condition of the PATH step: no line starting with "Version", that line
    // without a second word, no path from which, or a failing exit code. The app data copy reports
    // 33.0.1, a version that none of the PATH copies gives, so the result shows where it came
    // from.
    const Case cases[] = {
        {"no Version line", [&] { fake_tool(bin / "adb", "Android Debug Bridge version 1.0.41\n"); }},
        {"one-word Version line", [&] { fake_tool(bin / "adb", "Version\n"); }},
        {"where fails", [&] { real_adb_on_path(); fake_which(""); }},
        {"adb exits 1", [&] { fake_tool(bin / "adb", "Version 34.0.0\n", 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Besides resetting the case, this keeps fake_tool from writing through the link to the
        // real adb that the "where fails" case leaves behind.
        fs::remove(bin / "adb");
        fs::remove(bin / "which");
        fs::create_symlink("/usr/bin/which", bin / "which");
        c.setup();
        test::log_capture()->clear();
        auto s = adb_status(host);
        EXPECT_TRUE(s.is_installed);
        EXPECT_FALSE(s.in_path);
        EXPECT_EQ(s.version, "33.0.1");
        EXPECT_EQ(s.install_path, app_data_adb().string());
        auto got = lines();
        // The iterator arithmetic below needs at least seven entries. The last seven cover the end
        // of the PATH step and the whole app data step.
        ASSERT_GE(got.size(), 7u);
        EXPECT_THAT(std::vector<std::string>(got.end() - 7, got.end()),
                    ElementsAre("系统 PATH 中未找到 ADB", "开始检查应用数据目录中的 ADB...", "应用数据目录: " + q(app_data()),
                                "应用数据目录中的 ADB 预期路径: " + q(app_data_adb()),
                                "应用数据目录中的 ADB 文件是否存在: true",
                                "应用数据目录中的 ADB 文件存在，开始检查版本...", "在应用数据目录找到 ADB: 33.0.1"));
    }
}

TEST_F(ToolEnv, AdbNowhereLogsEveryPlaceTriedWithFolderListings) {
    // Half-installed leftovers in both places: listed, not used.
    test::write_file(tools() / "adb" / "platform-tools" / "fastboot", "");
    // The two places are listed at different depths: for the tools folder the content of
    // platform-tools, for the app data folder the content of adb one level above it. The entries
    // are expected in name order, which a directory iterator alone does not promise.
    fs::create_directories(tools() / "adb" / "platform-tools" / "lib64");
    fs::create_directories(app_data() / "adb" / "platform-tools");
    test::write_file(app_data() / "adb" / "readme.txt", "");

    auto path = rt::block_on(server::get_adb_path(host));
    EXPECT_EQ(path, std::nullopt);
    const fs::path pt = tools() / "adb" / "platform-tools";
    EXPECT_THAT(lines(),
                ElementsAre("检查 ADB 安装状态", "Windows 平台：开始检查固定目录中的 ADB...", tools_line(),
                            "ADB 固定目录预期路径: " + q(tools_adb()), "ADB 文件是否存在: false", "ADB 文件不存在",
                            "检查父目录: " + q(pt), "父目录是否存在: true", "父目录内容:", "   - " + q(pt / "fastboot"),
                            "   - " + q(pt / "lib64"), "开始检查系统 PATH 中的 ADB...", "系统 PATH 中未找到 ADB",
                            "开始检查应用数据目录中的 ADB...", "应用数据目录: " + q(app_data()),
                            "应用数据目录中的 ADB 预期路径: " + q(app_data_adb()),
                            "应用数据目录中的 ADB 文件是否存在: false", "应用数据目录中的 ADB 文件不存在",
                            "应用数据目录中的 adb 目录内容:", "   - " + q(app_data() / "adb" / "platform-tools"),
                            "   - " + q(app_data() / "adb" / "readme.txt"), "在所有位置都未找到 ADB，ADB 未安装",
                            "建议：请点击安装 ADB 按钮进行安装"));
}

TEST_F(ToolEnv, AppDataStepWithoutHandleOrFolderIsSkipped) {
    // A working adb lies in the app data folder, so "not installed" below means that the step was
    // skipped and not that nothing was there.
    fake_tool(app_data_adb(), "Version 33.0.1\n");
    struct Case { const char* name; AppHandle app; std::string line; };
    auto no_folder = std::make_shared<MemoryHost>();  // its data folder cannot be resolved
    // Both cases give the same empty status and differ in one log line, the reason for skipping
    // the step.
    const Case cases[] = {
        {"no handle", nullptr, "没有提供 AppHandle，跳过应用数据目录检查"},
        {"unresolvable folder", no_folder, "无法获取应用数据目录"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::log_capture()->clear();
        auto s = adb_status(c.app);
        EXPECT_FALSE(s.is_installed);
        EXPECT_EQ(s.version, std::nullopt);
        EXPECT_EQ(s.install_path, std::nullopt);
        auto got = lines();
        ASSERT_GE(got.size(), 4u);
        EXPECT_THAT(std::vector<std::string>(got.end() - 4, got.end()),
                    ElementsAre("开始检查应用数据目录中的 ADB...", c.line, "在所有位置都未找到 ADB，ADB 未安装",
                                "建议：请点击安装 ADB 按钮进行安装"));
    }
}

// ---------------------------------------------------------------------------------------------
// Without a profile folder. The passwd entry is the fallback for HOME, so the lookups run in a
// child process under a user id that has no entry.

// Runs `body` in a forked child under a user id without a passwd entry, with HOME unset.
std::string run_without_profile(const std::function<std::string()>& body) {
    // The marker is not valid JSON, so a caller that parses the result fails and prints it.
    const auto uid = test::other_user();
    if (!uid) return "<setup failed>";
    // HOME is removed in the child alone, and the environment of the test process stays as it was.
    // What the body learns comes back as its returned string, since its memory is not shared with
    // the parent.
    return test::run_as(*uid, [&body] {
        ::unsetenv("HOME");
        return body();
    });
}

TEST_F(ToolEnv, NoProfileFolderSkipsTheToolsFolderAndGoesOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take a user id without a passwd entry";
    // The test tree must be reachable for the other user.
    fs::permissions(tmp.path(), fs::perms::all);
    real_adb_on_path();
    fake_tool(bin / "uv", "uv 0.5.1\n");
    const std::string version = real_adb_version();

    // The child gathers its results in one JSON text and the parent checks them, because an
    // expectation failing in the child would be recorded in the child's copy of the test state.
    // The captured log lines travel the same way.
    auto out = run_without_profile([this] {
        Json j;
        j["home"] = server::home_folder().has_value();
        auto t = server::tools_dir();
        j["tools_dir"] = t ? t->string() : t.error();
        auto uv = server::uv_exe_path();
        j["uv_exe_path"] = uv ? uv->string() : uv.error();
        j["find_uv"] = opt_json(rt::block_on(server::find_uv(host)));
        j["adb"] = rt::block_on(server::check_adb_installed(host)).to_json();
        // With no installed locations given and no tools folder, there is no place left to look:
        // the check logs its opening line and "not found" without a probe line.
        j["sharex"] = server::check_sharex_installed({}).to_json();
        j["lines"] = test::log_capture()->messages(kToolsTarget);
        return j.dump();
    });
    // Parsing with exceptions off gives a discarded value for bad input, so the assertion can show
    // the child's raw output.
    Json j = Json::parse(out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << out;
    EXPECT_EQ(j["home"], false);
    EXPECT_EQ(j["tools_dir"], "无法获取用户家目录");
    EXPECT_EQ(j["uv_exe_path"], "无法获取用户家目录");
    EXPECT_EQ(j["find_uv"], (bin / "uv").string());
    EXPECT_EQ(j["adb"]["in_path"], true);
    EXPECT_EQ(j["adb"]["version"], version);
    EXPECT_EQ(j["sharex"]["is_installed"], false);
    // The list begins with the adb check: without a home folder the earlier tools_dir, uv_exe_path
    // and find_uv calls add no line of their own.
    EXPECT_THAT(j["lines"].get<std::vector<std::string>>(),
                ElementsAre("检查 ADB 安装状态", "Windows 平台：开始检查固定目录中的 ADB...", "无法获取 ADB 固定目录路径",
                            "开始检查系统 PATH 中的 ADB...", "在系统 PATH 中找到 ADB: " + version,
                            "系统 PATH 中的路径: " + (bin / "adb").string(), "检查 ShareX 安装状态", "未找到 ShareX"));
}

// ---------------------------------------------------------------------------------------------
// ShareX

TEST_F(ToolEnv, ShareXPortableCopyComesBeforeInstalledLocations) {
    const fs::path portable = tools() / "sharex" / "ShareX";
    const fs::path first = tmp / "Program Files" / "ShareX" / "ShareX";
    const fs::path second = tmp / "Program Files (x86)" / "ShareX" / "ShareX";
    struct Case {
        const char* name;
        std::vector<fs::path> present;
        std::optional<fs::path> found;
        std::optional<std::string> version;
        std::vector<std::string> tail;  // after the opening lines
    };
    const std::string probe = "ShareX 预期路径: " + q(portable);
    // The portable copy wins over an installed one, and among installed ones the order of the list
    // passed in decides: with both present, first is returned. The version is not read from the
    // program but is a fixed text for the kind of copy found.
    const Case cases[] = {
        {"portable and installed", {portable, first}, portable, "便携版",
         {probe, "ShareX 文件是否存在: true", "ShareX 文件存在"}},
        {"only the second installed", {second}, second, "系统安装版",
         {probe, "ShareX 文件是否存在: false", "在系统目录找到 ShareX: " + second.string()}},
        {"both installed", {first, second}, first, "系统安装版",
         {probe, "ShareX 文件是否存在: false", "在系统目录找到 ShareX: " + first.string()}},
        {"nowhere", {}, std::nullopt, std::nullopt, {probe, "ShareX 文件是否存在: false", "未找到 ShareX"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one temporary folder, so a file left by an earlier case would be found
        // by a later one, "nowhere" above all.
        fs::remove_all(tools());
        fs::remove_all(tmp / "Program Files");
        fs::remove_all(tmp / "Program Files (x86)");
        for (const auto& p : c.present) test::write_file(p, "");  // presence is enough
        test::log_capture()->clear();

        auto s = server::check_sharex_installed({first, second});
        EXPECT_EQ(s.is_installed, c.found.has_value());
        EXPECT_EQ(s.version, c.version);
        EXPECT_EQ(s.install_path, c.found ? std::optional<std::string>(c.found->string()) : std::nullopt);
        EXPECT_EQ(s.platform, "linux");
        std::vector<std::string> expected = {"检查 ShareX 安装状态", tools_line()};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        // Compares the complete list, so an extra line, such as a search of the installed
        // locations after the portable copy was found, fails as well.
        EXPECT_EQ(lines(), expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Commands

class EnvCommands : public ToolEnv {
protected:
    // Runs a command by name with the fixture's host as its app handle and returns the answer's
    // raw body. A refused command is recorded as a failure that shows the body, but the test goes
    // on.
    std::string call(const std::string& name) {
        commands::CallContext ctx;
        ctx.app = host;
        auto answer = rt::block_on(commands::call_command(name, Json::object(), ctx));
        EXPECT_TRUE(answer.ok) << answer.body;
        return answer.body;
    }
};

TEST_F(EnvCommands, NothingInstalledAnswersSuccessWithEmptyStatus) {
    struct Case { const char* command; const char* body; const char* line; };
    // The bodies are compared character for character, which fixes the order of the fields and the
    // use of null for a missing version or path. Finding nothing is still a successful answer;
    // in_path appears for adb alone.
    const Case cases[] = {
        {"check_uv_status",
         R"({"success":true,"data":{"is_installed":false,"version":null,"install_path":null,"platform":"linux"},"message":"uv状态检查完成","error":null})",
         "检查uv状态"},
        {"check_adb_status",
         R"({"success":true,"data":{"is_installed":false,"version":null,"install_path":null,"platform":"linux","in_path":false},"message":"ADB 状态检查完成","error":null})",
         "检查 ADB 状态"},
        {"check_sharex_status",
         R"({"success":true,"data":{"is_installed":false,"version":null,"install_path":null,"platform":"linux"},"message":"ShareX 状态检查完成","error":null})",
         "检查 ShareX 状态"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        test::log_capture()->clear();
        EXPECT_EQ(call(c.command), c.body);
        // Filtering by target leaves the command's own line alone in the list, although the lookup
        // it starts logs lines under the other target.
        EXPECT_THAT(test::log_capture()->messages(kEnvTarget), ElementsAre(c.line));
        // The command's line comes before the lookup's.
        auto all = test::log_capture()->messages();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.front(), c.line);
    }
}

TEST_F(EnvCommands, StatusCommandsReportWhatTheLookupsFind) {
    fake_tool(app_data_uv(), "uv 0.5.1\n");           // not searched by the uv status
    fake_tool(app_data_adb(), "Version 33.0.1\n");    // searched: the command passes its handle
    test::write_file(tools() / "sharex" / "ShareX", "");

    // Still not installed, although a working uv lies in the app data folder: the command answers
    // as the status lookup does, without searching there.
    EXPECT_EQ(call("check_uv_status"),
              R"({"success":true,"data":{"is_installed":false,"version":null,"install_path":null,"platform":"linux"},"message":"uv状态检查完成","error":null})");
    EXPECT_EQ(call("check_adb_status"),
              dump_compact(Json{{"success", true},
                                {"data", {{"is_installed", true}, {"version", "33.0.1"},
                                          {"install_path", app_data_adb().string()}, {"platform", "linux"},
                                          {"in_path", false}}},
                                {"message", "ADB 状态检查完成"},
                                {"error", nullptr}}));
    // The file is empty, and its presence in the tools folder is enough to report the portable
    // copy.
    EXPECT_EQ(call("check_sharex_status"),
              dump_compact(Json{{"success", true},
                                {"data", {{"is_installed", true}, {"version", "便携版"},
                                          {"install_path", (tools() / "sharex" / "ShareX").string()},
                                          {"platform", "linux"}}},
                                {"message", "ShareX 状态检查完成"},
                                {"error", nullptr}}));
}

}  // namespace
