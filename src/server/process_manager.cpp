#include "server/process_manager.hpp"

#include <csignal>
#include <cstring>

#include "platform/platform.hpp"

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

}  // namespace quorvel::server
