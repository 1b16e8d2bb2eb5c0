// The two capture commands driven through the command table, with a stand-in capture tool
// (a script at the portable tool's place) and a stand-in search service on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "memory_host.hpp"
#include "commands/screenshot.hpp"
#include "commands/table.hpp"
#include "platform/platform.hpp"
#include "platform/unique_fd.hpp"
#include "runtime/runtime.hpp"
#include "util/temp_folder.hpp"
#include "loopback_http.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace quorvel;
using namespace std::chrono_literals;
using commands::Answer;

namespace {

constexpr const char* kTarget = "quorvel_lib::commands::screenshot";

// Bytes that stand for a picture; their base64 form uses "+", "/" and padding.
const std::string kShot = std::string("\x89PNG\r\n\x1a\n\x00\xfb\xff\xbfquorvel\x00", 20);
constexpr const char* kShotBase64 = "iVBORw0KGgoA+/+/cXVvcnZlbAA=";

std::vector<fs::path> files_in(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    return out;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

class CaptureCommands : public ::testing::Test {
protected:
    void SetUp() override {
        test::log_capture()->clear();
        shot_ = home_ / "shot-source.png";
        test::write_file(shot_, kShot);
        args_log_ = home_ / "sharex-args.txt";
    }

    fs::path portable() const { return home_ / "quorvel/sharex/ShareX"; }
    fs::path month() const { return home_ / "quorvel/sharex/Screenshots" / test::month_name(); }
    // The user's private temporary folder, which holds the capture copy.
    fs::path temp() const { return platform::private_temp_path(); }

    void install_standin() {
        fs::create_directories(portable().parent_path());
        fs::copy_file(fs::path(QUORVEL_TEST_FAKES) / "sharex_standin.sh", portable());
        fs::permissions(portable(), fs::perms::owner_all);
    }

    Answer call(const std::string& name, Json args = Json::object()) {
        commands::CallContext ctx;
        ctx.app = host_;
        ctx.state = std::make_shared<ManagedState>();
        return rt::block_on(commands::call_command(name, std::move(args), ctx));
    }

    std::vector<std::string> messages() const { return test::log_capture()->messages(kTarget); }
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto& r : test::log_capture()->records())
            if (r.level == log::Level::Error) out.push_back(r.message);
        return out;
    }
    bool logged(const std::string& m) const {
        for (const auto& x : messages())
            if (x == m) return true;
        return false;
    }
    bool standin_ran() const { return fs::exists(args_log_); }

    test::TempDir home_, tmp_;
    test::ScopedEnv env_home_{"HOME", home_.path().string()};
    test::ScopedEnv env_tmp_{"TMPDIR", tmp_.path().string()};
    test::ScopedEnv env_runtime_{"XDG_RUNTIME_DIR", std::nullopt};
    test::ScopedEnv env_args_{"FAKE_SHAREX_ARGS", (home_ / "sharex-args.txt").string()};
    std::shared_ptr<MemoryHost> host_ = std::make_shared<MemoryHost>();
    fs::path shot_, args_log_;
};

