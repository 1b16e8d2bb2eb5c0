// Installs in a process of their own (the command runner), which the tests kill, stop, run
// twice or give a small file system: whatever happens to that process, the tool folder holds
// the old tool or the whole new one, and nothing of the install stays behind: no partial
// archive past the next status check, no password in any file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <ranges>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "loopback_http.hpp"
#include "platform/platform.hpp"
#include "runtime/child.hpp"
#include "server_fixture.hpp"
#include "server/install/installers.hpp"
#include "server/install/tools.hpp"
#include "test_support.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "zip_fixture.hpp"

extern char** environ;

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LoopbackHttpServer;
using test::ZipItem;

// The command runner as a child: command names in through a pipe, answers out through
// another, its log records into a file. `wrapper` (strace and its options, say) runs it.
class Runner {
public:
    Runner(const fs::path& log_file, std::vector<std::string> args = {}, std::vector<std::string> wrapper = {})
        : log_file_(log_file) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        args.insert(args.begin(), QUORVEL_COMMAND_RUNNER);
        args.insert(args.begin(), wrapper.begin(), wrapper.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int r = ::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        if (r != 0) throw std::runtime_error("cannot start the command runner");
    }
    ~Runner() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (in_ >= 0) ::close(in_);
        ::close(out_);
    }

    pid_t pid() const { return pid_; }
    void send(const std::string& command) {
        const std::string line = command + "\n";
        ASSERT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // The next answer; none when the runner ends first or nothing comes within `limit`.
    std::optional<Json> answer(std::chrono::milliseconds limit = 120s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                const std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return Json::parse(line);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[4096];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }
    std::string log() const { return test::read_file(log_file_); }
    // Ends the input and waits for the exit: the wait status.
    int finish() {
        ::close(std::exchange(in_, -1));
        return wait();
    }
    int wait() {
        if (!status_) {
            int st = 0;
            while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
            status_ = st;
        }
        return *status_;
    }

private:
    fs::path log_file_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffer_;
    std::optional<int> status_;
};

const std::string kOldAdb = "#!/bin/sh\necho 'Version 1.0-old'\n";
const std::string kNewAdb = "#!/bin/sh\necho 'Version 2.0-new'\n";

std::string run_adb(const fs::path& exe) {
    auto r = rt::run_blocking({.program = exe.string(), .args = {"version"}});
    return r && r->status.success() ? r->out : "cannot run: " + (r ? r->err : r.error());
}

// An adb archive; with `big`, a large entry of that many zero bytes comes first, so that the
// unpacking takes a while before it reaches the executable.
std::vector<ZipItem> adb_archive(const std::string& script, std::size_t big = 0) {
    std::vector<ZipItem> items = {ZipItem::dir("platform-tools/")};
    if (big) items.push_back({"platform-tools/big.bin", std::string(big, '\0'), 8});
    items.push_back({"platform-tools/adb", script, 8, 0100755});
    items.push_back({"platform-tools/NOTICE.txt", "notice of " + script});
    return items;
}

// Waits until `file` holds part of its `size` bytes; false when it was never seen so.
bool seen_midway(const fs::path& file, std::uint64_t size, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        std::error_code ec;
        const auto n = fs::file_size(file, ec);
        if (!ec && n > 0) return n < size;
        std::this_thread::sleep_for(200us);
    }
    return false;
}

class InstallProcessTest : public ::testing::Test {
protected:
    test::TempDir home;
    test::ScopedEnv no_proxy{"no_proxy", "127.0.0.1,localhost"};
    LoopbackHttpServer server;
    test::ScopedEnv env_home{"HOME", home.path().string()};
    test::ScopedEnv env_adb{"ADB_DOWNLOAD_BASE_URL", server.url("/platform-tools")};
    test::ScopedEnv env_digest{kAdbDigestVariable, std::nullopt};
    const std::string archive = "/platform-tools-" + std::string(platform::archive_suffix()) + ".zip";
    fs::path tools = home.path() / "quorvel";

    // `seconds`: the body trickles in over about that long.
    void serve(const std::vector<ZipItem>& items, int seconds = 0) {
        LoopbackHttpServer::Reply reply{.body = test::make_zip(items)};
        if (seconds > 0) {
            reply.chunk = reply.body.size() / 20 + 1;
            reply.pause = std::chrono::milliseconds(seconds * 50);
        }
        server.set(archive, reply);
    }

