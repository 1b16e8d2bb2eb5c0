#include "server/process_manager.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "log/log.hpp"
#include "platform/platform.hpp"
#include "runtime/children.hpp"
#include "runtime/task.hpp"
#include "server/log_target.hpp"
#include "server/output_reader.hpp"
#include "server/service_tool.hpp"
#include "server/time_text.hpp"
#include "server/install/tools.hpp"
#include "server/windows_build.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace quorvel::server {

namespace {
constexpr const char* kTarget = kProcessManagerTarget;

// The running test: not exited yet. A query that fails counts as exited. The process is not
// reaped, so its id stays its own until the stop has ended its group.
bool not_exited(const rt::Child& proc) {
    auto ended = proc.peek_exit();
    return ended && !*ended;
}
}  // namespace

void ServerStatus::mark_stopped(std::string log_text) {
    is_running = false;
    pid.reset();
    start_time.reset();
    uptime.reset();
    last_log = std::move(log_text);
}

Json ServerStatus::to_json() const {
    Json j = Json::object();
    j["is_running"] = is_running;
    j["pid"] = pid ? Json(*pid) : Json(nullptr);
    j["port"] = port;
    j["start_time"] = opt_json(start_time);
    j["last_log"] = opt_json(last_log);
    j["uptime"] = opt_json(uptime);
    j["mode"] = mode;
    return j;
}

std::string mode_text(ServerMode mode) {
    return mode == ServerMode::Development ? "开发模式" : "生产模式";
}

std::string optional_pid_text(const std::optional<std::uint32_t>& pid) {
    return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

ProcessManager::ProcessManager()
    : config(load_server_config()),
      child(std::make_shared<rt::Mutex<ChildSlot>>()),
      status(std::make_shared<rt::Mutex<ServerStatus>>()) {
    status->unsafe_get().mode = mode_text(config.mode);
}

rt::awaitable<Result<std::string>> ProcessManager::stop() {
    auto slot = co_await child->lock();
    auto st = co_await status->lock();

    ChildSlot proc = std::move(*slot);
    if (!proc) co_return fail("服务器未运行");

    log::info(kTarget, "停止Python API服务器");
    const pid_t pid = proc->pid();
    log::info(kTarget, "Windows: Kill 进程树 {}", pid);

    // The server leads its own process group, so one signal reaches everything it started.
    // Nothing has reaped it yet (the running test only looks), so neither signal can reach a
    // process that was given its id; one that exited on its own fails like a missing id does.
    if (auto killed = proc->kill_tree(); killed) {
        log::info(kTarget, "taskkill 命令执行成功");
    } else {
        log::warn(kTarget, "taskkill 命令失败: {}", killed.error());
        log::warn(kTarget, "降级：使用标准 kill");
        (void)proc->kill();
    }

    log::info(kTarget, " 等待进程退出（最多 3 秒）...");
    const auto started = std::chrono::steady_clock::now();
    bool exited = false;
    while (std::chrono::steady_clock::now() - started < std::chrono::seconds(3)) {
        auto ended = proc->peek_exit();
        if (!ended) {
            log::warn(kTarget, "检查进程状态失败: {}", ended.error());
            break;
        }
        if (*ended) {
            log::info(kTarget, "进程已退出，状态: {}", rt::exit_status_text(**ended));
            exited = true;
            break;
        }
        co_await rt::sleep_for(std::chrono::milliseconds(100));
    }
    if (!exited) log::warn(kTarget, "进程未在 3 秒内退出，但已发送终止命令");

    st->mark_stopped("服务器已停止");
    st->mode = mode_text(config.mode);

    log::info(kTarget, "Python API服务器已停止");
    proc.reset();
    st.release();
    slot.release();
    co_return std::string("服务器已停止");
}

rt::awaitable<ServerStatus> ProcessManager::get_status() {
    ServerStatus snapshot;
    {
        auto st = co_await status->lock();
        snapshot = *st;
    }
    if (snapshot.is_running && snapshot.start_time)
        snapshot.uptime = uptime_text(*snapshot.start_time, std::chrono::system_clock::now());
    co_return snapshot;
}

rt::awaitable<bool> ProcessManager::is_running() {
    auto slot = co_await child->lock();
    co_return *slot && not_exited(**slot);
}

rt::awaitable<void> ProcessManager::refresh_status() {
    const bool running = co_await is_running();
    auto st = co_await status->lock();
    if (st->is_running && !running) {
        log::info(kTarget, "检测到进程已退出，更新状态");
        st->mark_stopped("服务器进程意外退出");
    }
}

bool path_has_entry(std::string_view path_value, std::string_view folder) {
    const char sep = platform::path_list_separator();
    std::size_t begin = 0;
    for (;;) {
        std::size_t end = path_value.find(sep, begin);
        if (path_value.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin) == folder)
            return true;
        if (end == std::string_view::npos) return false;
        begin = end + 1;
    }
}