TEST_F(CaptureCommands, SearchSendsNewestScreenshotThenCleansUpAndRaisesWindow) {
    install_standin();
    // An older capture stays; only the newest one is sent and taken out of the folder.
    fs::create_directories(month());
    test::write_file(month() / "older.png", "old picture");
    fs::last_write_time(month() / "older.png", fs::file_time_type::clock::now() - std::chrono::hours(1));
    test::ScopedEnv png("FAKE_SHAREX_PNG", shot_.string());
    test::ScopedEnv name("FAKE_SHAREX_NAME", "Screenshot_new.png");
    // The request must go direct even when a proxy is configured.
    test::ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");
    test::ScopedEnv proxy_upper("HTTP_PROXY", "http://127.0.0.1:9");
    host_->minimized = true;
    test::LoopbackHttpServer server(test::json_reply(R"({"status":"ok","result":{"b":1,"a":[true,null]}})"));

    const Answer a = call("capture_and_search", {{"port", server.port()}});

    ASSERT_TRUE(a.ok) << a.body;
    EXPECT_EQ(a.body, R"({"success":true,"data":"搜题已触发","message":"截图搜题成功，请查看手机画面","error":null})");
    EXPECT_EQ(test::read_file(args_log_), "-silent\n-RectangleRegion\n");

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/v1/search");
    EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(reqs[0].body, std::string(R"({"app_type":"zuoyebang","image":"data:image/png;base64,)") + kShotBase64 +
                                R"(","wait_for_result":true})");

    EXPECT_FALSE(fs::exists(month() / "Screenshot_new.png"));
    EXPECT_EQ(test::read_file(month() / "older.png"), "old picture");
    EXPECT_TRUE(files_in(temp(), "quorvel_").empty());
    EXPECT_EQ(host_->window_ops(), (std::vector<std::string>{"unminimize:main", "focus:main"}));

    const fs::path found = month() / "Screenshot_new.png";
    const auto m = messages();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.front(), "开始截图并搜题");
    EXPECT_TRUE(logged("检测到 Quorvel 内置 ShareX 便携版: " + portable().string()));
    EXPECT_TRUE(logged("ShareX 命令行: " + portable().string() + R"( ["-silent", "-RectangleRegion"])"));
    EXPECT_TRUE(logged("ShareX 退出状态: exit status: 0"));
    EXPECT_TRUE(logged("当前年月目录: " + month().string()));
    EXPECT_TRUE(logged("找到 ShareX 截图文件: " + found.string()));
    EXPECT_TRUE(logged("图片已转换为 base64, 大小: 20 bytes"));
    EXPECT_TRUE(logged(R"(搜题 API 响应: {"status":"ok","result":{"b":1,"a":[true,null]}})"));
    EXPECT_EQ(m.back(), "临时截图文件已清理");
    EXPECT_TRUE(errors().empty());
}

TEST_F(CaptureCommands, SearchAcceptsErrorStatusWithJsonBody) {
    install_standin();
    test::ScopedEnv png("FAKE_SHAREX_PNG", shot_.string());
    test::LoopbackHttpServer server(test::json_reply(R"({"detail":"phone not ready"})", 500));

    const Answer a = call("capture_and_search", {{"port", server.port()}});

    ASSERT_TRUE(a.ok) << a.body;
    EXPECT_TRUE(starts_with(a.body, R"({"success":true,)"));
    EXPECT_TRUE(logged(R"(搜题 API 响应: {"detail":"phone not ready"})"));
    // Not minimised: only focused.
    EXPECT_EQ(host_->window_ops(), std::vector<std::string>{"focus:main"});
    EXPECT_TRUE(files_in(temp(), "quorvel_").empty());
}

struct ReplyFailure {
    const char* what;
    std::optional<test::LoopbackHttpServer::Reply> reply;  // none: nothing listens on the port
    const char* prefix;
};

void PrintTo(const ReplyFailure& c, std::ostream* os) { *os << c.what; }

class SearchReplyFailure : public CaptureCommands, public ::testing::WithParamInterface<ReplyFailure> {};

