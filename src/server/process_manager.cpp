#include "server/process_manager.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "platform/platform.hpp"
#include "runtime/task.hpp"
#include "server/install/tools.hpp"
#include "util/text.hpp"

namespace quorvel::server {

namespace {
constexpr const char* kTarget = "quorvel_lib::server::process_manager";
}  // namespace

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

Json LogEntry::to_json() const {
    Json j = Json::object();
    j["timestamp"] = timestamp;
    j["level"] = level;
    j["message"] = message;
    return j;
}

std::string mode_text(ServerMode mode) {
    return mode == ServerMode::Development ? "开发模式" : "生产模式";
}

std::string optional_pid_text(const std::optional<std::uint32_t>& pid) {
    return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

std::string exit_status_text(const rt::ExitStatus& status) {
    if (status.signal != 0) {
        const char* name = sigabbrev_np(status.signal);
        return name ? fmt::format("signal: {} (SIG{})", status.signal, name) : fmt::format("signal: {}", status.signal);
    }
    return fmt::format("exit status: {}", status.code);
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
    if (auto killed = platform::kill_process_tree(pid); killed) {
        log::info(kTarget, "taskkill 命令执行成功");
    } else {
        log::warn(kTarget, "taskkill 命令失败: {}", killed.error());
        log::warn(kTarget, "降级：使用标准 kill");
        // Through the handle, so an already reaped id is never signalled.
        (void)proc->kill();
    }

    log::info(kTarget, " 等待进程退出（最多 3 秒）...");
    const auto started = std::chrono::steady_clock::now();
    bool exited = false;
    while (std::chrono::steady_clock::now() - started < std::chrono::seconds(3)) {
        if (auto s = proc->try_wait()) {
            log::info(kTarget, "进程已退出，状态: {}", exit_status_text(*s));
            exited = true;
            break;
        }
        co_await rt::sleep_for(std::chrono::milliseconds(100));
    }
    if (!exited) log::warn(kTarget, "进程未在 3 秒内退出，但已发送终止命令");

    st->is_running = false;
    st->pid.reset();
    st->start_time.reset();
    st->uptime.reset();
    st->last_log = "服务器已停止";
    st->mode = mode_text(config.mode);

    log::info(kTarget, "Python API服务器已停止");
    proc.reset();
    st.release();
    slot.release();
    co_return std::string("服务器已停止");
}

// ---------------------------------------------------------------- time texts

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::optional<unsigned> digits(std::string_view s, std::size_t pos, std::size_t n) {
    if (pos + n > s.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return v;
}

std::string utc_clock_text(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(t);
    const auto nanos = duration_cast<nanoseconds>(t - secs).count();
    const std::time_t tt = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char base[32];
    std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string frac;
    if (nanos == 0) {
    } else if (nanos % 1000000 == 0) {
        frac = fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
        frac = fmt::format(".{:06}", nanos / 1000);
    } else {
        frac = fmt::format(".{:09}", nanos);
    }
    return std::string(base) + frac + "+00:00";
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s) {
    // YYYY-MM-DD(T|t| )HH:MM:SS[.fraction](Z|z|+HH:MM|-HH:MM)
    auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
    auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
    const unsigned max_day = kDays[*month - 1] + (*month == 2 && is_leap(*year) ? 1 : 0);
    // A leap second (60) is accepted and counted as the next one.
    if (*day > max_day || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
            ++n;
            ++pos;
        }
        if (n == 0) return std::nullopt;
        for (std::size_t i = n; i < 9; ++i) nanos *= 10;
    }
    if (pos >= s.size()) return std::nullopt;
    std::int64_t offset = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
        if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        offset = (s[pos] == '-' ? -1 : 1) * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;

    const std::int64_t secs = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

std::string uptime_text(std::string_view start_time, std::chrono::system_clock::time_point now) {
    auto start = parse_rfc3339(start_time);
    if (!start) return "未知";
    // Whole seconds, truncated toward zero; a clock that went back gives negative figures.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *start).count();
    return fmt::format("{}小时{}分钟", secs / 3600, (secs / 60) % 60);
}

// ---------------------------------------------------------------- status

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
    if (!*slot) co_return false;
    co_return !(*slot)->try_wait().has_value();
}

rt::awaitable<void> ProcessManager::refresh_status() {
    const bool running = co_await is_running();
    auto st = co_await status->lock();
    if (st->is_running && !running) {
        log::info(kTarget, "检测到进程已退出，更新状态");
        st->is_running = false;
        st->pid.reset();
        st->start_time.reset();
        st->uptime.reset();
        st->last_log = "服务器进程意外退出";
    }
}

// ---------------------------------------------------------------- start helpers

std::optional<std::string> parse_installed_tool_version(std::string_view list_output) {
    std::size_t begin = 0;
    while (begin <= list_output.size()) {
        std::size_t end = list_output.find('\n', begin);
        if (end == std::string_view::npos) end = list_output.size();
        std::string_view line = list_output.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        begin = end + 1;

        if (line.find("quorvel") == std::string_view::npos) continue;
        std::vector<std::string_view> tokens;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            std::size_t j = i;
            while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
            if (j > i) tokens.push_back(line.substr(i, j - i));
            i = j;
        }
        if (tokens.size() < 2) continue;
        std::string_view version = tokens[1];
        while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
        return std::string(version);
    }
    return std::nullopt;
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

std::optional<std::string> read_windows_build_number() { return platform::windows_build_number(); }

std::uint32_t parse_build_number(const std::optional<std::string>& text) {
    if (!text) return 0;
    std::string_view s = *text;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    std::uint32_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
    return v;
}

bool is_windows_11() {
    const std::uint32_t build = parse_build_number(read_windows_build_number());
    const bool win11 = build > 21999;
    log::info(kTarget, "Windows Build Number: {}, Win11: {}", build, win11);
    return win11;
}

namespace {

// This process's PATH when it is set and valid text.
std::optional<std::string> own_path_value() {
    const char* v = std::getenv("PATH");
    if (!v || !text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// The uv runs of a start and an installation: started, waited for and collected in one go,
// on a blocking thread so that a long installation holds no worker of the runtime.
rt::awaitable<Result<rt::Output>> run_and_collect(const rt::ChildSpec& spec) {
    // Named first: GCC 12 destroys a capturing lambda made inside a co_await expression twice.
    auto job = [spec] { return rt::run_blocking(spec); };
    co_return co_await rt::offload(std::move(job));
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
        std::error_code ec;
        if (fs::exists(uv_folder, ec)) {
            folders.push_back(uv_folder.string());
            log::info(kTarget, "Windows: 添加 UV 工具目录到 PATH: {}", folders.back());
        }
    }
    if (auto adb = co_await get_adb_path(app_handle); !adb) {
        log::warn(kTarget, "ADB 未安装，Python 服务可能无法使用 ADB 功能");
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

    std::error_code ec;
    if (!fs::exists(pyproject, ec)) {
        const std::string cwd_debug = cwd_ec ? fmt::format("Err({})", platform::os_error_text(cwd_ec.value()))
                                             : fmt::format("Ok({})", text::debug_quoted(cwd.string()));
        co_return fail(fmt::format("本地 Python 包不存在: {}\n当前工作目录: {}", pyproject.string(), cwd_debug));
    }
    log::info(kTarget, "找到本地 Python 包: {}", folder);

    std::string program = "uv";
    if (auto uv = co_await find_uv(app_handle); !uv) {
        log::warn(kTarget, "UV 未安装，尝试使用系统 UV");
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

    if (is_windows_11())
        log::info(kTarget, "Windows 11 [开发模式]: 使用 CREATE_NO_WINDOW 启动");
    else
        log::info(kTarget, "Windows 10 [开发模式]: 使用 CREATE_NO_WINDOW 启动");
    spec.in = rt::Stdio::Null;
    spec.out = rt::Stdio::Pipe;
    spec.err = rt::Stdio::Pipe;
    spec.new_process_group = true;
    spec.no_window = true;
    log::info(kTarget, "执行命令: uv run --directory {} --app {} start {}", folder, app_type, port);
    co_return spawn_server(spec);
}

rt::awaitable<Result<std::optional<std::string>>> ProcessManager::get_installed_tool_version() {
    log::info(kTarget, "获取已安装的 quorvel 工具版本");
    auto uv = co_await find_uv(app_handle);
    if (!uv) co_return fail("无法找到 uv 工具，请先安装 uv");

    rt::ChildSpec spec;
    spec.program = *uv;
    spec.args = {"tool", "list"};
    spec.new_process_group = true;
    spec.no_window = true;
    auto out = co_await run_and_collect(spec);
    if (!out) co_return fail(fmt::format("获取工具列表失败: {}", out.error()));
    if (!out->status.success()) co_return std::optional<std::string>();

    auto version = parse_installed_tool_version(text::utf8_lossy(out->out));
    if (version) log::info(kTarget, "已安装工具版本: {}", *version);
    co_return version;
}

rt::awaitable<Status> ProcessManager::ensure_tool_version() {
    log::info(kTarget, "检查工具版本...");
    auto check = co_await updater::check_latest_version(config.update_check_url);
    if (!check) co_return fail(check.error());
    if (!check->update_info) co_return fail("无法获取最新版本信息");
    const updater::VersionInfo& latest = *check->update_info;

    auto installed = co_await get_installed_tool_version();
    if (!installed) co_return fail(installed.error());
    if (!*installed) {
        log::info(kTarget, "工具未安装，开始安装 v{}", latest.version);
        co_return co_await install_python_tool(latest);
    }
    // Exact text comparison: a newer local build is replaced by the published one as well.
    if (**installed != latest.version) {
        log::info(kTarget, "发现新版本: v{} -> v{}", **installed, latest.version);
        co_return co_await install_python_tool(latest);
    }
    log::info(kTarget, "工具已是最新版本: v{}", latest.version);
    co_return Status{};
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
            log::warn(kTarget, "无法找到 uv 工具，无法执行 update-shell");
            manual_addition = true;
        } else {
            rt::ChildSpec shell;
            shell.program = *uv;
            shell.args = {"tool", "update-shell"};
            auto out = co_await run_and_collect(shell);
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
    spec.program = "quorvel";
    spec.args = {"start", "--app", app_type, std::to_string(port)};
    spec.env["PYTHONUNBUFFERED"] = "1";

    // update-shell only reaches shells started later; this child needs the folder now.
    std::optional<std::string> inherited = own_path;
    if (manual_addition && command_folder && own_path) {
        inherited = *own_path + platform::path_list_separator() + command_folder->string();
        log::info(kTarget, "已手动将 ~/.local/bin 添加到 PATH");
    }
    co_await apply_path_rule(spec, inherited);

    if (is_windows_11())
        log::info(kTarget, "Windows 11 [生产模式]: 使用 CREATE_NO_WINDOW 启动");
    else
        log::info(kTarget, "Windows 10 [生产模式]: 使用 CREATE_NO_WINDOW 启动");
    spec.in = rt::Stdio::Null;
    spec.out = rt::Stdio::Pipe;
    spec.err = rt::Stdio::Pipe;
    spec.new_process_group = true;
    spec.no_window = true;
    log::info(kTarget, "执行命令: quorvel start --app {} {}", app_type, port);
    co_return spawn_server(spec);
}

rt::awaitable<Result<std::string>> ProcessManager::start(std::uint16_t port, std::string app_type) {
    auto slot = co_await child->lock();
    auto st = co_await status->lock();

    // An exited process still in the slot counts as absent; it is replaced below.
    if (*slot && !(*slot)->try_wait()) co_return fail("服务器已在运行中");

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
    rt::spawn_detached([pipe = std::shared_ptr<rt::asio::posix::stream_descriptor>(std::move(out)), app = app_handle] {
        return read_server_output(pipe, OutputStream::Stdout, app);
    });
    rt::spawn_detached([pipe = std::shared_ptr<rt::asio::posix::stream_descriptor>(std::move(err)), app = app_handle] {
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
    st2->is_running = false;
    st2->pid.reset();
    st2->start_time.reset();
    st2->last_log = "服务器启动失败：进程异常退出，请查看日志";
    log::error(kTarget, "Python 服务器启动失败：进程在启动后立即退出");
    st2.release();
    slot2.release();
    co_return fail("服务器启动失败：进程异常退出，请查看日志获取详细错误信息");
}

// ---------------------------------------------------------------- output readers

std::string decode_output_chunk(std::string_view bytes) {
    if (text::is_valid_utf8(bytes)) return std::string(bytes);
    std::optional<std::string> decoded;
    auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
    if (bytes.size() > 2 && starts("\xEF\xBB\xBF")) {
        std::string_view rest = bytes.substr(3);
        if (text::is_valid_utf8(rest)) decoded = std::string(rest);
    } else if (bytes.size() >= 2 && starts("\xFF\xFE")) {
        decoded = text::decode_utf16le(bytes.substr(2));
    } else if (bytes.size() >= 2 && starts("\xFE\xFF")) {
        decoded = text::decode_utf16be(bytes.substr(2));
    } else {
        // The server's console code page on the first platform is usually GBK.
        decoded = text::decode_gbk(bytes);
    }
    return decoded ? std::move(*decoded) : text::utf8_lossy(bytes);
}

log::Level stderr_line_level(std::string_view line) {
    auto has = [&](std::string_view word) { return line.find(word) != std::string_view::npos; };
    if (has("ERROR:") || has("CRITICAL:") || has("Exception") || has("Traceback")) return log::Level::Error;
    if (has("WARNING:")) return log::Level::Warn;
    if (has("INFO:") || has("DEBUG:")) return log::Level::Info;
    // Python writes warnings and tracebacks to stderr; unmarked lines are treated as warnings.
    return log::Level::Warn;
}

namespace {

bool is_blank(std::string_view line) {
    for (std::size_t i = 0; i < line.size();) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) { ++i; continue; }
        // The Unicode blanks a trim also removes (NEL, NBSP, U+1680, U+2000-200A, U+2028/9,
        // U+202F, U+205F, U+3000).
        auto rest = line.substr(i);
        static constexpr std::string_view kWide[] = {
            "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
            "\xE2\x81\x9F", "\xE3\x80\x80"};
        bool matched = false;
        for (auto w : kWide) {
            if (rest.substr(0, w.size()) == w) { i += w.size(); matched = true; break; }
        }
        if (!matched && rest.size() >= 3 && rest.substr(0, 2) == "\xE2\x80" &&
            static_cast<unsigned char>(rest[2]) >= 0x80 && static_cast<unsigned char>(rest[2]) <= 0x8A) {
            i += 3;
            matched = true;
        }
        if (!matched) return false;
    }
    return true;
}

void handle_line(std::string_view line, OutputStream which, const AppHandle& app) {
    if (is_blank(line)) return;
    if (which == OutputStream::Stdout) {
        log::info(kTarget, "[Python STDOUT] {}", line);
    } else {
        log::write(stderr_line_level(line), kTarget, fmt::format("[Python STDERR] {}", line));
    }
    if (app) {
        LogEntry entry{utc_clock_text(std::chrono::system_clock::now()),
                       which == OutputStream::Stdout ? "stdout" : "stderr", std::string(line)};
        (void)app->emit("server-log", entry.to_json());
    }
}

void handle_chunk(std::string_view bytes, OutputStream which, const AppHandle& app) {
    const std::string text = decode_output_chunk(bytes);
    std::string_view rest = text;
    for (;;) {
        const std::size_t nl = rest.find('\n');
        handle_line(rest.substr(0, nl), which, app);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
}

}  // namespace

rt::awaitable<void> read_server_output(std::shared_ptr<boost::asio::posix::stream_descriptor> pipe,
                                       OutputStream which, AppHandle app) {
    const bool out = which == OutputStream::Stdout;
    if (!pipe || !pipe->is_open()) {
        if (out)
            log::error(kTarget, "无法转换 stdout 为异步流: {}", "the pipe is not open");
        else
            log::error(kTarget, "无法转换 stderr 为异步流: {}", "the pipe is not open");
        co_return;
    }

    // An 8 KiB buffer between the pipe and the 1 KiB reads, so one chunk is decoded at a time.
    constexpr std::size_t kBufferSize = 8192;
    constexpr std::size_t kReadSize = 1024;
    std::vector<char> buffer(kBufferSize);
    std::size_t begin = 0, end = 0;
    for (;;) {
        if (begin == end) {
            boost::system::error_code ec;
            const std::size_t n = co_await pipe->async_read_some(
                boost::asio::buffer(buffer), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (ec == boost::asio::error::eof || (!ec && n == 0)) break;
            if (ec == boost::asio::error::operation_aborted) co_return;
            if (ec) {
                if (out)
                    log::warn(kTarget, "读取 Python stdout 时出错: {}，继续等待...", ec.message());
                else
                    log::warn(kTarget, "读取 Python stderr 时出错: {}，继续等待...", ec.message());
                co_await rt::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            begin = 0;
            end = n;
        }
        const std::size_t take = std::min(kReadSize, end - begin);
        handle_chunk(std::string_view(buffer.data() + begin, take), which, app);
        begin += take;
    }
    if (out) {
        log::info(kTarget, "Python 进程已关闭 stdout 管道");
        log::info(kTarget, "Python stdout 读取任务已结束");
    } else {
        log::info(kTarget, "Python 进程已关闭 stderr 管道");
        log::info(kTarget, "Python stderr 读取任务已结束");
    }
}

// ---------------------------------------------------------------- service tool installation

rt::awaitable<Status> ProcessManager::install_python_tool(const updater::VersionInfo& info) {
    log::info(kTarget, "安装 quorvel 版本: {}", info.version);
    log::info(kTarget, "下载地址: {}", info.url);
    log::info(kTarget, "PyPI 索引: {}", config.pypi_index_url);

    auto uv = co_await find_uv(app_handle);
    if (!uv) co_return fail("无法找到 uv 工具，请先安装 uv");

    rt::ChildSpec spec;
    spec.program = *uv;
    spec.args = {"tool", "install", "quorvel", "--from", info.url, "--index-url", config.pypi_index_url,
                 "--force", "--no-cache"};
    spec.in = rt::Stdio::Null;
    spec.new_process_group = true;
    spec.no_window = true;
    auto out = co_await run_and_collect(spec);
    if (!out) co_return fail(fmt::format("安装失败: {}", out.error()));
    if (!out->status.success()) co_return fail(fmt::format("安装失败: {}", text::utf8_lossy(out->err)));

    log::info(kTarget, "工具安装成功: v{}", info.version);
    co_return Status{};
}

}  // namespace quorvel::server
