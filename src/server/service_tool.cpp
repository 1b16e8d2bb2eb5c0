#include "server/service_tool.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <vector>

#include "log/log.hpp"
#include "platform/platform.hpp"
#include "runtime/children.hpp"
#include "server/log_target.hpp"
#include "server/process_manager.hpp"
#include "server/install/tools.hpp"
#include "server/uv_credentials.hpp"
#include "updater.hpp"
#include "util/text.hpp"

namespace quorvel::server {

namespace {
// The records belong to the process manager, whose start installs the tool.
constexpr const char* kTarget = kProcessManagerTarget;

// Why there is no uv to run: once the program ends, a lookup that found none was cut short (and
// said so), as any start is refused then.
std::string uv_missing() {
    return rt::ending() ? platform::os_error_text(ECANCELED) : "无法找到 uv 工具，请先安装 uv";
}
}  // namespace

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

rt::awaitable<Result<rt::Output>> run_uv(const rt::ChildSpec& spec) {
    // Named first: GCC 12 destroys a capturing lambda made inside a co_await expression twice.
    auto job = [spec] { return rt::run_blocking(spec); };
    co_return co_await rt::offload(std::move(job));
}

rt::awaitable<Result<std::optional<std::string>>> ProcessManager::get_installed_tool_version() {
    log::info(kTarget, "获取已安装的 quorvel 工具版本");
    auto uv = co_await find_uv(app_handle);
    if (!uv) co_return fail(uv_missing());

    rt::ChildSpec spec;
    spec.program = *uv;
    spec.args = {"tool", "list"};
    spec.no_window = true;
    auto out = co_await run_uv(spec);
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

rt::awaitable<Status> ProcessManager::install_python_tool(const updater::VersionInfo& info) {
    log::info(kTarget, "安装 quorvel 版本: {}", info.version);
    log::info(kTarget, "下载地址: {}", info.url);
    log::info(kTarget, "PyPI 索引: {}", config.pypi_index_url);

    auto uv = co_await find_uv(app_handle);
    if (!uv) co_return fail(uv_missing());

    // Any user name and password of the two addresses reach uv through a private netrc file,
    // never through its command line.
    UvCredentials credentials;
    rt::ChildSpec spec;
    spec.program = *uv;
    spec.args = {"tool", "install", "quorvel", "--from", credentials.add(info.url),
                 "--index-url", credentials.add(config.pypi_index_url), "--force", "--no-cache"};
    spec.in = rt::Stdio::Null;
    spec.no_window = true;
    if (auto handed = credentials.hand_to(spec); !handed) co_return fail(fmt::format("安装失败: {}", handed.error()));
    auto out = co_await run_uv(spec);
    if (!out) co_return fail(fmt::format("安装失败: {}", out.error()));
    if (!out->status.success()) co_return fail(fmt::format("安装失败: {}", text::utf8_lossy(out->err)));

    log::info(kTarget, "工具安装成功: v{}", info.version);
    co_return Status{};
}

}  // namespace quorvel::server