TEST_P(SearchReplyFailure, RejectsAndRemovesTheTemporaryCopy) {
    const auto& c = GetParam();
    install_standin();
    test::ScopedEnv png("FAKE_SHAREX_PNG", shot_.string());
    std::unique_ptr<test::LoopbackHttpServer> server;
    std::uint16_t port;
    if (c.reply) {
        server = std::make_unique<test::LoopbackHttpServer>(*c.reply);
        port = server->port();
    } else {
        // A port that was free a moment ago: the connection is refused.
        port = std::make_unique<test::LoopbackHttpServer>()->port();
    }

    const Answer a = call("capture_and_search", {{"port", port}});

    ASSERT_FALSE(a.ok) << c.what;
    EXPECT_TRUE(starts_with(a.body, c.prefix)) << c.what << ": " << a.body;
    EXPECT_GT(a.body.size(), std::string(c.prefix).size()) << "the cause follows the text";
    // The screenshot left its folder, its copy went too, the window is not touched.
    EXPECT_FALSE(fs::exists(month() / "capture.png"));
    EXPECT_TRUE(files_in(temp(), "quorvel_").empty());
    EXPECT_TRUE(host_->window_ops().empty());
    EXPECT_FALSE(logged("临时截图文件已清理"));
    EXPECT_TRUE(errors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SearchReplyFailure,
    ::testing::Values(
        ReplyFailure{"HtmlPage", test::LoopbackHttpServer::Reply{.content_type = "text/html", .body = "<html><body>busy</body></html>"},
                     "解析搜题响应失败: "},
        ReplyFailure{"EmptyBody", test::json_reply("", 204), "解析搜题响应失败: "},
        // The length announces the whole reply; the connection closes after its first bytes.
        ReplyFailure{"ReplyBreaksOff", test::LoopbackHttpServer::Reply{.content_type = "application/json", .body = R"({"status":"ok","result":{}})", .cut_after = 10},
                     "解析搜题响应失败: "},
        ReplyFailure{"ConnectionRefused", std::nullopt, "搜题请求失败: "}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(CaptureCommands, SearchWithoutCaptureToolFailsAtOnce) {
    test::LoopbackHttpServer server(test::json_reply("{}"));
    const Answer a = call("capture_and_search", {{"port", server.port()}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, "未找到 ShareX 截图工具，请先安装");
    EXPECT_EQ(errors(), std::vector<std::string>{"未找到 ShareX 截图工具"});
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(files_in(temp(), "quorvel_").empty());
}

TEST_F(CaptureCommands, SearchCancelledCaptureLeavesFolderAlone) {
    install_standin();
    test::ScopedEnv code("FAKE_SHAREX_EXIT", "3");
    fs::create_directories(month());
    test::write_file(month() / "earlier.png", "picture");
    test::LoopbackHttpServer server(test::json_reply("{}"));

    const Answer a = call("capture_and_search", {{"port", server.port()}});

    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, "用户取消截图或 ShareX 执行失败");
    EXPECT_EQ(errors(), std::vector<std::string>{"ShareX 截图失败，退出码: Some(3)"});
    EXPECT_TRUE(logged("ShareX 退出状态: exit status: 3"));
    EXPECT_FALSE(logged("当前年月目录: " + month().string()));
    EXPECT_TRUE(fs::exists(month() / "earlier.png"));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(host_->window_ops().empty());
}

TEST_F(CaptureCommands, SearchToolThatCannotStartIsRejectedWithCause) {
    fs::create_directories(portable());  // a folder where the program should be
    test::LoopbackHttpServer server(test::json_reply("{}"));
    const Answer a = call("capture_and_search", {{"port", server.port()}});
    EXPECT_FALSE(a.ok);
    ASSERT_TRUE(starts_with(a.body, "ShareX 执行失败: ")) << a.body;
    EXPECT_GT(a.body.size(), std::string("ShareX 执行失败: ").size());
    EXPECT_EQ(errors(), std::vector<std::string>{a.body});
}

TEST_F(CaptureCommands, SearchFindsScreenshotWrittenAfterToolExited) {
    install_standin();
    test::ScopedEnv png("FAKE_SHAREX_PNG", shot_.string());
    test::ScopedEnv delay("FAKE_SHAREX_DELAY", "2");
    test::LoopbackHttpServer server(test::json_reply("[]"));

    const Answer a = call("capture_and_search", {{"port", server.port()}});

    ASSERT_TRUE(a.ok) << a.body;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].body.find(kShotBase64), std::string::npos);
    EXPECT_FALSE(fs::exists(month() / "capture.png"));
}

TEST_F(CaptureCommands, SearchGivesUpWhenNoScreenshotAppears) {
    install_standin();  // exits 0 without saving anything
    fs::create_directories(month());
    test::write_file(month() / "shot.jpg", "not a png");
    test::LoopbackHttpServer server(test::json_reply("{}"));

    const Answer a = call("capture_and_search", {{"port", server.port()}});

    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, "未找到截图文件，请确认 ShareX 截图成功");
    EXPECT_EQ(errors(), std::vector<std::string>{"未在 ShareX 截图目录找到新截图文件"});
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(files_in(temp(), "quorvel_").empty());
}

// A capture that goes no further than its copy does not leave the picture lying in the folder.
TEST_F(CaptureCommands, SearchCopyFailureRemovesTheScreenshot) {
    install_standin();
    test::ScopedEnv png("FAKE_SHAREX_PNG", shot_.string());
    // Folders (not empty, so not removable) in the way of every temporary name the call can pick.
    const auto now = static_cast<long long>(std::time(nullptr));
    for (long long t = now; t < now + 30; ++t)
        fs::create_directories(temp() / ("quorvel_" + std::to_string(t) + ".png") / "inside");
    test::LoopbackHttpServer server(test::json_reply("{}"));

    const Answer a = call("capture_and_search", {{"port", server.port()}});

    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(starts_with(a.body, "复制截图文件失败: ")) << a.body;
    EXPECT_FALSE(fs::exists(month() / "capture.png"));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(errors().empty());
}

