// Status commands of the tools the program relies on: uv, adb and ShareX.
#include "log/log.hpp"
#include "commands/screenshot.hpp"
#include "commands/table.hpp"
#include "server/install/tools.hpp"

namespace quorvel::commands {

namespace {

constexpr const char* kTarget = "quorvel_lib::commands::env";

rt::awaitable<Answer> check_uv_status(const CallContext&, Args&) {
    log::info(kTarget, "检查uv状态");
    auto status = co_await server::check_uv_installed();
    co_return Answer::resolve(ApiResponse::ok(status.to_json(), "uv状态检查完成"));
}

rt::awaitable<Answer> check_adb_status(const CallContext& ctx, Args&) {
    log::info(kTarget, "检查 ADB 状态");
    auto status = co_await server::check_adb_installed(ctx.app);
    co_return Answer::resolve(ApiResponse::ok(status.to_json(), "ADB 状态检查完成"));
}

rt::awaitable<Answer> check_sharex_status(const CallContext&, Args&) {
    log::info(kTarget, "检查 ShareX 状态");
    // The start-up's check: a picture of the screen that a killed run left goes before the
    // user captures anything, as an install's leftovers go at its tool's check.
    clear_capture_leftovers();
    auto status = server::check_sharex_installed();
    co_return Answer::resolve(ApiResponse::ok(status.to_json(), "ShareX 状态检查完成"));
}

}  // namespace

std::vector<CommandSpec> env_commands() {
    return {
        {"check_uv_status", check_uv_status},
        {"check_adb_status", check_adb_status},
        {"check_sharex_status", check_sharex_status},
    };
}

}  // namespace quorvel::commands