    // Installs the old adb through `runner` and returns what its folder holds.
    std::map<std::string, std::string> install_old(Runner& runner, const fs::path& tools_seen) {
        serve(adb_archive(kOldAdb));
        runner.send("install_adb");
        auto answer = runner.answer();
        EXPECT_TRUE(answer && (*answer)["success"] == true) << (answer ? answer->dump() : runner.log());
        EXPECT_EQ(run_adb(tools_seen / "adb/platform-tools/adb"), "Version 1.0-old\n");
        return test::file_tree(tools_seen / "adb");
    }

    // A runner whose tools folder is a private tmpfs of `bytes`, with the old adb installed
    // there. Only the runner sees that tmpfs; the test reaches it through the runner's root.
    struct OnTmpfs {
        std::unique_ptr<Runner> runner;
        std::optional<std::string> no_tmpfs;  // this machine gives no private tmpfs: why
        bool installed = false;
        fs::path seen;                               // the tools folder
        std::map<std::string, std::string> before;  // what the old adb's folder holds
    };
    OnTmpfs old_tool_on_tmpfs(std::size_t bytes) {
        fs::create_directories(tools);
        OnTmpfs t;
        t.runner = std::make_unique<Runner>(home / "runner.log",
                                            std::vector<std::string>{"--tmpfs", tools.string(), std::to_string(bytes)});
        serve(adb_archive(kOldAdb));
        t.runner->send("install_adb");
        auto first = t.runner->answer();
        if (!first && WIFEXITED(t.runner->wait()) && WEXITSTATUS(t.runner->wait()) == 77) {
            t.no_tmpfs = t.runner->log();
            return t;
        }
        t.installed = first && (*first)["success"] == true;
        t.seen = fs::path("/proc/" + std::to_string(t.runner->pid()) + "/root") / tools.relative_path();
        if (t.installed) t.before = test::file_tree(t.seen / "adb");
        return t;
    }

    // The tool folder holds the old adb, untouched.
    void expect_old_tool(const fs::path& tools_seen, const std::map<std::string, std::string>& before) {
        EXPECT_EQ(run_adb(tools_seen / "adb/platform-tools/adb"), "Version 1.0-old\n");
        EXPECT_EQ(test::file_tree(tools_seen / "adb"), before);
    }
};

TEST_F(InstallProcessTest, KilledWhileUnpackingTheOldToolStillRuns) {
    Runner runner(home / "runner.log");
    const auto before = install_old(runner, tools);

    const std::size_t big = 128u << 20;
    serve(adb_archive(kNewAdb, big));
    runner.send("install_adb");
    ASSERT_TRUE(seen_midway(tools / "adb.staging/platform-tools/big.bin", big)) << "the unpacking was not caught midway";
    ::kill(runner.pid(), SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(runner.wait()));

    expect_old_tool(tools, before);
    EXPECT_TRUE(fs::exists(tools / "adb.staging")) << "left for the next install to clear";
    EXPECT_TRUE(fs::exists(tools / "adb.download")) << "left for the next install to clear";

    // The next install clears what the killed one left and puts the whole new tool in place.
    serve(adb_archive(kNewAdb));
    Runner next(home / "next.log");
    next.send("install_adb");
    auto answer = next.answer();
    ASSERT_TRUE(answer) << next.log();
    EXPECT_EQ((*answer)["success"], true) << answer->dump();
    EXPECT_EQ(run_adb(tools / "adb/platform-tools/adb"), "Version 2.0-new\n");
    EXPECT_FALSE(fs::exists(tools / "adb.staging"));
    EXPECT_FALSE(fs::exists(tools / "adb.download"));
    EXPECT_FALSE(fs::exists(tools / "adb/platform-tools/big.bin"));
    EXPECT_EQ(next.finish(), 0);
}