TEST_F(CaptureCommands, SearchReplacesTheCopyOfAnotherCallOfTheSameSecond) {
    install_standin();
    test::ScopedEnv png("FAKE_SHAREX_PNG", shot_.string());
    test::write_file(home_ / "earlier.png", "an earlier call's picture");
    const auto now = static_cast<long long>(std::time(nullptr));
    std::vector<std::unique_ptr<temp_folder::TempFile>> earlier;
    for (long long t = now; t < now + 30; ++t) {
        earlier.push_back(std::make_unique<temp_folder::TempFile>("quorvel_" + std::to_string(t) + ".png"));
        ASSERT_TRUE(earlier.back()->put_copy(home_ / "earlier.png"));
    }
    test::LoopbackHttpServer server(test::json_reply("{}"));

    const Answer a = call("capture_and_search", {{"port", server.port()}});

    ASSERT_TRUE(a.ok) << a.body;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].body.find(kShotBase64), std::string::npos);
}

TEST_F(CaptureCommands, SearchPortIsCheckedBeforeAnythingRuns) {
    install_standin();
    const std::string prefix = "invalid args `port` for command `capture_and_search`: ";
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json::object(), prefix + "command capture_and_search missing required key port"},
        {{{"port", 70000}}, prefix},
        {{{"port", -1}}, prefix},
        {{{"port", "8000"}}, prefix},
    };
    for (const auto& [args, expected] : cases) {
        const Answer a = call("capture_and_search", args);
        EXPECT_FALSE(a.ok) << args.dump();
        EXPECT_TRUE(starts_with(a.body, expected)) << args.dump() << ": " << a.body;
    }
    EXPECT_FALSE(standin_ran());
    EXPECT_TRUE(messages().empty());
}

TEST_F(CaptureCommands, ClipboardCaptureSuccessLogsInOrder) {
    install_standin();
    const Answer a = call("capture_screen_to_clipboard");

    ASSERT_TRUE(a.ok) << a.body;
    EXPECT_EQ(a.body, R"({"success":true,"data":null,"message":"截图已复制到剪切板","error":null})");
    EXPECT_EQ(test::read_file(args_log_), "-silent\n-RectangleRegion\n-ClipboardUpload\n");
    const auto m = messages();
    ASSERT_EQ(m.size(), 8u) << ::testing::PrintToString(m);
    EXPECT_EQ(m[0], "开始截取屏幕到剪切板");
    EXPECT_EQ(m[1], "检测到 Quorvel 内置 ShareX 便携版: " + portable().string());
    EXPECT_EQ(m[2], "使用 ShareX 截图到剪切板: " + portable().string());
    EXPECT_EQ(m[3], "截图到剪切板 - ShareX 命令行: " + portable().string() +
                        R"( ["-silent", "-RectangleRegion", "-ClipboardUpload"])");
    EXPECT_EQ(m[4], "截图到剪切板 - ShareX 已直接复制到剪切板");
    EXPECT_TRUE(starts_with(m[5], "截图完成: " + (temp() / "quorvel_capture_").string())) << m[5];
    EXPECT_EQ(m[6], "图片已复制到剪切板");
    EXPECT_EQ(m[7], "临时截图文件已清理");
    EXPECT_TRUE(host_->window_ops().empty());
    EXPECT_FALSE(fs::exists(home_ / "quorvel/sharex/Screenshots"));
}

TEST_F(CaptureCommands, ClipboardCaptureFailures) {
    // No tool: an envelope, not a rejection.
    Answer a = call("capture_screen_to_clipboard");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.body, R"({"success":false,"data":null,"message":"未找到 ShareX 截图工具，请先安装","error":null})");

    // Cancelled: an envelope, and no clean-up.
    install_standin();
    {
        test::ScopedEnv code("FAKE_SHAREX_EXIT", "1");
        a = call("capture_screen_to_clipboard");
    }
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.body, R"({"success":false,"data":null,"message":"用户取消截图","error":null})");
    EXPECT_FALSE(logged("临时截图文件已清理"));

    // A tool that cannot start: the only rejection.
    fs::remove(portable());
    fs::create_directories(portable());
    a = call("capture_screen_to_clipboard");
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(starts_with(a.body, "ShareX 执行失败: ")) << a.body;

    EXPECT_TRUE(errors().empty());
}

