// The local API server through the commands and the process manager, with the fake uv and
// service tool as real child processes and the manifest on a loopback HTTP server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "runtime/child.hpp"
#include "runtime/task.hpp"
#include "scrcpy/manager.hpp"
#include "server/network_info.hpp"
#include "server/process_manager.hpp"
#include "server/time_text.hpp"
#include "server_fixture.hpp"

using namespace quorvel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kManager = "quorvel_lib::server::process_manager";
constexpr const char* kCommands = "quorvel_lib::commands::server";

std::string manifest(const std::string& version) {
    return R"({"version":")" + version + R"(","url":"https://pkg.invalid/quorvel-)" + version +
           R"(.whl","checksum":"sha256:00","release_date":"2026-04-01","release_notes":"n","min_client_version":"0.1.0","changelog":[]})";
}

// A port that is free now, with its successor free too.
std::uint16_t free_port() {
    for (;;) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        ::close(fd);
        const std::uint16_t p = ntohs(addr.sin_port);
        if (p < 65535 && server::is_port_available(static_cast<std::uint16_t>(p + 1))) return p;
    }
}

bool can_connect(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Ends `pid` only while its environment holds the entry `marker`. Asked and signalled through
// one pidfd, so the answer and the signal concern the same process.
void kill_if_marked(pid_t pid, const std::string& marker) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;
    std::istringstream entries(test::read_file("/proc/" + std::to_string(pid) + "/environ"));
    for (std::string entry; std::getline(entries, entry, '\0');) {
        if (entry == marker) {
            (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
            break;
        }
    }
    ::close(fd);
}

// A process watched through a pidfd taken while it runs, so that whether it has ended can be
// asked after it was reaped, without taking a later holder of its id for it.
class Watch {
public:
    explicit Watch(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    Watch(const Watch&) = delete;
    ~Watch() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The pidfd becomes readable when the process ends. Waits up to 10 s for that.
    bool ends() const {
        pollfd p{fd_, POLLIN, 0};
        return fd_ >= 0 && ::poll(&p, 1, 10'000) == 1;
    }

private:
    int fd_;
};

// Another program's process: a `sleep` leading a process group of its own, as a shell's job
// does. Ended and reaped when the object goes.
struct Bystander {
    std::unique_ptr<rt::Child> proc;
    Bystander() = default;
    explicit Bystander(std::unique_ptr<rt::Child> p) : proc(std::move(p)) {}
    Bystander(Bystander&&) = default;
    Bystander& operator=(Bystander&&) = default;
    ~Bystander() {
        if (proc && proc->kill()) (void)rt::block_on(proc->wait());
    }
};

constexpr const char* kLastPid = "/proc/sys/kernel/ns_last_pid";

// Sets the id the kernel last gave out, so that the next process gets the next free one.
bool set_last_pid(pid_t last) {
    const int fd = ::open(kLastPid, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string text = std::to_string(last);
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

pid_t last_pid() {
    const std::string last = test::read_file(kLastPid);
    return last.empty() ? 0 : std::stoi(last);
}

// Whether this process may steer process ids (root): it writes back the value it reads.
bool can_steer_pids() {
    const pid_t last = last_pid();
    return last > 0 && set_last_pid(last);
}

// Starts a bystander with the process id `target` when the kernel gives it: the next id is
// steered to `target` before each try. Another program on the machine may start a process
// between the steering and the try (a compile beside the tests starts many) and take the id:
// that process is waited out, for `patience` at most, and the steering tried again. None when
// the id stays in use past `patience` (the kernel hands out only free ids). The counter is put
// back where it was, so that other programs do not go on getting ids that were given up a moment
// ago.
Bystander bystander_with_pid(pid_t target, std::chrono::milliseconds patience = 0ms) {
    const pid_t front = last_pid();
    const auto until = std::chrono::steady_clock::now() + patience;
    // Sought once: the less the try does after the steering, the fewer processes come in between.
    const auto sleeper = rt::resolve_program({.program = "sleep"});
    Bystander got;
    for (int attempt = 0; sleeper && attempt < 1000 && !got.proc; ++attempt) {
        if (!set_last_pid(target - 1)) break;
        auto started = rt::Child::start({.program = sleeper->string(), .args = {"600"}, .out = rt::Stdio::Null,
                                         .err = rt::Stdio::Null},
                                        rt::executor());
        if (!started) break;
        Bystander b(std::move(*started));
        if (b.proc->pid() == target) {
            got = std::move(b);
            break;
        }
        const auto in_use = [target] { return ::kill(target, 0) == 0 || errno == EPERM; };
        while (in_use() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
        if (in_use()) break;
    }
    if (front > last_pid()) (void)set_last_pid(front);
    return got;
}

// What the kernel keeps of the process with id `pid`: its state, its parent and its start (in
// clock ticks since boot), which tells it from a later holder of the id. None when no process has
// the id.
struct ProcStat {
    char state = '?';
    pid_t parent = 0;
    unsigned long long start = 0;
};

std::optional<ProcStat> proc_stat(pid_t pid) {
    const std::string text = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    ProcStat st;
    fields >> st.state >> st.parent;
    std::string skipped;
    for (int i = 0; i < 17; ++i) fields >> skipped;  // from the group to the interval timer
    fields >> st.start;
    if (!fields) return std::nullopt;
    return st;
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        http.set("/latest.json", {.body = manifest("0.2.0")});
        fake.env("UPDATE_CHECK_URL", http.url("/latest.json"));
        fake.env("PYPI_INDEX_URL", "http://127.0.0.1:9/simple");
        fake.env("PYTHON_INSTALL_MIRROR", "http://127.0.0.1:9/python");
        fake.env("QUORVEL_FAKE_UV_LIST", "quorvel v0.2.0\n- quorvel\n");
    }

    void TearDown() override {
        if (state && state->process_manager) (void)rt::block_on(manager().stop());
        // Whatever a test left running of what the fakes started ends here. Most of the
        // recorded ids ended long ago and may belong to anyone now (tests here steer ids on
        // purpose): only a process that still carries this test's state folder is ended.
        const std::string marker = "QUORVEL_FAKE_STATE=" + fake.state().string();
        for (const auto& c : fake.calls()) {
            for (const char* key : {"pid", "grandchild"}) {
                if (c.contains(key)) kill_if_marked(c[key].get<pid_t>(), marker);
            }
        }
    }

    // The managers read the configuration when built: after the test's environment is set.
    void build() {
        state = std::make_shared<ManagedState>();
        state->process_manager = std::make_shared<rt::Mutex<server::ProcessManager>>();
        state->process_manager->unsafe_get().app_handle = host;
    }

    server::ProcessManager& manager() { return state->process_manager->unsafe_get(); }
    commands::CallContext ctx() { return {host, state, "main"}; }

    Json call(const std::string& name, Json args = Json::object()) {
        return test::answer_json(rt::block_on(commands::call_command(name, std::move(args), ctx())));
    }

    Json start(std::uint16_t port, const std::string& app_type = "zuoyebang") {
        return call("start_server", {{"request", {{"port", port}, {"app_type", app_type}}}});
    }

    std::vector<Json> server_logs() const {
        std::vector<Json> out;
        for (const auto& e : host->events())
            if (e.name == "server-log") out.push_back(e.payload);
        return out;
    }

    test::FakeToolsEnv fake;
    test::LoopbackHttpServer http;
    std::shared_ptr<MemoryHost> host = std::make_shared<MemoryHost>();
    std::shared_ptr<ManagedState> state;
};

void expect_status_keys(const Json& status) {
    std::vector<std::string> keys;
    for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"is_running", "pid", "port", "start_time", "last_log", "uptime", "mode"}));
}

TEST_F(ServerTest, DevelopmentStartRunsUvInTheProjectAndTheStopEndsTheTree) {
    fake.env("SERVER_MODE", "development");
    fake.env("LOCAL_PY_PATH", "../py");
    fake.env("QUORVEL_FAKE_SERVER", "grandchild");
    fs::create_directories(fake.root() / "app");
    test::write_file(fake.root() / "py" / "pyproject.toml", "[project]\nname = \"quorvel\"\n");
    test::ScopedCwd cwd(fake.root() / "app");
    build();
    const std::uint16_t port = free_port();
    const std::string folder = (fake.root() / "app").string() + "/../py";

    Json reply = start(port, "xiaoyuan");
    ASSERT_TRUE(reply["success"].get<bool>()) << reply.dump();
    EXPECT_EQ(reply["message"], "服务器启动成功，端口: " + std::to_string(port));
    EXPECT_TRUE(reply["error"].is_null());

    auto uv = fake.calls("uv");
    ASSERT_EQ(uv.size(), 1u);
    const pid_t uv_pid = uv[0]["pid"];
    EXPECT_EQ(uv[0]["argv"], Json({"run", "--directory", folder, "quorvel", "start", "--app", "xiaoyuan", std::to_string(port)}));
    EXPECT_EQ(uv[0]["pgid"], uv_pid) << "the server leads its own process group";
    EXPECT_EQ(uv[0]["env"]["PYTHONUNBUFFERED"], "1");
    EXPECT_EQ(uv[0]["env"]["UV_PYTHON_INSTALL_MIRROR"], "http://127.0.0.1:9/python");
    const std::string uv_folder = fake.tools_uv().parent_path().string();
    const std::string inherited = fake.command_folder().string() + ":/usr/bin:/bin";
    EXPECT_EQ(uv[0]["env"]["PATH"], uv_folder + ":/usr/bin:" + inherited);

    const Json& status = reply["data"];
    expect_status_keys(status);
    EXPECT_EQ(status["is_running"], true);
    EXPECT_EQ(status["pid"], uv_pid);
    EXPECT_EQ(status["port"], port);
    EXPECT_TRUE(server::parse_rfc3339(status["start_time"].get<std::string>()));
    EXPECT_EQ(status["last_log"], fmt::format("服务器启动中 [开发模式], PID: {}, 端口: {}", uv_pid, port));
    EXPECT_EQ(status["uptime"], "0小时0分钟");
    EXPECT_EQ(status["mode"], "开发模式");

    auto quorvel = fake.calls("quorvel");
    ASSERT_EQ(quorvel.size(), 1u);
    EXPECT_EQ(quorvel[0]["pgid"], uv_pid);
    const pid_t server_pid = quorvel[0]["pid"], grandchild = quorvel[0]["grandchild"];
    EXPECT_TRUE(test::eventually([&] { return can_connect(port); }));

    test::expect_in_order(test::messages(kManager), {
        fmt::format("启动Python API服务器，端口: {}, 应用类型: xiaoyuan", port),
        "开发模式：使用本地 Python 包，应用类型: xiaoyuan",
        "检查本地包路径: " + folder,
        "pyproject.toml 路径: " + folder + "/pyproject.toml",
        "找到本地 Python 包: " + folder,
        "使用固定目录中的 UV: " + fake.tools_uv().string(),
        "Windows: 添加 UV 工具目录到 PATH: " + uv_folder,
        "添加 ADB 到 PATH: /usr/bin",
        "最终 PATH: " + uv_folder + ":/usr/bin:" + inherited,
        "Windows Build Number: 0, Win11: false",
        "Windows 10 [开发模式]: 使用 CREATE_NO_WINDOW 启动",
        fmt::format("执行命令: uv run --directory {} --app xiaoyuan start {}", folder, port),
        fmt::format("Python API服务器进程已启动，PID: {}，等待验证...", uv_pid),
        fmt::format("Python API服务器启动成功，PID: {}", uv_pid),
    });
    test::expect_in_order(test::messages(kCommands), {
        fmt::format("收到启动服务器请求，端口: {}, 应用类型: xiaoyuan", port),
        fmt::format("准备调用 start_server，使用端口: {}", port),
        "start_server 调用完成，结果: true",
        "准备获取服务器状态",
        fmt::format("服务器启动成功: 服务器启动成功，端口: {}, 状态: is_running=true, pid=Some({})", port, uv_pid),
        "准备返回响应",
    });

    const Watch uv_run(uv_pid), server_run(server_pid), grandchild_run(grandchild);
    Json stopped = call("stop_server");
    ASSERT_TRUE(stopped["success"].get<bool>()) << stopped.dump();
    EXPECT_TRUE(uv_run.ends());
    EXPECT_TRUE(server_run.ends());
    EXPECT_TRUE(grandchild_run.ends());
}

TEST_F(ServerTest, ProductionStartForwardsOutputAndStopResetsTheStatus) {
    build();
    Json reply = call("start_server");  // no request: port 8000 (or the next free one), "zuoyebang"
    ASSERT_TRUE(reply["success"].get<bool>()) << reply.dump();
    const std::uint16_t port = reply["data"]["port"];
    EXPECT_GE(port, 8000);
    EXPECT_EQ(test::messages(kCommands).front(), "收到启动服务器请求，端口: 8000, 应用类型: zuoyebang");

    auto quorvel = fake.calls("quorvel");
    ASSERT_EQ(quorvel.size(), 1u);
    const pid_t pid = quorvel[0]["pid"];
    EXPECT_EQ(quorvel[0]["argv"], Json({"start", "--app", "zuoyebang", std::to_string(port)}));
    EXPECT_EQ(quorvel[0]["pgid"], pid);
    EXPECT_EQ(quorvel[0]["env"]["PYTHONUNBUFFERED"], "1");
    EXPECT_TRUE(quorvel[0]["env"]["UV_PYTHON_INSTALL_MIRROR"].is_null());
    EXPECT_EQ(reply["data"]["pid"], pid);
    EXPECT_EQ(reply["data"]["mode"], "生产模式");
    // Up to date and on PATH: only the tool list ran.
    auto uv = fake.calls("uv");
    ASSERT_EQ(uv.size(), 1u);
    EXPECT_EQ(uv[0]["argv"], Json({"tool", "list"}));
    EXPECT_EQ(uv[0]["pgid"], uv[0]["pid"]);

    test::expect_in_order(test::messages(kManager), {
        "生产模式：使用远程安装的包，应用类型: zuoyebang",
        "检查工具版本...",
        "获取已安装的 quorvel 工具版本",
        "已安装工具版本: 0.2.0",
        "工具已是最新版本: v0.2.0",
        "Windows 10 [生产模式]: 使用 CREATE_NO_WINDOW 启动",
        fmt::format("执行命令: quorvel start --app zuoyebang {}", port),
    });
    for (const auto& m : test::messages(kManager)) EXPECT_EQ(m.find("update-shell"), std::string::npos) << m;

    // The output: one event and one record per non-blank line, graded on stderr.
    ASSERT_TRUE(test::eventually([&] { return server_logs().size() >= 6; })) << server_logs().size();
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& e : server_logs()) {
        lines.emplace_back(e["level"], e["message"]);
        EXPECT_TRUE(std::regex_match(e["timestamp"].get<std::string>(), std::regex(R"(\d\d:\d\d:\d\d)")));
        EXPECT_EQ(e.begin().key(), "timestamp");
    }
    const std::vector<std::pair<std::string, std::string>> out_lines = {{"stdout", "服务启动 ok\r"}, {"stdout", "中文日志"}};
    const std::vector<std::pair<std::string, std::string>> err_lines = {
        {"stderr", "INFO: Uvicorn running"}, {"stderr", "WARNING: slow start"},
        {"stderr", "Traceback (most recent call last):"}, {"stderr", "plain stderr line"}};
    std::vector<std::pair<std::string, std::string>> got_out, got_err;
    for (auto& l : lines) (l.first == "stdout" ? got_out : got_err).push_back(l);
    EXPECT_EQ(got_out, out_lines);
    EXPECT_EQ(got_err, err_lines);

    std::vector<std::pair<log::Level, std::string>> output_records;
    for (const auto& r : test::records(kManager))
        if (r.message.starts_with("[Python ")) output_records.emplace_back(r.level, r.message);
    auto has = [&](log::Level level, const std::string& message) {
        return std::find(output_records.begin(), output_records.end(), std::make_pair(level, message)) != output_records.end();
    };
    EXPECT_EQ(output_records.size(), 6u);
    EXPECT_TRUE(has(log::Level::Info, test::as_record("[Python STDOUT] 服务启动 ok\r")));
    EXPECT_TRUE(has(log::Level::Info, "[Python STDOUT] 中文日志"));
    EXPECT_TRUE(has(log::Level::Info, "[Python STDERR] INFO: Uvicorn running"));
    EXPECT_TRUE(has(log::Level::Warn, "[Python STDERR] WARNING: slow start"));
    EXPECT_TRUE(has(log::Level::Error, "[Python STDERR] Traceback (most recent call last):"));
    EXPECT_TRUE(has(log::Level::Warn, "[Python STDERR] plain stderr line"));

    // The stop.
    const Watch server_run(pid);
    Json stopped = call("stop_server");
    EXPECT_EQ(stopped["success"], true);
    EXPECT_EQ(stopped["message"], "服务器已停止");
    EXPECT_TRUE(stopped["error"].is_null());
    EXPECT_EQ(dump_compact(stopped["data"]),
              fmt::format(R"({{"is_running":false,"pid":null,"port":{},"start_time":null,"last_log":"服务器已停止","uptime":null,"mode":"生产模式"}})", port));
    EXPECT_TRUE(server_run.ends());
    test::expect_in_order(test::messages(kManager), {
        "停止Python API服务器",
        fmt::format("Windows: Kill 进程树 {}", pid),
        "taskkill 命令执行成功",
        " 等待进程退出（最多 3 秒）...",
        "进程已退出，状态: signal: 9 (SIGKILL)",
        "Python API服务器已停止",
    });
    EXPECT_TRUE(test::eventually([&] {
        auto m = test::messages(kManager);
        return test::count_of(m, "Python stdout 读取任务已结束") == 1 && test::count_of(m, "Python stderr 读取任务已结束") == 1;
    }));

    Json again = call("stop_server");
    EXPECT_EQ(dump_compact(again), R"({"success":false,"data":null,"message":"服务器未运行","error":null})");
    test::expect_in_order(test::messages(kCommands), {"收到停止服务器请求", "服务器停止成功: 服务器已停止", "收到停止服务器请求",
                                                      "服务器停止失败: 服务器未运行"});
}

TEST_F(ServerTest, FirstProductionStartRunsTheToolJustInstalledNotTheProgramItself) {
    // The first run: the tool is not installed and its command folder is not on PATH, where
    // this program itself stands under the tool's name ahead of it (as an install in
    // /usr/local/bin would); update-shell succeeds, which changes nothing for this process.
    fs::remove(fake.command_folder() / "quorvel");
    fake.env("QUORVEL_FAKE_UV_LIST", std::nullopt);
    const fs::path own_install = fake.root() / "bin";
    fs::create_directories(own_install);
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), own_install / "quorvel");
    fake.env("PATH", own_install.string() + ":/usr/bin:/bin");
    // Were this binary started as the service after all, it would run none of its tests.
    fake.env("GTEST_FILTER", "-*");
    build();
    const std::uint16_t port = free_port();

    Json reply = start(port);
    ASSERT_TRUE(reply["success"].get<bool>()) << reply.dump();
    std::vector<Json> uv_runs;
    for (const auto& c : fake.calls("uv")) uv_runs.push_back(Json({c["argv"][0], c["argv"][1]}));
    EXPECT_EQ(uv_runs, (std::vector<Json>{Json({"tool", "list"}), Json({"tool", "install"}), Json({"tool", "update-shell"})}));
    auto quorvel = fake.calls("quorvel");
    ASSERT_EQ(quorvel.size(), 1u);
    EXPECT_EQ(quorvel[0]["argv"], Json({"start", "--app", "zuoyebang", std::to_string(port)}));
    EXPECT_EQ(reply["data"]["pid"], quorvel[0]["pid"]);
    EXPECT_TRUE(test::eventually([&] { return can_connect(port); }));
}