namespace {

// This process's PATH when it is set and valid text.
std::optional<std::string> own_path_value() {
    const char* v = std::getenv("PATH");
    if (!v || !text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// Both modes start the service alike: no input, both outputs read, in a process group of its own
// and without a window. `mode` names the mode in the record.
void detach_service(rt::ChildSpec& spec, std::string_view mode) {
    if (is_windows_11())
        log::info(kTarget, "Windows 11 [{}]: 使用 CREATE_NO_WINDOW 启动", mode);
    else
        log::info(kTarget, "Windows 10 [{}]: 使用 CREATE_NO_WINDOW 启动", mode);
    spec.in = rt::Stdio::Null;
    spec.out = rt::Stdio::Pipe;
    spec.err = rt::Stdio::Pipe;
    spec.no_window = true;
    spec.at_end = rt::AtEnd::Owned;  // the stop ends it, with the records of a stop
}

Result<std::unique_ptr<rt::Child>> spawn_server(const rt::ChildSpec& spec) {
    auto started = rt::Child::start(spec, rt::executor());
    if (!started) return fail(fmt::format("启动失败: {}", started.error()));
    return std::move(*started);
}

}  // namespace

rt::awaitable<void> ProcessManager::apply_path_rule(rt::ChildSpec& spec, const std::optional<std::string>& inherited) {
    std::vector<std::string> folders;
    if (auto tools = tools_dir()) {
        const fs::path uv_folder = *tools / "uv";
        if (files::path_exists(uv_folder)) {
            folders.push_back(uv_folder.string());
            log::info(kTarget, "Windows: 添加 UV 工具目录到 PATH: {}", folders.back());
        }
    }
    // Once the program ends, a lookup that found nothing was cut short (and said so): the tool
    // is not known to be missing.
    if (auto adb = co_await get_adb_path(app_handle); !adb) {
        if (!rt::ending()) log::warn(kTarget, "ADB 未安装，Python 服务可能无法使用 ADB 功能");
    } else {
        // An empty parent would put the working folder on the child's search path.
        const fs::path parent = fs::path(*adb).parent_path();
        if (!parent.empty()) {
            folders.push_back(parent.string());
            log::info(kTarget, "添加 ADB 到 PATH: {}", folders.back());
        }
    }
    if (inherited) folders.push_back(*inherited);
    if (folders.empty()) co_return;

    std::string joined;
    for (const auto& f : folders) {
        if (!joined.empty()) joined += platform::path_list_separator();
        joined += f;
    }
    log::info(kTarget, "最终 PATH: {}", joined);
    spec.env["PATH"] = joined;
}

rt::awaitable<Result<std::unique_ptr<rt::Child>>> ProcessManager::start_development(std::uint16_t port,
                                                                                     const std::string& app_type) {
    log::info(kTarget, "开发模式：使用本地 Python 包，应用类型: {}", app_type);

    std::error_code cwd_ec;
    const fs::path cwd = fs::current_path(cwd_ec);
    std::string folder;
    if (fs::path(config.local_py_path).is_absolute()) {
        folder = config.local_py_path;
    } else {
        if (cwd_ec) co_return fail(fmt::format("获取当前目录失败: {}", platform::os_error_text(cwd_ec.value())));
        // Joined as text, not normalised: the log lines and the command show it as configured.
        folder = cwd.string() + fs::path::preferred_separator + config.local_py_path;
    }
    const fs::path pyproject = fs::path(folder) / "pyproject.toml";
    log::info(kTarget, "检查本地包路径: {}", folder);
    log::info(kTarget, "pyproject.toml 路径: {}", pyproject.string());

    if (!files::path_exists(pyproject)) {
        const std::string cwd_debug = cwd_ec ? fmt::format("Err({})", platform::os_error_text(cwd_ec.value()))
                                             : fmt::format("Ok({})", text::debug_quoted(cwd.string()));
        co_return fail(fmt::format("本地 Python 包不存在: {}\n当前工作目录: {}", pyproject.string(), cwd_debug));
    }
    log::info(kTarget, "找到本地 Python 包: {}", folder);

    std::string program = "uv";
    if (auto uv = co_await find_uv(app_handle); !uv) {
        if (!rt::ending()) log::warn(kTarget, "UV 未安装，尝试使用系统 UV");
    } else {
        log::info(kTarget, "使用固定目录中的 UV: {}", *uv);
        program = *uv;
    }

    rt::ChildSpec spec;
    spec.program = program;
    spec.args = {"run", "--directory", text::utf8_lossy(folder), "quorvel", "start", "--app", app_type, std::to_string(port)};
    spec.env["UV_PYTHON_INSTALL_MIRROR"] = config.python_install_mirror;
    spec.env["PYTHONUNBUFFERED"] = "1";
    co_await apply_path_rule(spec, own_path_value());

    detach_service(spec, "开发模式");
    log::info(kTarget, "执行命令: uv run --directory {} --app {} start {}", folder, app_type, port);
    co_return spawn_server(spec);
}

rt::awaitable<Result<std::unique_ptr<rt::Child>>> ProcessManager::start_production(std::uint16_t port,
                                                                                    const std::string& app_type) {
    log::info(kTarget, "生产模式：使用远程安装的包，应用类型: {}", app_type);
    if (auto ensured = co_await ensure_tool_version(); !ensured) co_return fail(ensured.error());

    const std::optional<fs::path> command_folder = platform::user_command_folder();
    const std::optional<std::string> own_path = own_path_value();
    const bool on_path = command_folder && own_path && path_has_entry(*own_path, command_folder->string());

    bool manual_addition = false;
    if (!on_path) {
        log::info(kTarget, "~/.local/bin 不在 PATH 中，正在执行 uv tool update-shell...");
        if (auto uv = co_await find_uv(app_handle); !uv) {
            if (!rt::ending()) log::warn(kTarget, "无法找到 uv 工具，无法执行 update-shell");
            manual_addition = true;
        } else {
            rt::ChildSpec shell;
            shell.program = *uv;
            shell.args = {"tool", "update-shell"};
            auto out = co_await run_uv(shell);
            if (!out) co_return fail(fmt::format("执行 uv tool update-shell 失败: {}", out.error()));
            if (out->status.success()) {
                log::info(kTarget, "uv tool update-shell 执行成功");
            } else {
                log::warn(kTarget, "执行 uv tool update-shell 失败: {}", text::utf8_lossy(out->err));
                manual_addition = true;
            }
        }
    }

    rt::ChildSpec spec;
    // The command that uv installed, ahead of whatever bears its name on PATH: the desktop
    // program shares the name, and a copy of it or a script that runs it may stand there first.
    // Only without that command is the name sought on the child's PATH.
    spec.program = "quorvel";
    if (command_folder && command_folder->is_absolute()) {
        const fs::path installed = *command_folder / platform::exe_name("quorvel");
        if (platform::find_program(installed.string(), std::nullopt)) spec.program = installed.string();
    }
    spec.args = {"start", "--app", app_type, std::to_string(port)};
    spec.env["PYTHONUNBUFFERED"] = "1";

    // The tool's command sits in the user command folder. update-shell, even when it succeeds,
    // changes only the start files of shells started later, never this process's PATH: without
    // the folder on the child's PATH, the very start that installed the tool would not find it.
    std::optional<std::string> inherited = own_path;
    if (!on_path && command_folder) {
        inherited = own_path ? *own_path + platform::path_list_separator() + command_folder->string()
                             : command_folder->string();
        if (manual_addition) log::info(kTarget, "已手动将 ~/.local/bin 添加到 PATH");
    }
    co_await apply_path_rule(spec, inherited);

    detach_service(spec, "生产模式");
    log::info(kTarget, "执行命令: quorvel start --app {} {}", app_type, port);
    co_return spawn_server(spec);
}

rt::awaitable<Result<std::string>> ProcessManager::start(std::uint16_t port, std::string app_type) {
    auto slot = co_await child->lock();
    auto st = co_await status->lock();

    // An exited process still in the slot counts as absent; it is replaced below.
    if (*slot && not_exited(**slot)) co_return fail("服务器已在运行中");

    log::info(kTarget, "启动Python API服务器，端口: {}, 应用类型: {}", port, app_type);
    Result<std::unique_ptr<rt::Child>> spawned;
    if (config.mode == ServerMode::Development)
        spawned = co_await start_development(port, app_type);
    else
        spawned = co_await start_production(port, app_type);
    if (!spawned) co_return fail(spawned.error());
    std::unique_ptr<rt::Child> proc = std::move(*spawned);

    const auto pid = static_cast<std::uint32_t>(proc->pid());
    auto out = proc->take_stdout();
    auto err = proc->take_stderr();
    // Each reader owns its pipe and its own handle clone; nobody keeps their task handles.
    rt::spawn_detached("server stdout reader", [pipe = std::shared_ptr<rt::asio::posix::stream_descriptor>(std::move(out)),
                                                 app = app_handle] {
        return read_server_output(pipe, OutputStream::Stdout, app);
    });
    rt::spawn_detached("server stderr reader", [pipe = std::shared_ptr<rt::asio::posix::stream_descriptor>(std::move(err)),
                                                 app = app_handle] {
        return read_server_output(pipe, OutputStream::Stderr, app);
    });

    *slot = std::move(proc);
    const std::string mode = mode_text(config.mode);
    st->mode = mode;
    st->start_time = rfc3339_utc(std::chrono::system_clock::now());
    st->last_log = fmt::format("服务器启动中 [{}], PID: {}, 端口: {}", mode, pid, port);
    st->uptime.reset();
    st->pid = pid;
    st->port = port;
    st->is_running = true;
    log::info(kTarget, "Python API服务器进程已启动，PID: {}，等待验证...", pid);
    slot.release();
    st.release();

    co_await rt::sleep_for(std::chrono::seconds(2));

    if (co_await is_running()) {
        log::info(kTarget, "Python API服务器启动成功，PID: {}", pid);
        co_return fmt::format("服务器启动成功，端口: {}", port);
    }

    auto slot2 = co_await child->lock();
    auto st2 = co_await status->lock();
    // Dropped, not killed: it has already exited. Its readers drain the last lines.
    slot2->reset();
    st2->mark_stopped("服务器启动失败：进程异常退出，请查看日志");
    log::error(kTarget, "Python 服务器启动失败：进程在启动后立即退出");
    st2.release();
    slot2.release();
    co_return fail("服务器启动失败：进程异常退出，请查看日志获取详细错误信息");
}

}  // namespace quorvel::server