// Another run of the program, as a forked process that holds what it put until it is killed
// (at the latest when the object goes). A run `midway` through putting a copy reads the picture
// from a pipe that gets only its first bytes (`feed_part`).
class ForkedRun {
public:
    ForkedRun() = default;
    ForkedRun(const ForkedRun&) = delete;
    ForkedRun& operator=(const ForkedRun&) = delete;
    ~ForkedRun() { kill(); }

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

protected:
    void feed_part(const fs::path& fifo) {
        feed_.reset(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
        EXPECT_EQ(::write(feed_.get(), "\x89PNG", 4), 4);
    }

    pid_t pid_ = -1;

private:
    platform::UniqueFd feed_;
};

// A run that puts a copy at `file` with the program's own call, or stays `midway` through
// putting it, under its fresh name.
class CopyHolder : public ForkedRun {
public:
    CopyHolder(const fs::path& file, const fs::path& picture, bool midway) : file_(file) {
        const fs::path source = midway ? file.parent_path().parent_path() / (file.filename().string() + ".fifo") : picture;
        if (midway) {
            fs::remove(source);
            EXPECT_EQ(::mkfifo(source.c_str(), 0600), 0);
        }
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            const auto held = platform::put_private_copy(file, source);  // kept until the end
            (void)!::write(ready[1], held ? "1" : "0", 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        const platform::UniqueFd wait_for(ready[0]);
        if (midway) {
            feed_part(source);
            // Written into the fresh file only once it is locked.
            EXPECT_TRUE(test::eventually([&] { return !part().empty(); }, 10s)) << "the copy is under way";
        } else {
            char answer = 0;
            EXPECT_EQ(::read(wait_for.get(), &answer, 1), 1);
            EXPECT_EQ(answer, '1') << "the copy is put";
        }
    }
    // The fresh name of a copy under way that holds some of the picture.
    std::string part() const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(file_.parent_path(), ec)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("." + file_.filename().string() + ".", 0) == 0 && e.file_size(ec) > 0) return name;
        }
        return {};
    }

private:
    fs::path file_;
};