// What stands on PATH ahead of the user command folder under the tool's name, where uv put the
// tool: the program itself in another form than its own file. The running program here is this
// test binary, which runs none of its tests when started as the service.
enum class StandIn {
    Copy,          // a copy of the program, as a packager's
    Wrapper,       // a script that runs it, as packagers ship
    UpgradedFile,  // what an upgrade renamed over the program's file while it runs
};

const char* stand_in_name(StandIn s) {
    switch (s) {
    case StandIn::Copy: return "Copy";
    case StandIn::Wrapper: return "Wrapper";
    case StandIn::UpgradedFile: return "UpgradedFile";
    }
    return "?";
}

void PrintTo(StandIn s, std::ostream* os) { *os << stand_in_name(s); }

class ProductionStartPastTheProgram : public ServerTest, public ::testing::WithParamInterface<StandIn> {
protected:
    static constexpr const char* kUpgradedRun = "QUORVEL_TEST_UPGRADED_RUN";

    // The upgrade needs a running program whose file can be replaced: a copy of this binary runs
    // this very test in the role of the program, and its result is this test's.
    void run_in_a_copy_that_gets_upgraded() {
        const fs::path installed = fake.root() / "installed";
        fs::create_directories(installed);
        fs::copy_file(fs::read_symlink("/proc/self/exe"), installed / "quorvel");
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Through env: this process never starts a copy of itself as its child.
        rt::ChildSpec spec{.program = "env",
                           .args = {(installed / "quorvel").string(),
                                    std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()}};
        spec.env[kUpgradedRun] = "1";
        auto out = rt::run_blocking(spec);
        ASSERT_TRUE(out) << out.error();
        EXPECT_TRUE(out->status.success()) << out->out << out->err;
        EXPECT_NE(out->out.find("[  PASSED  ] 1 test."), std::string::npos) << out->out;
    }