TEST_F(InstallProcessTest, DiskFillingUpWhileUnpackingLeavesTheOldTool) {
    auto on = old_tool_on_tmpfs(128u << 20);
    if (on.no_tmpfs) GTEST_SKIP() << "no private tmpfs here: " << *on.no_tmpfs;
    Runner& runner = *on.runner;
    ASSERT_TRUE(on.installed) << runner.log();
    const fs::path& seen = on.seen;
    const auto& before = on.before;

    // 80 MiB fit above the floor when the unpacking starts; then another writer takes the rest
    // of the disk.
    const std::size_t big = 80u << 20;
    serve(adb_archive(kNewAdb, big));
    runner.send("install_adb");
    ASSERT_TRUE(seen_midway(seen / "adb.staging/platform-tools/big.bin", big)) << "the unpacking was not caught midway";
    ::kill(runner.pid(), SIGSTOP);
    {
        const int fd = ::open((seen / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::string block(1 << 20, 'f');
        for (std::size_t n : {block.size(), std::size_t{4096}})
            while (::write(fd, block.data(), n) == static_cast<ssize_t>(n)) {
            }
        ::close(fd);
    }
    EXPECT_LT(fs::file_size(seen / "adb.staging/platform-tools/big.bin"), big);
    ::kill(runner.pid(), SIGCONT);

    auto answer = runner.answer();
    ASSERT_TRUE(answer) << runner.log();
    EXPECT_EQ((*answer)["message"], "写入文件失败: No space left on device (os error 28)");
    expect_old_tool(seen, before);
    EXPECT_FALSE(fs::exists(seen / "adb.download"));
    EXPECT_FALSE(fs::exists(seen / "adb.staging"));

    // On the same small disk, an archive that declares more than it holds is refused before
    // a byte is written.
    fs::remove(seen / "filler");
    auto items = adb_archive(kNewAdb);
    items.push_back({"platform-tools/lib.so", "small in truth"});
    items.back().declared_size = 200u << 20;
    serve(items);
    runner.send("install_adb");
    answer = runner.answer();
    ASSERT_TRUE(answer) << runner.log();
    EXPECT_TRUE((*answer)["message"].get<std::string>().starts_with("磁盘空间不足: 解压需要 ")) << answer->dump();
    expect_old_tool(seen, before);
    EXPECT_EQ(runner.finish(), 0);
}

TEST_F(InstallProcessTest, TwoProgramsInstallingTheSameToolTakeTurns) {
    serve(adb_archive(kNewAdb), /*seconds=*/3);
    Runner first(home / "first.log"), second(home / "second.log");
    first.send("install_adb");
    for (auto end = std::chrono::steady_clock::now() + 30s; server.requests().empty();) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << first.log();
        std::this_thread::sleep_for(10ms);
    }
    second.send("install_adb");
    for (auto end = std::chrono::steady_clock::now() + 30s;
         second.log().find("另一个程序正在安装 ADB，等待其结束...") == std::string::npos;) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << second.log();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(server.requests().size(), 1u) << "the second waits before it downloads";
    // The page of the second is told why nothing moves.
    const std::string note =
        R"({"type":"message","data":{"tool_name":"ADB","message":"另一个程序正在安装 ADB，等待其结束..."}})";
    for (auto end = std::chrono::steady_clock::now() + 30s;
         second.log().find("[event] progress-message " + note) == std::string::npos;) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << second.log();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(second.log().find("[event] progress-event " + note), std::string::npos) << second.log();

    for (Runner* r : {&first, &second}) {
        auto answer = r->answer();
        ASSERT_TRUE(answer) << r->log();
        EXPECT_EQ((*answer)["success"], true) << answer->dump();
    }
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(run_adb(tools / "adb/platform-tools/adb"), "Version 2.0-new\n");
    EXPECT_FALSE(fs::exists(tools / "adb.staging"));
}

TEST_F(InstallProcessTest, ADownloadStopsBeforeTheDiskIsFull) {
    auto on = old_tool_on_tmpfs(48u << 20);
    if (on.no_tmpfs) GTEST_SKIP() << "no private tmpfs here: " << *on.no_tmpfs;
    Runner& runner = *on.runner;
    ASSERT_TRUE(on.installed) << runner.log();
    const fs::path& seen = on.seen;
    const auto& before = on.before;

    // A body without a length that would go on for longer than the disk: it stops while at
    // least the floor of 32 MiB is still free, and the partial archive goes.
    server.set(archive, {.body = std::string(96u << 20, 'z'), .send_length = false});
    runner.send("install_adb");
    auto answer = runner.answer();
    ASSERT_TRUE(answer) << runner.log();
    const std::string endless = (*answer)["message"];
    EXPECT_TRUE(std::regex_match(endless, std::regex("磁盘空间不足: 已下载 [0-9]+ 字节, 继续下载将使可用空间少于 33554432 字节")))
        << endless;
    expect_old_tool(seen, before);
    EXPECT_FALSE(fs::exists(seen / "adb.download"));
    const auto free_after = platform::free_space(seen);
    ASSERT_TRUE(free_after);
    EXPECT_GT(*free_after, std::uint64_t{44} << 20) << "the partial archive is removed";

    // A length beyond the free space is refused before anything is written.
    server.set(archive, {.body = "small in truth", .announce = std::size_t{200} << 20});
    runner.send("install_adb");
    answer = runner.answer();
    ASSERT_TRUE(answer) << runner.log();
    EXPECT_TRUE((*answer)["message"].get<std::string>().starts_with("磁盘空间不足: 下载需要 209715200 字节, 可用 "))
        << answer->dump();
    expect_old_tool(seen, before);
    EXPECT_FALSE(fs::exists(seen / "adb.download"));
    EXPECT_EQ(runner.finish(), 0);
}

TEST_F(InstallProcessTest, ADownloadCutByAKillGoesAtTheNextStatusCheckWhileALiveOneStays) {
    const std::string body = test::make_zip(adb_archive(kNewAdb, 1u << 20));
    const fs::path download = tools / "adb.download";
    // The archive trickles in over about six seconds.
    server.set(archive, {.body = body, .chunk = body.size() / 20 + 1, .pause = 300ms});

    // A program killed in the middle of its download leaves the partial archive.
    {
        Runner killed(home / "killed.log");
        killed.send("install_adb");
        ASSERT_TRUE(seen_midway(download, body.size())) << "the download was not caught midway";
        ::kill(killed.pid(), SIGKILL);
        ASSERT_TRUE(WIFSIGNALED(killed.wait()));
    }
    ASSERT_TRUE(fs::exists(download));

    // The next program's status check, as its start makes one, removes it.
    Runner next(home / "next.log");
    next.send("check_adb_status");
    auto answer = next.answer();
    ASSERT_TRUE(answer) << next.log();
    EXPECT_FALSE(fs::exists(download));
    EXPECT_NE(next.log().find("已删除中断的安装留下的文件: " + text::quoted(download)), std::string::npos) << next.log();

    // The download of an install that runs in another program stays, even while that program
    // stands still, and its install goes on to the end.
    Runner live(home / "live.log");
    live.send("install_adb");
    ASSERT_TRUE(seen_midway(download, body.size())) << "the download was not caught midway";
    ::kill(live.pid(), SIGSTOP);
    int stopped = 0;
    ASSERT_EQ(::waitpid(live.pid(), &stopped, WUNTRACED), live.pid());
    ASSERT_TRUE(WIFSTOPPED(stopped));
    const auto size_at_check = fs::file_size(download);
    next.send("check_adb_status");
    answer = next.answer();
    ASSERT_TRUE(answer) << next.log();
    EXPECT_EQ(fs::file_size(download), size_at_check);
    (void)rt::block_on(check_adb_installed(nullptr));  // and a check in a third program, this one
    EXPECT_EQ(fs::file_size(download), size_at_check);
    ::kill(live.pid(), SIGCONT);
    answer = live.answer();
    ASSERT_TRUE(answer) << live.log();
    EXPECT_EQ((*answer)["success"], true) << answer->dump();
    EXPECT_EQ(run_adb(tools / "adb/platform-tools/adb"), "Version 2.0-new\n");
    EXPECT_FALSE(fs::exists(download));
    EXPECT_EQ(live.finish(), 0);
    EXPECT_EQ(next.finish(), 0);
}

TEST_F(InstallProcessTest, AStatusCheckLeavesTheDownloadOfAnInstallInTheSameProgram) {
    const std::string body = test::make_zip(adb_archive(kNewAdb, 1u << 20));
    const fs::path download = tools / "adb.download";
    // About six seconds: the check below ends long before.
    server.set(archive, {.body = body, .chunk = body.size() / 20 + 1, .pause = 300ms});
    auto install = std::async(std::launch::async,
                              [&] { return rt::block_on(install_adb_tool(nullptr, server.url(archive))); });
    ASSERT_TRUE(seen_midway(download, body.size())) << "the download was not caught midway";
    (void)rt::block_on(check_adb_installed(nullptr));
    const bool still_downloading = install.wait_for(0s) != std::future_status::ready;
    EXPECT_TRUE(fs::exists(download));
    const auto done = install.get();
    ASSERT_TRUE(still_downloading) << "the machine was too slow to check while the download ran";
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(run_adb(tools / "adb/platform-tools/adb"), "Version 2.0-new\n");
}

TEST(InstallProcessCredentials, NoFileHoldsAPasswordWhileUvRunsNorAfterTheProgramIsKilled) {
    test::FakeToolsEnv fake;
    std::random_device rd;
    const std::string password = fmt::format("S3CRET-{:08x}{:08x}", rd(), rd());  // of this run alone
    test::LoopbackHttpServer http;
    http.set("/latest.json", {.body = R"({"version":"0.2.0","url":"https://carol:)" + password +
                                       R"(@pkg.example.invalid/quorvel-0.2.0.whl","checksum":"","release_date":"","release_notes":"","min_client_version":"0.1.0","changelog":[]})"});
    fake.env("UPDATE_CHECK_URL", http.url("/latest.json"));
    fake.env("PYPI_INDEX_URL", "https://bob:" + password + "@pypi.example.invalid/simple/");
    fake.env("no_proxy", "127.0.0.1,localhost");
    fake.env("QUORVEL_FAKE_UV_HOLD", (fake.root() / "never").string());  // uv waits until it is killed

    Runner runner(fake.root() / "runner.log");
    runner.send("install_tool");
    std::optional<Json> uv;
    ASSERT_TRUE(test::eventually([&] {
        for (const Json& call : fake.calls("uv"))
            if (call["argv"][0] == "tool" && call["argv"][1] == "install") uv = call;
        return uv.has_value();
    })) << runner.log();
    // uv read both passwords, while no file held either.
    EXPECT_EQ((*uv)["netrc"]["hosts"], Json({{"pkg.example.invalid", {"carol", password}},
                                              {"pypi.example.invalid", {"bob", password}}}));
    EXPECT_EQ(fake.files_holding(password), std::vector<fs::path>{});

    // The program is killed while uv runs: uv goes with it, and leaves no file holding either.
    ::kill(runner.pid(), SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(runner.wait()));
    ASSERT_TRUE(test::eventually([&] { return !test::process_alive((*uv)["pid"].get<pid_t>()); }));
    EXPECT_EQ(fake.files_holding(password), std::vector<fs::path>{});

    // Nor after the next start.
    Runner next(fake.root() / "next.log");
    next.send("check_uv_status");
    ASSERT_TRUE(next.answer()) << next.log();
    EXPECT_EQ(next.finish(), 0);
    EXPECT_EQ(fake.files_holding(password), std::vector<fs::path>{});
}

TEST_F(InstallProcessTest, AnArchiveThatWouldUnpackBelowTheFloorIsRefused) {
    auto on = old_tool_on_tmpfs(48u << 20);
    if (on.no_tmpfs) GTEST_SKIP() << "no private tmpfs here: " << *on.no_tmpfs;
    Runner& runner = *on.runner;
    ASSERT_TRUE(on.installed) << runner.log();
    const fs::path& seen = on.seen;
    const auto& before = on.before;
    const auto free_before = platform::free_space(seen);
    ASSERT_TRUE(free_before);

    // Archives of a few KiB by the packaged writers, whose zeros unpack to `payload` bytes.
    const fs::path src = home / "src", zip = home / "made.zip";
    test::write_file(src / "platform-tools/adb", kNewAdb);
    fs::permissions(src / "platform-tools/adb", fs::perms::owner_exec, fs::perm_options::add);
    const std::string python = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.write("platform-tools/adb")
    z.write("platform-tools/payload.bin")
)";
    const struct {
        const char* what;
        rt::ChildSpec make;
        std::size_t payload;
        bool fits;  // leaves the 32 MiB floor free
    } cases[] = {
        {"Info-ZIP zip, 30 MiB on 48", {.program = "zip", .args = {"-q", "-r", zip.string(), "platform-tools"}, .cwd = src},
         30u << 20, false},
        {"Python zipfile, 30 MiB on 48", {.program = "python3", .args = {"-c", python, zip.string()}, .cwd = src},
         30u << 20, false},
        {"Info-ZIP zip, 8 MiB on 48", {.program = "zip", .args = {"-q", "-r", zip.string(), "platform-tools"}, .cwd = src},
         8u << 20, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_file(src / "platform-tools/payload.bin", std::string(c.payload, '\0'));
        fs::remove(zip);
        auto made = rt::run_blocking(c.make);
        ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error());
        ASSERT_LT(fs::file_size(zip), std::uintmax_t{256} << 10);
        server.set(archive, {.body = test::read_file(zip)});

        runner.send("install_adb");
        auto answer = runner.answer();
        ASSERT_TRUE(answer) << runner.log();
        EXPECT_FALSE(fs::exists(seen / "adb.download"));
        EXPECT_FALSE(fs::exists(seen / "adb.staging"));
        if (c.fits) {
            EXPECT_EQ((*answer)["success"], true) << answer->dump();
            EXPECT_EQ(run_adb(seen / "adb/platform-tools/adb"), "Version 2.0-new\n");
            continue;
        }
        // The same text as a download beyond the floor; nothing is unpacked, the old tool stays.
        const std::string message = (*answer)["message"];
        std::smatch m;
        ASSERT_TRUE(std::regex_match(message, m, std::regex("磁盘空间不足: 解压需要 ([0-9]+) 字节, 可用 ([0-9]+) 字节 "
                                                            "\\(至少保留 33554432 字节\\)")))
            << message;
        EXPECT_GE(std::stoull(m[1]), c.payload);
        EXPECT_GT(std::stoull(m[2]), std::uint64_t{44} << 20) << "room for the payload, but not above the floor";
        expect_old_tool(seen, before);
        const auto free_after = platform::free_space(seen);
        ASSERT_TRUE(free_after);
        EXPECT_EQ(*free_after, *free_before);
    }
    EXPECT_EQ(runner.finish(), 0);
}