std::vector<std::string> sorted_names(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A run killed with a search pending cannot clear up: its copy (or the fresh file of a copy
// still being put) goes at the next status check of the capture tool, the one of the start-up,
// and before each capture. What a live run holds stays, and so does whatever is not a copy.
TEST_F(CaptureCommands, CopiesOfKilledRunsGoAndThoseOfLiveRunsStay) {
    ASSERT_TRUE(call("check_sharex_status").ok);
    EXPECT_FALSE(fs::exists(temp())) << "the clearing makes no folder";

    install_standin();
    test::ScopedEnv png("FAKE_SHAREX_PNG", shot_.string());
    test::LoopbackHttpServer server(test::json_reply("{}"));
    for (const std::string command : {"check_sharex_status", "capture_and_search"}) {
        SCOPED_TRACE(command);
        fs::remove_all(temp());
        ASSERT_TRUE(temp_folder::private_folder());
        const fs::path dir = temp();
        CopyHolder killed(dir / "quorvel_100.png", shot_, false), killed_midway(dir / "quorvel_101.png", shot_, true),
            live(dir / "quorvel_102.png", shot_, false), live_midway(dir / "quorvel_103.png", shot_, true);
        test::write_file(dir / "quorvel_104.png", "left by a run that held no lock");
        const std::vector<std::string> not_copies{"quorvel_capture_105.png", "quorvel_106.png.txt", "quorvel_.png",
                                                  "quorvel_1o7.png", ".quorvel_108.png.part", "scrcpy-server.jar"};
        for (const auto& name : not_copies) test::write_file(dir / name, "not a capture copy");
        fs::create_directories(dir / "quorvel_109.png" / "inside");
        const std::string killed_part = killed_midway.part(), live_part = live_midway.part();
        killed.kill();
        killed_midway.kill();
        test::log_capture()->clear();

        const Answer a = call(command, command == "capture_and_search" ? Json{{"port", server.port()}} : Json::object());

        ASSERT_TRUE(a.ok) << a.body;
        std::vector<std::string> expected = not_copies;
        for (const auto& name : {std::string("quorvel_102.png"), live_part, std::string("quorvel_109.png")})
            expected.push_back(name);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sorted_names(dir), expected);
        std::vector<std::string> records;
        for (const auto& m : messages())
            if (starts_with(m, "已删除中断的截图搜题留下的文件: ")) records.push_back(m);
        std::sort(records.begin(), records.end());
        std::vector<std::string> removed;
        for (const auto& name : {std::string("quorvel_100.png"), killed_part, std::string("quorvel_104.png")})
            removed.push_back("已删除中断的截图搜题留下的文件: \"" + (dir / name).string() + "\"");
        std::sort(removed.begin(), removed.end());
        EXPECT_EQ(records, removed);
    }
}

// A run that found the usual folder taken: it makes its fresh folder with the program's own call
// and, given a `copy` name, puts a copy there or stays `midway` through putting it.
class FreshRun : public ForkedRun {
public:
    FreshRun(const fs::path& picture, const std::string& copy = {}, bool midway = false) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        const fs::path fifo = picture.parent_path() / ("fresh-" + copy + ".fifo");
        if (midway) {
            EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            const auto folder = platform::private_temp_folder();
            const std::string made = folder ? folder->path.string() + "\n" : "\n";
            (void)!::write(ready[1], made.data(), made.size());
            if (folder && !copy.empty()) {
                const auto held = platform::put_private_copy(folder->path / copy, midway ? fifo : picture);
                (void)!::write(ready[1], held ? "1" : "0", 1);
            }
            for (;;) ::pause();
        }
        ::close(ready[1]);
        const platform::UniqueFd answers(ready[0]);
        std::string line;
        for (char c = 0; ::read(answers.get(), &c, 1) == 1 && c != '\n';) line += c;
        folder_ = line;
        EXPECT_FALSE(folder_.empty()) << "the run made its folder";
        if (copy.empty()) return;
        if (midway) {
            feed_part(fifo);
            EXPECT_TRUE(test::eventually([&] { return names().size() >= 2; }, 10s));
            EXPECT_EQ(names().size(), 2u) << "the marker and the copy under way";
        } else {
            char answer = 0;
            EXPECT_EQ(::read(answers.get(), &answer, 1), 1);
            EXPECT_EQ(answer, '1') << "the copy is put";
        }
    }
    const fs::path& folder() const { return folder_; }
    std::vector<std::string> names() const { return sorted_names(folder_); }

private:
    fs::path folder_;
};