    // The stand-in first on PATH, the user command folder after it.
    void stand_in_first_on_path() {
        const fs::path folder = GetParam() == StandIn::UpgradedFile ? fs::read_symlink("/proc/self/exe").parent_path()
                                                                    : fake.root() / "stand-in";
        fs::create_directories(folder);
        put_stand_in(folder);
        fake.env("PATH", folder.string() + ":" + fake.command_folder().string() + ":/usr/bin:/bin");
        fake.env("GTEST_FILTER", "-*");
    }

    // Puts the stand-in into `folder`, as "quorvel".
    void put_stand_in(const fs::path& folder) {
        const fs::path self = fs::read_symlink("/proc/self/exe");
        const fs::path stand_in = folder / "quorvel";
        switch (GetParam()) {
        case StandIn::Copy:
            fs::copy_file(self, stand_in);
            break;
        case StandIn::Wrapper:
            test::write_script(stand_in, "#!/bin/sh\nexec '" + self.string() + "' \"$@\"\n");
            break;
        case StandIn::UpgradedFile:
            // The new version, renamed over the running program's file. Were it started as the
            // service, it would stay like a window does and never serve.
            test::write_script(folder / ".quorvel.new", "#!/bin/sh\nexec sleep 60\n");
            if (std::rename((folder / ".quorvel.new").c_str(), self.c_str()) != 0) ADD_FAILURE() << std::strerror(errno);
            break;
        }
    }
};