// strace with the runner below it, writing every call of `calls` to `log` with the paths of
// descriptors; `more` adds options (fault injection). None when strace cannot trace here.
std::optional<std::vector<std::string>> strace(const fs::path& log, const std::string& calls,
                                               std::vector<std::string> more = {}) {
    auto probe = rt::run_blocking({.program = "strace", .args = {"-qq", "-e", "trace=none", "true"}});
    if (!probe || !probe->status.success()) return std::nullopt;
    std::vector<std::string> args = {"strace", "-f", "-qq", "-y", "-o", log.string(), "-e", "trace=" + calls};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back("--");
    return args;
}

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    std::istringstream in(test::read_file(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// One traced call: where its line starts and where it ends (strace -f splits a call that
// another thread interrupts into "<unfinished ...>" and "<... resumed>"), and its whole text.
struct Call {
    std::size_t start = 0, end = 0;
    std::string text;
};

std::vector<Call> calls_of(const std::vector<std::string>& lines) {
    std::vector<Call> calls;
    std::map<std::string, Call> pending;  // by thread id
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        const std::string tid = l.substr(0, l.find(' '));
        if (const auto cut = l.find(" <unfinished ...>"); cut != std::string::npos) {
            pending[tid] = {i, i, l.substr(0, cut)};
        } else if (const auto resumed = l.find(" resumed>"); resumed != std::string::npos && pending.contains(tid)) {
            Call c = pending[tid];
            pending.erase(tid);
            c.end = i;
            c.text += std::regex_replace(l.substr(resumed + 9), std::regex("^\\) +="), ") =");  // strace pads it
            calls.push_back(c);
        } else {
            calls.push_back({i, i, l});
        }
    }
    return calls;
}

TEST_F(InstallProcessTest, EveryFileAndFolderIsOnDiskBeforeTheSwapAndTheSwapAfter) {
    {
        Runner runner(home / "old.log");
        install_old(runner, tools);
        EXPECT_EQ(runner.finish(), 0);
    }
    // The user's file beside the tool is carried over into a folder the archive does not have.
    test::write_file(tools / "adb/settings/user.json", "the user's settings");
    auto items = adb_archive(kNewAdb);
    items.push_back({"platform-tools/lib/deep/x.so", "a file whose folders the archive does not list"});
    const std::vector<std::string> unpacked = {"platform-tools/adb", "platform-tools/NOTICE.txt",
                                               "platform-tools/lib/deep/x.so"};

    const std::string calls = "fsync,fdatasync,syncfs,sync,rename,renameat,renameat2,link,linkat";
    const std::string staged = (tools / "adb.staging").string(), live = (tools / "adb").string();
    const struct {
        const char* what;
        std::vector<std::string> inject;
        std::vector<std::string> swap;  // what the line of the swap holds
        bool copies;                    // the carried file is a copy, which is synced too
    } cases[] = {
        {"swap in one step", {}, {"renameat2(", "\"" + staged + "\"", "\"" + live + "\"", "RENAME_EXCHANGE) = 0"}, false},
        {"two renames where folders cannot be swapped", {"-e", "inject=renameat2:error=EINVAL"},
         {"rename(\"" + staged + "\", \"" + live + "\") = 0"}, false},
        {"copies where links cannot be made", {"-e", "inject=link,linkat:error=EXDEV"},
         {"renameat2(", "\"" + staged + "\"", "\"" + live + "\"", "RENAME_EXCHANGE) = 0"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path trace = home / "trace.txt";
        const auto wrapper = strace(trace, calls, c.inject);
        if (!wrapper) GTEST_SKIP() << "strace cannot trace here";
        serve(items);
        Runner runner(home / "runner.log", {}, *wrapper);
        runner.send("install_adb");
        auto answer = runner.answer();
        ASSERT_TRUE(answer && (*answer)["success"] == true) << runner.log();
        EXPECT_EQ(runner.finish(), 0);
        EXPECT_EQ(run_adb(tools / "adb/platform-tools/adb"), "Version 2.0-new\n");
        EXPECT_EQ(test::read_file(tools / "adb/settings/user.json"), "the user's settings");

        const std::string all = test::read_file(trace);
        const auto traced = calls_of(lines_of(trace));
        // Only what the install wrote goes to disk: never the whole file system.
        const std::regex whole_disk("^[0-9]+ (syncfs|sync)\\(");
        for (const Call& call : traced) EXPECT_FALSE(std::regex_search(call.text, whole_disk)) << call.text;
        auto synced = [&](const fs::path& p) -> std::optional<Call> {
            for (const Call& call : traced) {
                if (call.text.find(" fsync(") != std::string::npos && call.text.ends_with("<" + p.string() + ">) = 0")) {
                    return call;
                }
            }
            return std::nullopt;
        };
        const auto first = [](const std::vector<Call>& v, auto key) {
            return std::ranges::min(v | std::views::transform(key));
        };
        const auto last = [](const std::vector<Call>& v, auto key) {
            return std::ranges::max(v | std::views::transform(key));
        };

        std::vector<Call> files, folders;
        std::vector<std::string> files_expected = unpacked;
        if (c.copies) files_expected.push_back("settings/user.json");
        for (const auto& rel : files_expected) {
            const auto call = synced(fs::path(staged) / rel);
            ASSERT_TRUE(call) << rel << " was not synced\n" << all;
            files.push_back(*call);
        }
        folders.push_back(synced(staged).value_or(Call{}));
        ASSERT_FALSE(folders.back().text.empty()) << all;
        for (const auto& entry : fs::recursive_directory_iterator(tools / "adb")) {
            if (!entry.is_directory()) continue;
            const auto call = synced(fs::path(staged) / fs::relative(entry.path(), tools / "adb"));
            ASSERT_TRUE(call) << entry.path() << " was not synced\n" << all;
            folders.push_back(*call);
        }
        EXPECT_EQ(folders.size(), 5u) << "the tree, platform-tools, lib, lib/deep and settings";

        const auto moved = std::ranges::find_if(traced, [&](const Call& call) {
            return call.text.find("rename") != std::string::npos && call.text.find("\"" + live + "\"") != std::string::npos;
        });
        const auto swap = std::ranges::find_if(traced, [&](const Call& call) {
            return std::ranges::all_of(c.swap, [&](auto& s) { return call.text.find(s) != std::string::npos; });
        });
        ASSERT_NE(swap, traced.end()) << all;
        const auto parent = std::ranges::find_if(traced, [&](const Call& call) {
            return call.start > swap->end && call.text.find(" fsync(") != std::string::npos &&
                   call.text.ends_with("<" + tools.string() + ">) = 0");
        });
        // Files, then folders, then the swap, then the folder that holds it.
        EXPECT_LT(last(files, &Call::end), first(folders, &Call::start)) << all;
        EXPECT_LT(last(folders, &Call::end), moved->start) << all;
        EXPECT_NE(parent, traced.end()) << "the tools folder is synced after the swap\n" << all;
    }
}

TEST_F(InstallProcessTest, AFileThatCannotReachTheDiskFailsTheInstallAndKeepsTheOldTool) {
    Runner first(home / "old.log");
    const auto before = install_old(first, tools);
    EXPECT_EQ(first.finish(), 0);
    // The first sync of the install, one of the unpacked files, fails as a failing disk would.
    const auto wrapper = strace(home / "trace.txt", "fsync", {"-e", "inject=fsync:error=EIO:when=1"});
    if (!wrapper) GTEST_SKIP() << "strace cannot trace here";
    serve(adb_archive(kNewAdb));
    Runner runner(home / "runner.log", {}, *wrapper);
    runner.send("install_adb");
    auto answer = runner.answer();
    ASSERT_TRUE(answer) << runner.log();
    EXPECT_EQ((*answer)["message"], "写入文件失败: Input/output error (os error 5)") << test::read_file(home / "trace.txt");
    EXPECT_EQ(runner.finish(), 0);
    expect_old_tool(tools, before);
    EXPECT_FALSE(fs::exists(tools / "adb.staging"));
    EXPECT_FALSE(fs::exists(tools / "adb.download"));
}

TEST_F(InstallProcessTest, KilledBetweenTheTwoRenamesTheNextStatusCheckPutsTheOldToolBack) {
    {
        Runner runner(home / "old.log");
        install_old(runner, tools);
        EXPECT_EQ(runner.finish(), 0);
    }
    // No swap in one step, and the runner is killed as it starts the second rename: the tool
    // folder is gone, the old tree waits under its retired name and the new one is staged.
    const auto wrapper = strace(home / "trace.txt", "renameat2,rename",
                                {"-e", "inject=renameat2:error=EINVAL", "-e", "inject=rename:signal=SIGKILL:when=2"});
    if (!wrapper) GTEST_SKIP() << "strace cannot trace here";
    serve(adb_archive(kNewAdb));
    {
        Runner runner(home / "killed.log", {}, *wrapper);
        runner.send("install_adb");
        EXPECT_FALSE(runner.answer()) << runner.log();
        runner.wait();
    }
    ASSERT_FALSE(fs::exists(tools / "adb")) << test::read_file(home / "trace.txt");
    ASSERT_EQ(run_adb(tools / "adb.old/platform-tools/adb"), "Version 1.0-old\n");
    ASSERT_EQ(run_adb(tools / "adb.staging/platform-tools/adb"), "Version 2.0-new\n");

    // A status check, not only an install, finds the old tool where it was.
    Runner next(home / "next.log");
    next.send("check_adb_status");
    auto answer = next.answer();
    ASSERT_TRUE(answer) << next.log();
    EXPECT_EQ((*answer)["data"]["install_path"], (tools / "adb/platform-tools/adb").string()) << answer->dump();
    EXPECT_EQ((*answer)["data"]["version"], "1.0-old");
    EXPECT_FALSE(fs::exists(tools / "adb.old"));

    next.send("install_adb");
    answer = next.answer();
    ASSERT_TRUE(answer && (*answer)["success"] == true) << next.log();
    EXPECT_EQ(run_adb(tools / "adb/platform-tools/adb"), "Version 2.0-new\n");
    EXPECT_FALSE(fs::exists(tools / "adb.staging"));
    EXPECT_EQ(next.finish(), 0);
}

}  // namespace
}  // namespace quorvel::server