// With the usual folder's name taken by a file, each run keeps its copies in a fresh folder of
// its own. A killed run's copy goes at the next check, and its folder with it; a live run's
// folder stays with all it holds, an empty one about to get a copy included. A folder of the
// same form with no marker of a run loses only its unheld copies; one that is not the user's
// alone, or not a folder, is left alone.
TEST_F(CaptureCommands, CopiesAndFreshFoldersOfKilledRunsGoAndThoseOfLiveRunsStay) {
    const fs::path usual = temp();
    test::write_file(usual, "a file where the folder should be");
    const std::string prefix = usual.filename().string() + "-";
    FreshRun killed(shot_, "quorvel_100.png"), killed_midway(shot_, "quorvel_101.png", true),
        killed_empty(shot_), live(shot_, "quorvel_102.png"), live_empty(shot_);
    std::set<fs::path> folders;
    for (const FreshRun* run : {&killed, &killed_midway, &killed_empty, &live, &live_empty}) {
        EXPECT_EQ(run->folder().parent_path(), usual.parent_path());
        EXPECT_TRUE(run->folder().filename().string().starts_with(prefix)) << run->folder();
        folders.insert(run->folder());
    }
    ASSERT_EQ(folders.size(), 5u) << "each run has a folder of its own";
    // What a killed run's folder may hold beside copies goes with it.
    test::write_file(killed.folder() / "scrcpy-server.jar", "the jar");
    fs::create_symlink(home_ / "kept.txt", killed.folder() / "a-link");
    test::write_file(home_ / "kept.txt", "where the link leads");
    const std::string midway_part = killed_midway.names().back() == ".run-lock" ? killed_midway.names().front()
                                                                                : killed_midway.names().back();

    // No marker: made by nothing that holds one (an older run, or one about to put it there).
    const fs::path unmarked = usual.parent_path() / (prefix + "Ab12Cd");
    fs::create_directory(unmarked);
    fs::permissions(unmarked, fs::perms::owner_all);
    test::write_file(unmarked / "quorvel_104.png", "left without a lock");
    test::write_file(unmarked / "notes.txt", "not a copy");
    // Open to others, a link, a name of another form: none is a fresh folder of this user's.
    const fs::path open = usual.parent_path() / (prefix + "Open12"), elsewhere = home_ / "elsewhere";
    const fs::path link = usual.parent_path() / (prefix + "Link12"), long_name = usual.parent_path() / (prefix + "TooLong1");
    for (const fs::path& dir : {open, elsewhere, long_name}) {
        fs::create_directory(dir);
        test::write_file(dir / "quorvel_105.png", "left without a lock");
        test::write_file(dir / ".run-lock", "");
    }
    fs::permissions(open, fs::perms::all);
    fs::permissions(long_name, fs::perms::owner_all);
    fs::create_symlink(elsewhere, link);

    killed.kill();
    killed_midway.kill();
    killed_empty.kill();
    test::log_capture()->clear();

    ASSERT_TRUE(call("check_sharex_status").ok);

    EXPECT_FALSE(fs::exists(killed.folder()));
    EXPECT_FALSE(fs::exists(killed_midway.folder()));
    EXPECT_FALSE(fs::exists(killed_empty.folder()));
    EXPECT_EQ(test::read_file(home_ / "kept.txt"), "where the link leads");
    EXPECT_EQ(live.names(), (std::vector<std::string>{".run-lock", "quorvel_102.png"}));
    EXPECT_EQ(live_empty.names(), std::vector<std::string>{".run-lock"});
    EXPECT_EQ(sorted_names(unmarked), std::vector<std::string>{"notes.txt"});
    for (const fs::path& dir : {open, elsewhere, long_name})
        EXPECT_EQ(sorted_names(dir), (std::vector<std::string>{".run-lock", "quorvel_105.png"})) << dir;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(test::read_file(usual), "a file where the folder should be");

    std::vector<std::string> records;
    for (const auto& m : messages())
        if (starts_with(m, "已删除中断的截图搜题留下的文件: ")) records.push_back(m);
    std::sort(records.begin(), records.end());
    std::vector<std::string> removed;
    for (const fs::path& p : {killed.folder() / "quorvel_100.png", killed_midway.folder() / midway_part,
                              unmarked / "quorvel_104.png"})
        removed.push_back("已删除中断的截图搜题留下的文件: \"" + p.string() + "\"");
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(records, removed);
    std::vector<std::string> gone = test::log_capture()->messages("quorvel_lib::util::temp_folder");
    std::sort(gone.begin(), gone.end());
    std::vector<std::string> expected_gone;
    for (const FreshRun* run : {&killed, &killed_midway, &killed_empty})
        expected_gone.push_back("removed the private folder " + run->folder().string() + " that a run which is gone left");
    std::sort(expected_gone.begin(), expected_gone.end());
    EXPECT_EQ(gone, expected_gone);

    live.kill();
    live_empty.kill();
    fs::remove_all(unmarked);
    fs::remove_all(open);
    fs::remove_all(long_name);
}

// Another run's clearing may look at a copy at any moment while it is put: it never takes one.
TEST_F(CaptureCommands, ACopyBeingPutIsNeverTakenForALeftover) {
    ASSERT_TRUE(temp_folder::private_folder());
    std::atomic<bool> done{false};
    std::thread other_run([&] {
        while (!done) commands::clear_capture_leftovers();
    });
    int lost = 0;
    std::vector<std::string> failed;
    for (int i = 0; i < 2000; ++i) {
        const fs::path file = temp() / ("quorvel_" + std::to_string(i) + ".png");
        const auto held = platform::put_private_copy(file, shot_);
        if (!held) failed.push_back(held.error());
        else if (!fs::exists(file)) ++lost;
    }
    done = true;
    other_run.join();
    EXPECT_EQ(failed, std::vector<std::string>{}) << "a copy under way taken from under its call";
    EXPECT_EQ(lost, 0) << "copies taken while held";
}