TEST_P(ProductionStartPastTheProgram, RunsTheToolThatUvInstalled) {
    if (GetParam() == StandIn::UpgradedFile && !std::getenv(kUpgradedRun)) return run_in_a_copy_that_gets_upgraded();
    stand_in_first_on_path();
    build();
    const std::uint16_t port = free_port();

    Json reply = start(port);
    ASSERT_TRUE(reply["success"].get<bool>()) << reply.dump();
    auto quorvel = fake.calls("quorvel");
    ASSERT_EQ(quorvel.size(), 1u) << "the tool was started";
    EXPECT_EQ(quorvel[0]["argv"], Json({"start", "--app", "zuoyebang", std::to_string(port)}));
    EXPECT_EQ(reply["data"]["pid"], quorvel[0]["pid"]);
    EXPECT_TRUE(test::eventually([&] { return can_connect(port); }));
    // The records of the start are those of any start.
    const std::string pid = std::to_string(quorvel[0]["pid"].get<pid_t>());
    test::expect_in_order(test::messages(kManager), {"执行命令: quorvel start --app zuoyebang " + std::to_string(port),
                                                     "Python API服务器启动成功，PID: " + pid});
}

// Without the tool's command, the start fails, and never with the program running in its place.
TEST_P(ProductionStartPastTheProgram, WithoutTheToolNothingServes) {
    if (GetParam() == StandIn::UpgradedFile && !std::getenv(kUpgradedRun)) return run_in_a_copy_that_gets_upgraded();
    stand_in_first_on_path();
    fs::remove(fake.command_folder() / "quorvel");
    build();

    Json reply = start(free_port());
    EXPECT_FALSE(reply["success"].get<bool>()) << reply.dump();
    // A script that runs the program cannot be told from the tool: it starts, and the program,
    // which takes no arguments, ends at once (here the test binary, which runs no test).
    EXPECT_EQ(reply["message"], GetParam() == StandIn::Wrapper
                                    ? "服务器启动失败：进程异常退出，请查看日志获取详细错误信息"
                                    : "启动失败: No such file or directory (os error 2)");
    EXPECT_TRUE(fake.calls("quorvel").empty());
}

