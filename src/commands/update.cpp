// The update commands: the manifest check, the service tool installation and the update.
#include "commands/table.hpp"
#include "log/log.hpp"
#include "server/log_target.hpp"
#include "server/process_manager.hpp"
#include "updater.hpp"

namespace quorvel::commands {

namespace {

constexpr const char* kTarget = "quorvel_lib::commands::update";
// install_tool is an environment command; its records say so.
constexpr const char* kEnvTarget = "quorvel_lib::commands::env";
constexpr const char* kManagerTarget = server::kProcessManagerTarget;

rt::awaitable<Answer> check_for_updates(const CallContext&, Args&) {
    log::info(kTarget, "检查更新");
    const std::string url = updater::get_update_check_url();
    auto result = co_await updater::check_latest_version(url);
    if (!result) {
        log::error(kTarget, "更新检查失败: {}", result.error());
        co_return Answer::resolve(ApiResponse::failure(fmt::format("更新检查失败: {}", result.error())));
    }
    log::info(kTarget, "更新检查完成: {}", result->message);
    // The manifest record goes out as it came: the caller hands it back to "download_update",
    // whose package address must still carry its credentials.
    co_return Answer::resolve_keeping(ApiResponse::ok(result->to_json(), "更新检查完成").to_json(),
                                      Json::json_pointer("/data/update_info"));
}

rt::awaitable<Result<std::string>> install_tool_steps() {
    // A throwaway manager: the configuration is read afresh and the managed one stays untouched.
    server::ProcessManager manager;
    log::info(kManagerTarget, "检查最新版本...");
    auto check = co_await updater::check_latest_version(manager.config.update_check_url);
    if (!check) co_return fail(check.error());
    if (!check->update_info) co_return fail("无法获取版本信息");
    if (auto installed = co_await manager.install_python_tool(*check->update_info); !installed)
        co_return fail(installed.error());
    co_return std::string("工具安装成功");
}

rt::awaitable<Answer> install_tool(const CallContext&, Args&) {
    log::info(kEnvTarget, "安装quorvel工具");
    auto result = co_await install_tool_steps();
    if (!result) {
        log::error(kEnvTarget, "quorvel工具安装失败: {}", result.error());
        co_return Answer::resolve(ApiResponse::failure(result.error()));
    }
    log::info(kEnvTarget, "quorvel工具安装成功");
    co_return Answer::resolve(ApiResponse::ok(Json("工具安装成功"), "工具安装成功"));
}

rt::awaitable<Answer> download_update(const CallContext&, Args& args) {
    const Json raw = args.get<Json>("versionInfo");
    auto info = updater::version_info_from_json(raw);
    if (!info) args.fail("versionInfo", info.error());

    log::info(kTarget, "下载更新: {}", info->version);
    auto result = co_await updater::install_update(*info);
    if (!result) {
        log::error(kTarget, "更新失败: {}", result.error());
        co_return Answer::resolve(ApiResponse::failure(result.error()));
    }
    log::info(kTarget, "更新成功: {}", *result);
    log::info(kTarget, "uv安装请求成功");
    log::info(kTarget, "安装结果: {}", *result);
    co_return Answer::resolve(ApiResponse::ok(Json(*result), *result));
}

}  // namespace

std::vector<CommandSpec> update_commands() {
    return {
        {"check_for_updates", check_for_updates},
        {"install_tool", install_tool},
        {"download_update", download_update},
    };
}

}  // namespace quorvel::commands