// Two calls of the same second share the name; each removes only the copy it put, and one that
// put none leaves what a live call holds.
TEST_F(CaptureCommands, ACopyIsRemovedOnlyByTheCallThatPutIt) {
    test::write_file(home_ / "second.png", "the second picture");
    temp_folder::TempFile first("quorvel_7.png"), second("quorvel_7.png"), none("quorvel_7.png");
    ASSERT_TRUE(first.put_copy(shot_));
    ASSERT_TRUE(second.put_copy(home_ / "second.png"));

    EXPECT_FALSE(none.remove());
    EXPECT_FALSE(first.remove());
    EXPECT_EQ(test::read_file(second.path()), "the second picture");
    EXPECT_TRUE(second.remove());
    EXPECT_FALSE(fs::exists(second.path()));
}

// A copy being put from a pipe that the test feeds: the put stays under way until `finish`.
class PutUnderWay {
public:
    PutUnderWay(const fs::path& fifo, temp_folder::TempFile& file) {
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        putter_ = std::thread([this, fifo, &file] {
            const Status put = file.put_copy(fifo);
            result_ = put ? "put" : put.error();
        });
        // Opened once the put has opened its end: the put is under way from here on.
        feed_.reset(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
        EXPECT_EQ(::write(feed_.get(), "\x89PNG", 4), 4);
    }
    ~PutUnderWay() {
        if (putter_.joinable()) finish();
    }
    // Ends the picture and waits for the put: "put" or its error. Once.
    std::string finish() {
        feed_ = {};
        putter_.join();
        return result_;
    }

private:
    platform::UniqueFd feed_;
    std::thread putter_;
    std::string result_;
};

void failed_with(const std::string& what) {
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// The end's removal while a capture goes on (an end at once, by a second signal): the copy a call
// holds goes at once, one being put goes as soon as it is in place, and none is kept afterwards.
// The end waits for a put under way only for a moment: one that `stalls` beyond that removes its
// copy itself once it is in place.
[[noreturn]] void end_during_puts(const fs::path& home, const fs::path& picture, bool stalls) {
    if (!temp_folder::private_folder()) failed_with("no private folder");
    const fs::path dir = platform::private_temp_path();
    const auto copies = [&dir] {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
        return names;
    };
    temp_folder::TempFile held("quorvel_1.png"), being_put("quorvel_2.png");
    if (!held.put_copy(picture)) failed_with("the first copy is put");
    PutUnderWay put(home / "picture.fifo", being_put);

    std::string result;
    if (stalls) {
        temp_folder::remove_leftovers_at_end();
        if (copies().size() != 1) failed_with("only the copy under way is left while its put stalls");
        result = put.finish();
    } else {
        std::thread end(temp_folder::remove_leftovers_at_end);
        // The held copy goes first; the end then waits for the put.
        for (int i = 0; i < 2000 && fs::exists(held.path()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (fs::exists(held.path())) failed_with("the held copy goes at the end");
        std::thread finishing([&] { result = put.finish(); });
        end.join();
        // Over only once the put was done and its copy gone.
        if (!copies().empty()) failed_with("a copy outlived the end's removal");
        finishing.join();
    }
    if (result != "Operation canceled (os error 125)") failed_with("the put under way: " + result);
    if (!copies().empty()) failed_with("left after the put: " + copies().front());

    temp_folder::TempFile later("quorvel_3.png");
    const Status refused = later.put_copy(picture);
    if (refused || refused.error() != "Operation canceled (os error 125)") failed_with("a put after the end");
    if (!copies().empty()) failed_with("left after a later put: " + copies().front());
    test::exit_passed("nothing kept");
}

TEST_F(CaptureCommands, TheEndsRemovalTakesCopiesUnderWayAndKeepsNoneAfter) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool stalls : {false, true}) {
        SCOPED_TRACE(stalls ? "a put that stalls" : "a put that ends in time");
        // A copy of the test program of its own: nothing is put in it after the end.
        EXPECT_EXIT(end_during_puts(home_.path(), shot_, stalls), ::testing::ExitedWithCode(0), "nothing kept");
    }
}

}  // namespace