INSTANTIATE_TEST_SUITE_P(OnPath, ProductionStartPastTheProgram,
                         ::testing::Values(StandIn::Copy, StandIn::Wrapper, StandIn::UpgradedFile),
                         [](const ::testing::TestParamInfo<StandIn>& p) { return std::string(stand_in_name(p.param)); });

TEST_F(ServerTest, EventTimestampsAreUtcClockTime) {
    fake.env("TZ", "Asia/Shanghai");  // eight hours from UTC, so a local stamp would show
    ::tzset();
    build();
    ASSERT_TRUE(start(free_port())["success"].get<bool>());
    ASSERT_TRUE(test::eventually([&] { return !server_logs().empty(); }));
    const std::string stamp = server_logs().front()["timestamp"];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    const int now_secs = utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec;
    const int stamp_secs = std::stoi(stamp.substr(0, 2)) * 3600 + std::stoi(stamp.substr(3, 2)) * 60 + std::stoi(stamp.substr(6, 2));
    const int diff = (now_secs - stamp_secs + 86400) % 86400;
    EXPECT_LT(diff, 60) << stamp;
}

TEST_F(ServerTest, ServerWithoutApplicationHandleOnlyLogs) {
    build();
    manager().app_handle = nullptr;
    ASSERT_TRUE(start(free_port())["success"].get<bool>());
    ASSERT_TRUE(test::eventually([&] {
        for (const auto& m : test::messages(kManager))
            if (m == "[Python STDERR] plain stderr line") return true;
        return false;
    }));
    EXPECT_TRUE(host->events().empty());
}

