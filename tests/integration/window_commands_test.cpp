// The window commands through the command table: version, About, the log file viewer, quit.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <thread>

#include "commands/table.hpp"
#include "commands/window.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "server/process_manager.hpp"
#include "memory_host.hpp"
#include "test_support.hpp"

using namespace quorvel;
using namespace quorvel::commands;
using namespace std::chrono_literals;

namespace {

// Each Call has a fresh host and state, so events, the exit code and the injected failure don't
// carry over from one test to the next. Invoking it blocks until the command has answered, so the
// host can be inspected right afterwards.
struct Call {
    std::shared_ptr<MemoryHost> host = std::make_shared<MemoryHost>();
    std::shared_ptr<ManagedState> state = std::make_shared<ManagedState>();

    Answer operator()(const std::string& name, Json args = Json::object()) {
        return rt::block_on(call_command(name, std::move(args), CallContext{host, state, "main"}));
    }
};

// Log records outlive a single call, so a test notes the record count first and passes it as
// `from`: with 5 records already there, reading starts at index 5. Filtering by target drops what
// other modules logged meanwhile, which lets callers compare the whole list, order included.
std::vector<std::string> records_since(std::size_t from, std::string_view target) {
    std::vector<std::string> out;
    auto all = test::log_capture()->records();
    for (std::size_t i = from; i < all.size(); ++i) {
        if (all[i].target == target) out.push_back(all[i].message);
    }
    return out;
}

constexpr const char* kTarget = "quorvel_lib::commands::window";

}  // namespace

TEST(GetVersionInfo, AnswersTheBareRecordInKeyOrder) {
    Call call;
    auto a = call("get_version_info");
    ASSERT_TRUE(a.ok);
    // regex_match has to cover the whole body, so an extra key, a space or a swapped order fails.
    // The build time is checked by shape only, since its value differs between builds.
    EXPECT_TRUE(std::regex_match(a.body, std::regex(R"(\{"version":"0\.1\.0","build_time":"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}"\})")))
        << a.body;
}

TEST(ShowAbout, SendsTheEventOrRejectsWithTheEmittersText) {
    Call call;
    auto from = test::log_capture()->records().size();
    auto a = call("show_about");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.body, "null");
    // An ASSERT, because the next check indexes the first event and must not run on an empty list.
    ASSERT_EQ(call.host->event_names(), (std::vector<std::string>{"show_about"}));
    EXPECT_TRUE(call.host->events()[0].payload.is_null());
    EXPECT_EQ(records_since(from, kTarget), (std::vector<std::string>{"显示关于对话框"}));

    // The same host is used again, now refusing the event; the rejection must carry the emitter's
    // own text, unwrapped.
    call.host->fail_emit = true;
    auto b = call("show_about");
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.body, "event emit failed");
}

// Members are initialised in declaration order, so both folders must stay above the environment
// entries that take their paths. The log path is only computed here; a test that needs the file
// writes it itself.
class OpenLogFile : public ::testing::Test {
protected:
    test::TempDir home;
    test::TempDir bin;
    test::ScopedEnv home_env{"HOME", home.path().string()};
    // PATH holds nothing but the temporary folder, so an xdg-open installed on the machine can't
    // be picked up; a test decides whether one exists and what it does.
    test::ScopedEnv path_env{"PATH", bin.path().string()};
    std::filesystem::path log = home.path() / "quorvel" / "logs" / "quorvel.log";
};

TEST_F(OpenLogFile, AMissingLogIsRejectedAfterThePathRecord) {
    Call call;
    auto from = test::log_capture()->records().size();
    auto a = call("open_log_file");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, "日志文件不存在");
    EXPECT_EQ(records_since(from, kTarget), (std::vector<std::string>{"打开日志文件", "日志文件路径: " + log.string()}));
}

