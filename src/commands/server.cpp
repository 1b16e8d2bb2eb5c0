// The server commands: start, stop and status of the local API server.
#include "commands/server.hpp"

#include "commands/table.hpp"
#include "log/log.hpp"
#include "scrcpy/manager.hpp"
#include "server/network_info.hpp"
#include "server/process_manager.hpp"
#include "util/temp_folder.hpp"

namespace quorvel::commands {

namespace {

constexpr const char* kTarget = "quorvel_lib::commands::server";
constexpr const char* kMirroringStoppedReason = "stopped with the search service";

std::string bool_text(bool b) { return b ? "true" : "false"; }

// Reads the request, settles the port, starts the server and answers with the status read
// afterwards. A failed port search or start is a resolved answer with success false; a malformed
// request goes to args.fail instead.
rt::awaitable<Answer> start_server(const CallContext& ctx, Args& args) {
    const ProcessManagerState& state = args.managed(&ManagedState::process_manager);
    const auto raw = args.get_opt<Json>("request");
    auto request = read_start_request(raw ? &*raw : nullptr);
    // args.fail must not return, because request is dereferenced right after it.
    if (!request) args.fail("request", request.error());

    const std::uint16_t requested = request->port;
    // Refers into request, which lives in the coroutine's frame and so outlasts the awaits below.
    const std::string& app_type = request->app_type;
    log::info(kTarget, "收到启动服务器请求，端口: {}, 应用类型: {}", requested, app_type);

    // What a killed run left running (its service on this very port, say) goes first.
    temp_folder::end_left_behind(kTarget);
    // Before the lock: a search never waits behind a running start or stop.
    auto port = server::find_available_port(requested);
    if (!port) {
        log::error(kTarget, "无法获取可用端口: {}", port.error());
        co_return Answer::resolve(ApiResponse::failure(fmt::format("端口检查失败: {}", port.error())));
    }
    // Another port than the one asked for is no failure. From here on *port counts, not requested.
    if (*port != requested) log::warn(kTarget, "请求端口 {} 不可用，使用端口: {}", requested, *port);
    log::info(kTarget, "准备调用 start_server，使用端口: {}", *port);

    // Declared outside the block so that the result outlives the lock, which is released at the
    // closing brace.
    Result<std::string> started;
    {
        auto manager = co_await state->lock();
        started = co_await manager->start(*port, app_type);
    }
    log::info(kTarget, "start_server 调用完成，结果: {}", bool_text(started.has_value()));
    if (!started) {
        log::error(kTarget, "服务器启动失败: {}", started.error());
        co_return Answer::resolve(ApiResponse::failure(started.error(), classify_error(started.error())));
    }

    log::info(kTarget, "准备获取服务器状态");
    // The lock is taken afresh, so another command may run between the two holds: after a stop
    // that slips in, this snapshot can show a stopped server although the start succeeded.
    server::ServerStatus snapshot;
    {
        auto manager = co_await state->lock();
        snapshot = co_await manager->get_status();
    }
    log::info(kTarget, "服务器启动成功: {}, 状态: is_running={}, pid={}", *started, bool_text(snapshot.is_running),
              server::optional_pid_text(snapshot.pid));
    log::info(kTarget, "准备返回响应");
    co_return Answer::resolve(ApiResponse::ok(snapshot.to_json(), *started));
}

rt::awaitable<Answer> stop_server(const CallContext& ctx, Args& args) {
    const ProcessManagerState& state = args.managed(&ManagedState::process_manager);
    log::info(kTarget, "收到停止服务器请求");

    // The page did not ask for the mirroring stop, so its stream is told that it ended.
    const Result<std::string> stopped = co_await stop_mirroring_then_server(
        ctx.state->scrcpy_manager, state, std::string(kMirroringStoppedReason), kTarget);
    // The failure carries its message alone; classify_error is used for failed starts, and its
    // fallback text speaks of starting.
    if (!stopped) {
        log::error(kTarget, "服务器停止失败: {}", stopped.error());
        co_return Answer::resolve(ApiResponse::failure(stopped.error()));
    }

    server::ServerStatus snapshot;
    {
        auto manager = co_await state->lock();
        snapshot = co_await manager->get_status();
    }
    log::info(kTarget, "服务器停止成功: {}", *stopped);
    co_return Answer::resolve(ApiResponse::ok(snapshot.to_json(), *stopped));
}

// Refreshes the manager first and reads the status second, each under its own short hold of the
// lock. In the other order the answer would show the state from before the refresh.
rt::awaitable<Answer> get_server_status(const CallContext& ctx, Args& args) {
    const ProcessManagerState& state = args.managed(&ManagedState::process_manager);
    {
        auto manager = co_await state->lock();
        co_await manager->refresh_status();
    }
    server::ServerStatus snapshot;
    {
        auto manager = co_await state->lock();
        snapshot = co_await manager->get_status();
    }
    log::info(kTarget, "获取服务器状态: 运行中={}, PID={}", bool_text(snapshot.is_running),
              server::optional_pid_text(snapshot.pid));
    co_return Answer::resolve(ApiResponse::ok(snapshot.to_json(), "状态获取成功"));
}

}  // namespace

// A null pointer, a JSON null and a missing or null key all keep the defaults, and unknown keys
// are ignored. So {"port": 9000} changes the port and leaves app_type as StartServerRequest sets
// it. A value of the wrong type fails the whole request.
Result<StartServerRequest> read_start_request(const Json* value) {
    StartServerRequest request;
    if (!value || value->is_null()) return request;
    if (!value->is_object()) return fail(invalid_type_text(*value, "struct StartServerRequest"));

    if (auto it = value->find("port"); it != value->end() && !it->is_null()) {
        // Checked before the conversion, since narrowing to 16 bits would turn 70000 into 4464.
        if (auto why = check_integer(*it, "u16", 0, 65535)) return fail(*why);
        request.port = it->get<std::uint16_t>();
    }
    if (auto it = value->find("app_type"); it != value->end() && !it->is_null()) {
        if (auto why = check_string(*it)) return fail(*why);
        request.app_type = it->get<std::string>();
    }
    return request;
}

// Sorts an error text by the words found in it. The first matching branch wins, so the order
// matters: "uv not found, network timeout" gives uv_not_installed, not network_error. The search
// is for plain substrings and case counts: "UV not found" matches no branch and ends as unknown.
// Rewording an error elsewhere can therefore change its class.
ErrorDetail classify_error(std::string_view error) {
    auto has = [&](std::string_view s) { return error.find(s) != std::string_view::npos; };
    ErrorDetail d;
    // The full text is kept here because message is replaced by a fixed sentence in each branch.
    d.details = std::string(error);
    if (has("quorvel") && (has("not found") || has("未安装"))) {
        d.error_type = "tool_not_installed";
        d.message = "Python 工具（quorvel）未安装";
        d.solution = {"点击\"自动安装\"按钮自动下载安装工具", "或在设置中切换到开发模式使用本地代码"};
        // Set in this branch alone; the others keep the default false.
        d.auto_fixable = true;
    } else if (has("uv") && (has("not found") || has("未安装"))) {
        d.error_type = "uv_not_installed";
        d.message = "UV 工具未安装";
        d.solution = {"请点击主界面的\"安装 UV\"按钮", "UV 是 Python 包管理工具，运行服务器需要它"};
    } else if (has("端口") && has("占用")) {
        d.error_type = "port_in_use";
        d.message = "端口已被占用";
        d.solution = {"关闭占用端口的程序", "或在设置中更改服务器端口"};
    } else if (has("网络") || has("network") || has("timeout")) {
        // One word is enough here, where the other tests need a pair: "connect timeout" lands in
        // this branch.
        d.error_type = "network_error";
        d.message = "网络连接失败";
        d.solution = {"检查网络连接", "检查防火墙设置", "稍后重试"};
    } else if (has("本地") && has("不存在")) {
        d.error_type = "local_package_not_found";
        d.message = "本地 Python 包不存在";
        d.solution = {"确认 py 目录存在于项目根目录", "或在设置中切换到生产模式"};
    } else {
        d.error_type = "unknown";
        d.message = "启动失败";
        d.solution = {"查看日志了解详细错误信息", "尝试重启应用"};
    }
    return d;
}

std::vector<CommandSpec> server_commands() {
    return {
        {"start_server", start_server},
        {"stop_server", stop_server},
        {"get_server_status", get_server_status},
    };
}

}  // namespace quorvel::commands