TEST_F(ServerTest, ProcessThatExitsDuringVerificationIsAStartFailure) {
    fake.env("QUORVEL_FAKE_SERVER", "exit_early");
    build();
    const std::uint16_t port = free_port();
    Json reply = start(port);
    EXPECT_EQ(reply["success"], false);
    EXPECT_TRUE(reply["data"].is_null());
    EXPECT_EQ(reply["message"], "服务器启动失败：进程异常退出，请查看日志获取详细错误信息");
    EXPECT_EQ(reply["error"]["error_type"], "unknown");
    EXPECT_EQ(reply["error"]["details"], reply["message"]);
    EXPECT_EQ(test::count_of(test::messages(kManager), "Python 服务器启动失败：进程在启动后立即退出"), 1u);
    test::expect_in_order(test::messages(kCommands),
                          {"start_server 调用完成，结果: false", "服务器启动失败: " + reply["message"].get<std::string>()});

    Json status = call("get_server_status");
    EXPECT_EQ(dump_compact(status["data"]),
              fmt::format(R"({{"is_running":false,"pid":null,"port":{},"start_time":null,"last_log":"服务器启动失败：进程异常退出，请查看日志","uptime":null,"mode":"生产模式"}})", port));
    // The readers still delivered the server's last words.
    EXPECT_TRUE(test::eventually([&] {
        for (const auto& e : server_logs())
            if (e["message"] == "ERROR: cannot start") return true;
        return false;
    }));
    // The slot was emptied.
    EXPECT_EQ(call("stop_server")["message"], "服务器未运行");
}

TEST_F(ServerTest, RunningServerIsNotStartedTwiceAndADeadOneIsNoticedAndReplaced) {
    build();
    const std::uint16_t port = free_port();
    Json first = start(port);
    ASSERT_TRUE(first["success"].get<bool>());
    const pid_t pid = first["data"]["pid"];

    Json second = start(port);
    EXPECT_EQ(second["success"], false);
    EXPECT_EQ(second["message"], "服务器已在运行中");
    EXPECT_EQ(second["error"]["error_type"], "unknown");
    EXPECT_EQ(second["error"]["message"], "启动失败");
    EXPECT_EQ(fake.calls("quorvel").size(), 1u);
    EXPECT_EQ(call("get_server_status")["data"]["pid"], pid);

    // The server dies on its own.
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(test::eventually([&] { return !test::process_alive(pid); }));
    const std::string notice = "检测到进程已退出，更新状态";
    for (int i = 0; i < 2; ++i) {
        Json status = call("get_server_status");
        EXPECT_EQ(status["success"], true);
        EXPECT_EQ(status["message"], "状态获取成功");
        EXPECT_EQ(status["data"]["is_running"], false);
        EXPECT_TRUE(status["data"]["pid"].is_null());
        EXPECT_EQ(status["data"]["last_log"], "服务器进程意外退出");
        EXPECT_EQ(status["data"]["port"], port);
        EXPECT_EQ(test::count_of(test::messages(kManager), notice), 1u);
    }
    EXPECT_EQ(test::messages(kCommands).back(), "获取服务器状态: 运行中=false, PID=None");

    // A new start replaces the dead record.
    Json third = start(port);
    ASSERT_TRUE(third["success"].get<bool>()) << third.dump();
    EXPECT_NE(third["data"]["pid"], pid);
    EXPECT_EQ(fake.calls("quorvel").size(), 2u);
}