// The opener is waited for: its exit status tells whether a program took the file.
TEST_F(OpenLogFile, TheOpenersExitStatusDecides) {
    struct Case { const char* name; std::string script_tail; bool ok; std::string rejection; };
    const std::vector<Case> cases = {
        {"handed over", "exit 0\n", true, ""},
        {"no program for the file", "exit 3\n", false, "打开日志文件失败: 没有可以打开此类文件的程序（xdg-open 退出码 3）"},
        {"an unknown code", "exit 9\n", false, "打开日志文件失败: xdg-open 退出码 9"},
        {"ended by a signal", "kill -9 $$\n", false, "打开日志文件失败: xdg-open 被信号 9 结束"},
    };
    test::write_file(log, "x\n");
    auto args_file = bin.path() / "args";
    for (const auto& c : cases) {
        // Without this, arguments left by the previous case could pass for this one's.
        std::filesystem::remove(args_file);
        // Each argument goes on a line of its own, so reading back exactly the log path and one
        // newline shows that a single argument was passed. In the signal case the shell kills
        // itself, so there is a signal to report and no exit code.
        test::write_script(bin.path() / "xdg-open",
                           "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file.string() + "'\n" + c.script_tail);
        Call call;
        auto a = call("open_log_file");
        EXPECT_EQ(a.ok, c.ok) << c.name;
        EXPECT_EQ(a.body, c.ok ? "null" : c.rejection) << c.name;
        EXPECT_EQ(test::read_file(args_file), log.string() + "\n") << c.name;
    }
}

TEST_F(OpenLogFile, AViewerStillRunningAtTheLimitCountsAsOpenedAndIsLeftRunning) {
    test::write_file(log, "x\n");
    // The viewer lingers until told to go (or its folder is gone, or 30 s pass, so that it never
    // outlives the test for long), then leaves a mark.
    auto release = bin.path() / "release";
    auto gone = bin.path() / "gone";
    // The script inherits the one-folder PATH, so it sets a usual one before calling sleep and
    // touch. 600 rounds of 0.05 s make up the 30 s.
    test::write_script(bin.path() / "xdg-open",
                       "#!/bin/sh\nPATH=/usr/bin:/bin\nn=0\nwhile [ ! -e '" + release.string() + "' ] && [ -d '" +
                           bin.path().string() + "' ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done\ntouch '" +
                           gone.string() + "'\n");
    auto host = std::make_shared<MemoryHost>();
    // Called directly, not through the table, so that the test can pass a short limit of its own.
    auto opened = rt::block_on(open_log_file(host, 300ms));
    EXPECT_TRUE(opened) << opened.error();
    // No mark yet means the answer came while the viewer was still running.
    EXPECT_FALSE(std::filesystem::exists(gone));
    test::write_file(release, "");
    // Released, it ends on its own: it was neither killed nor left a zombie holding it.
    bool ended = false;
    // Polls for up to about 4 s (400 × 10 ms), ample for a script that looks for the release file
    // every 0.05 s.
    for (int i = 0; i < 400 && !ended; ++i) {
        ended = std::filesystem::exists(gone);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ended);
}

// The answer names the program that is missing or would not run, so that the system's text is not
// read as saying the log file is missing.
TEST_F(OpenLogFile, AViewerThatCannotStartIsRejectedNamingIt) {
    // An empty `opener` means no xdg-open is written at all. The other case writes one whose
    // interpreter doesn't exist, so starting it fails with error 2 although the script itself is
    // there.
    struct Case { const char* name; std::optional<std::string> opener; std::string rejection; };
    const std::vector<Case> cases = {
        {"no opener on PATH", std::nullopt, "打开日志文件失败: 找不到程序 xdg-open"},
        {"an opener that cannot run", "#!/nonexistent/interpreter\n",
         "打开日志文件失败: 无法启动 xdg-open: No such file or directory (os error 2)"},
    };
    test::write_file(log, "x\n");
    for (const auto& c : cases) {
        std::filesystem::remove(bin.path() / "xdg-open");
        if (c.opener) test::write_script(bin.path() / "xdg-open", *c.opener);
        Call call;
        auto a = call("open_log_file");
        EXPECT_FALSE(a.ok) << c.name;
        EXPECT_EQ(a.body, c.rejection) << c.name;
    }
}

TEST(QuitApp, WarnsThatNoServerRunsAndExitsWithZero) {
    Call call;
    // A manager that has started no server: stopping it gives only a warning, which must not keep
    // the app from exiting.
    call.state->process_manager = std::make_shared<rt::Mutex<server::ProcessManager>>();
    auto from = test::log_capture()->records().size();
    auto a = call("quit_app");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.body, "null");
    ASSERT_TRUE(call.host->exit_code());
    EXPECT_EQ(*call.host->exit_code(), 0);
    EXPECT_EQ(records_since(from, kTarget), (std::vector<std::string>{"退出应用", "停止服务器时出现警告: 服务器未运行"}));
}

TEST(QuitApp, WithoutAManagedServerOnlyExits) {
    // The process manager stays unset here, so there is nothing to stop and no warning may appear
    // in the log.
    Call call;
    auto from = test::log_capture()->records().size();
    EXPECT_TRUE(call("quit_app").ok);
    EXPECT_EQ(call.host->exit_code(), 0);
    EXPECT_EQ(records_since(from, kTarget), (std::vector<std::string>{"退出应用"}));
}
