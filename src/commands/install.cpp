/*
 * Runs the installers for adb, ShareX and uv and answers with an envelope. Each handler awaits its
 * installer, logs the outcome and passes the result to envelope, so a failed install is a resolved
 * answer with success false, not a rejection. The two uv commands share one coroutine and differ
 * in their opening record.
 */
#include <chrono>

#include "commands/table.hpp"
#include "log/log.hpp"
#include "server/config.hpp"
#include "server/install/installers.hpp"

namespace quorvel::commands {

namespace {

// The same target as the tools' status commands, so the records of checks and installs can be
// filtered together.
constexpr const char* kTarget = "quorvel_lib::commands::env";

Answer envelope(const Result<std::string>& r) {
    // The installer's text serves as both data and message.
    if (r) return Answer::resolve(ApiResponse::ok(*r, *r));
    return Answer::resolve(ApiResponse::failure(r.error()));
}

rt::awaitable<Answer> install_adb(const CallContext& ctx, Args&) {
    log::info(kTarget, "安装 ADB");
    // A local of the coroutine, so the text stays alive until the awaited install has ended.
    const std::string url = server::adb_download_url(server::load_server_config());
    auto r = co_await server::install_adb_tool(ctx.app, url);
    if (r) {
        log::info(kTarget, "ADB 安装成功");
        log::info(kTarget, "安装结果: {}", *r);
    } else {
        log::error(kTarget, "ADB 安装失败: {}", r.error());
    }
    co_return envelope(r);
}

rt::awaitable<Answer> install_sharex(const CallContext& ctx, Args&) {
    log::info(kTarget, "安装 ShareX");
    const std::string url = server::load_server_config().sharex_download_url;
    auto r = co_await server::install_sharex_tool(ctx.app, url);
    if (r) {
        log::info(kTarget, "ShareX 安装成功");
        log::info(kTarget, "安装结果: {}", *r);
    } else {
        log::error(kTarget, "ShareX 安装失败: {}", r.error());
    }
    co_return envelope(r);
}

rt::awaitable<Answer> run_uv_install(const CallContext& ctx) {
    auto r = co_await server::install_uv_tool(ctx.app);
    if (r) {
        log::info(kTarget, "uv安装请求成功");
        log::info(kTarget, "安装结果: {}", *r);
    } else {
        log::error(kTarget, "uv安装失败: {}", r.error());
    }
    co_return envelope(r);
}

rt::awaitable<Answer> install_uv(const CallContext& ctx, Args&) {
    // Milliseconds since 1970; a clock set before that writes 0.
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // The sign is tested before the cast: -1 cast to unsigned would be logged as
    // 18446744073709551615.
    log::info(kTarget, "[{}] 安装uv（智能方法，支持所有平台）", ms > 0 ? static_cast<unsigned long long>(ms) : 0ULL);
    co_return co_await run_uv_install(ctx);
}

rt::awaitable<Answer> install_uv_with_handle(const CallContext& ctx, Args&) {
    log::info(kTarget, "安装uv（带 AppHandle，推荐使用）");
    co_return co_await run_uv_install(ctx);
}

}  // namespace

std::vector<CommandSpec> install_commands() {
    return {
        {"install_adb", install_adb},
        {"install_sharex", install_sharex},
        {"install_uv", install_uv},
        {"install_uv_with_handle", install_uv_with_handle},
    };
}

}  // namespace quorvel::commands