TEST_F(ServerTest, StatusRequestDuringAStartWaitsForIt) {
    build();
    std::atomic<bool> start_done{false};
    Json args = {{"request", {{"port", free_port()}}}};
    auto task = rt::spawn("test: start server", [this, &start_done, args]() -> rt::awaitable<void> {
        co_await commands::call_command("start_server", args, ctx());
        start_done = true;
    });
    ASSERT_TRUE(test::eventually([&] { return !fake.calls("quorvel").empty(); }));
    Json status = call("get_server_status");
    // The status was read only after the start had finished under the lock: the start's
    // success record precedes the status record. (start_done itself is set after the start
    // released the lock, so it may still be false here.)
    auto all = test::log_capture()->messages();
    auto started = std::find_if(all.begin(), all.end(), [](const std::string& m) { return m.starts_with("Python API服务器启动成功"); });
    auto read = std::find_if(all.begin(), all.end(), [](const std::string& m) { return m.starts_with("获取服务器状态: 运行中="); });
    ASSERT_NE(started, all.end());
    ASSERT_NE(read, all.end());
    EXPECT_LT(started - all.begin(), read - all.begin());
    EXPECT_EQ(status["data"]["is_running"], true);
    EXPECT_EQ(status["data"]["pid"], fake.calls("quorvel")[0]["pid"]);
    rt::block_on(task.join());
}

TEST_F(ServerTest, TakenPortMovesTheServerToTheNextOne) {
    build();
    const std::uint16_t port = free_port();
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    Json reply = start(port);
    ::close(holder);
    ASSERT_TRUE(reply["success"].get<bool>()) << reply.dump();
    EXPECT_EQ(reply["data"]["port"], port + 1);
    EXPECT_EQ(reply["message"], fmt::format("服务器启动成功，端口: {}", port + 1));
    const auto runs = fake.calls("quorvel");
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs[0]["argv"].back(), std::to_string(port + 1));
    EXPECT_EQ(test::count_of(test::messages(kCommands), fmt::format("请求端口 {} 不可用，使用端口: {}", port, port + 1)), 1u);
}

TEST_F(ServerTest, NoFreePortAnswersWithoutTouchingTheManager) {
    build();
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(65535);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    // With the manager locked elsewhere, an answer proves the lock was never asked for.
    ASSERT_TRUE(state->process_manager->raw().try_lock());
    Json reply = call("start_server", {{"request", {{"port", 65535}}}});
    state->process_manager->raw().unlock();
    ::close(holder);
    EXPECT_EQ(dump_compact(reply), R"({"success":false,"data":null,"message":"端口检查失败: 无法找到可用端口","error":null})");
    EXPECT_EQ(test::messages(kCommands).back(), "无法获取可用端口: 无法找到可用端口");
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(ServerTest, StopServerStopsMirroringBeforeTheServer) {
    build();
    state->scrcpy_manager = std::make_shared<rt::Mutex<scrcpy::ScrcpyManager>>();
    // A mirroring run's adb child, as the mirroring start would leave it.
    auto sleeper = rt::Child::start({.program = "sleep", .args = {"600"}, .out = rt::Stdio::Null, .err = rt::Stdio::Null},
                                    rt::executor());
    ASSERT_TRUE(sleeper) << sleeper.error();
    const Watch mirror_run((*sleeper)->pid());
    state->scrcpy_manager->unsafe_get().child = std::move(*sleeper);

    Json reply = call("stop_server");
    EXPECT_EQ(dump_compact(reply), R"({"success":false,"data":null,"message":"服务器未运行","error":null})");
    EXPECT_TRUE(mirror_run.ends());
    std::vector<std::string> all;
    for (const auto& r : test::log_capture()->records()) all.push_back(r.message);
    test::expect_in_order(all, {"收到停止服务器请求", "scrcpy manager stopped", "scrcpy stream stopped",
                                "服务器停止失败: 服务器未运行"});
}

TEST_F(ServerTest, AServerThatExitedOnItsOwnKeepsItsIdUntilTheStopEndsIt) {
    if (!can_steer_pids()) GTEST_SKIP() << "needs root to steer process ids through ns_last_pid";
    fake.env("QUORVEL_FAKE_SERVER", "exit_on_connect");
    build();
    const std::uint16_t port = free_port();
    Json started = start(port);
    ASSERT_TRUE(started["success"].get<bool>()) << started.dump();
    const pid_t pid = started["data"]["pid"];
    // It waits for a connection: still running here.
    const auto server = proc_stat(pid);
    ASSERT_TRUE(server);
    ASSERT_NE(server->state, 'Z');

    // The server exits by itself; the status request notices.
    ASSERT_TRUE(test::eventually([&] { return can_connect(port); }));
    ASSERT_TRUE(test::eventually([&] { return !test::process_alive(pid); }));
    Json status = call("get_server_status");
    EXPECT_EQ(status["data"]["is_running"], false);
    EXPECT_EQ(status["data"]["last_log"], "服务器进程意外退出");
    EXPECT_EQ(test::count_of(test::messages(kManager), "检测到进程已退出，更新状态"), 1u);

    // The id is still the server's: an exited child of ours that nobody has reaped.
    const auto held = proc_stat(pid);
    ASSERT_TRUE(held) << "the dead server's id was given up before the stop";
    EXPECT_EQ(held->state, 'Z');
    EXPECT_EQ(held->parent, ::getpid());
    EXPECT_EQ(held->start, server->start);
    // So another program's process that asks for the id is not given it.
    Bystander before = bystander_with_pid(pid);
    EXPECT_FALSE(before.proc) << "the dead server's id was free before the stop";

    test::log_capture()->clear();
    Json stopped = call("stop_server");
    EXPECT_EQ(stopped["success"], true);
    EXPECT_EQ(stopped["message"], "服务器已停止");
    EXPECT_EQ(dump_compact(stopped["data"]),
              fmt::format(R"({{"is_running":false,"pid":null,"port":{},"start_time":null,"last_log":"服务器已停止","uptime":null,"mode":"生产模式"}})", port));
    if (before.proc) {
        EXPECT_FALSE(test::eventually([&] { return !test::process_alive(pid); }, 500ms))
            << "the stop killed the process that had been given the id";
    }
    test::expect_in_order(test::messages(kManager), {
        "停止Python API服务器",
        fmt::format("Windows: Kill 进程树 {}", pid),
        "taskkill 命令失败: No such process (os error 3)",
        "降级：使用标准 kill",
        " 等待进程退出（最多 3 秒）...",
        "进程已退出，状态: exit status: 3",
        "Python API服务器已停止",
    });

    // The stop gave the id up: no process holds it, or one that started later.
    const auto now = proc_stat(pid);
    EXPECT_TRUE(!now || now->start != server->start) << "the server's id is still held after the stop";
    // And the same steering now gets it (waiting out other programs' processes that take it first).
    Bystander after = bystander_with_pid(pid, 30s);
    ASSERT_TRUE(after.proc) << "no try got the freed id " << pid;
    EXPECT_EQ(call("stop_server")["message"], "服务器未运行");
    EXPECT_EQ(call("get_server_status")["data"]["is_running"], false);
    EXPECT_TRUE(test::process_alive(pid));
}

TEST_F(ServerTest, TheStopEndsTheServersWholeGroupWhetherItRunsOrExitedOnItsOwn) {
    fake.env("QUORVEL_FAKE_SERVER", "grandchild,exit_on_connect");
    build();
    struct Case {
        const char* name;
        bool exits_first;
        std::vector<std::string> kill_records;
        std::string exit_record;
    };
    for (const auto& c : std::vector<Case>{
             {"running", false, {"taskkill 命令执行成功"}, "进程已退出，状态: signal: 9 (SIGKILL)"},
             {"exited on its own", true, {"taskkill 命令失败: No such process (os error 3)", "降级：使用标准 kill"},
              "进程已退出，状态: exit status: 3"},
         }) {
        SCOPED_TRACE(c.name);
        const std::uint16_t port = free_port();
        Json started = start(port);
        ASSERT_TRUE(started["success"].get<bool>()) << started.dump();
        const pid_t pid = started["data"]["pid"];
        const pid_t grandchild = fake.calls("quorvel").back()["grandchild"];
        if (c.exits_first) {
            ASSERT_TRUE(test::eventually([&] { return can_connect(port); }));
            ASSERT_TRUE(test::eventually([&] { return !test::process_alive(pid); }));
            EXPECT_EQ(call("get_server_status")["data"]["last_log"], "服务器进程意外退出");
        }
        ASSERT_TRUE(test::process_alive(grandchild));
        const Watch grandchild_run(grandchild);

        test::log_capture()->clear();
        Json stopped = call("stop_server");
        EXPECT_EQ(stopped["message"], "服务器已停止");
        EXPECT_TRUE(grandchild_run.ends());
        std::vector<std::string> expected = {fmt::format("Windows: Kill 进程树 {}", pid)};
        expected.insert(expected.end(), c.kill_records.begin(), c.kill_records.end());
        expected.push_back(c.exit_record);
        test::expect_in_order(test::messages(kManager), expected);
    }
}

// Lowers the effective user for its life, keeping root as the saved user to come back to.
class AsNobody {
public:
    AsNobody() { ok_ = ::setresuid(65534, 65534, 0) == 0; }
    ~AsNobody() { if (ok_) (void)::setresuid(0, 0, 0); }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

TEST_F(ServerTest, ServerThatOutlivesTheKillIsStillReportedStopped) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a server the stopping user may not signal";
    fake.env("QUORVEL_FAKE_SERVER", "ignore_term");
    build();
    ASSERT_TRUE(start(free_port())["success"].get<bool>());
    const pid_t pid = fake.calls("quorvel")[0]["pid"];
    test::log_capture()->clear();

    Result<std::string> result;
    auto began = std::chrono::steady_clock::now();
    {
        // The server belongs to root; a stop run as another user cannot end it.
        AsNobody nobody;
        ASSERT_TRUE(nobody.ok());
        result = rt::block_on(manager().stop());
    }
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(test::process_alive(pid));

    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "服务器已停止");
    EXPECT_GE(waited, 3s);
    EXPECT_EQ(test::messages(kManager), (std::vector<std::string>{
        "停止Python API服务器",
        fmt::format("Windows: Kill 进程树 {}", pid),
        "taskkill 命令失败: Operation not permitted (os error 1)",
        "降级：使用标准 kill",
        " 等待进程退出（最多 3 秒）...",
        "进程未在 3 秒内退出，但已发送终止命令",
        "Python API服务器已停止",
    }));
    auto st = rt::block_on(manager().get_status());
    EXPECT_FALSE(st.is_running);
    EXPECT_EQ(st.last_log, "服务器已停止");
    ::kill(pid, SIGKILL);
}

}  // namespace
