#include "commands/screenshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "host_interface.hpp"
#include "commands/table.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "platform/unique_fd.hpp"
#include "runtime/child.hpp"
#include "runtime/http.hpp"
#include "runtime/runtime.hpp"
#include "server/install/tools.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/temp_folder.hpp"
#include "util/text.hpp"

namespace quorvel::commands {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "quorvel_lib::commands::screenshot";

// The capture tool may write its file a little after it exits: look for about ten seconds.
constexpr int kScanAttempts = 100;
constexpr auto kScanPause = std::chrono::milliseconds(100);

std::string list_form(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += text::debug_quoted(items[i]);
    }
    return out + "]";
}

// A process ended by a signal has no exit code.
std::string exit_code_text(const rt::ExitStatus& s) {
    return s.signal ? std::string("None") : fmt::format("Some({})", s.code);
}

std::string local_month() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char month[16];
    std::strftime(month, sizeof month, "%Y-%m", &local);
    return month;
}

std::int64_t unix_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Runs the capture tool with the user's terminal and waits for it: the user is dragging the
// region meanwhile, so this takes as long as the user does.
Result<rt::ExitStatus> run_sharex(const fs::path& exe, const std::vector<std::string>& args) {
    rt::ChildSpec spec;
    spec.program = exe.string();
    spec.args = args;
    spec.in = rt::Stdio::Inherit;
    spec.out = rt::Stdio::Inherit;
    spec.err = rt::Stdio::Inherit;
    auto out = rt::run_blocking(spec);
    if (!out) return fail(out.error());
    return out->status;
}

Result<std::string> read_whole_file(const fs::path& p) {
    const platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(platform::os_error_text(errno));
    return platform::read_to_end(fd.get());
}

// Posts the search and returns the reply body. A failure before the reply's headers arrive
// means the request did not get through; a failure while the body is read belongs to the
// reply, as does a body that is not JSON.
Result<std::string> post_search(std::uint16_t port, std::string body) {
    http::Request req;
    req.url = fmt::format("http://127.0.0.1:{}/api/v1/search", port);
    req.method = "POST";
    req.body = std::move(body);
    req.content_type = "application/json";
    req.no_proxy = true;
    bool answered = false;
    std::string reply;
    http::StreamHandlers handlers;
    handlers.on_start = [&](long, std::optional<std::uint64_t>) {
        answered = true;
        return true;
    };
    handlers.on_data = [&](const char* data, std::size_t size) {
        reply.append(data, size);
        return true;
    };
    auto status = http::stream(req, handlers);
    if (!status) return fail((answered ? "解析搜题响应失败: " : "搜题请求失败: ") + status.error());
    return reply;
}

using temp_folder::TempFile;

constexpr std::string_view kCopyPrefix = "quorvel_", kCopySuffix = ".png";

std::string copy_name(std::int64_t seconds) { return fmt::format("{}{}{}", kCopyPrefix, seconds, kCopySuffix); }

// The names copy_name gives.
bool is_copy_name(std::string_view name) {
    if (!name.starts_with(kCopyPrefix) || !name.ends_with(kCopySuffix)) return false;
    const auto seconds = name.substr(kCopyPrefix.size(), name.size() - kCopyPrefix.size() - kCopySuffix.size());
    return !seconds.empty() && seconds.find_first_not_of("0123456789") == std::string_view::npos;
}

rt::awaitable<Answer> capture_and_search(const CallContext& ctx, Args& args) {
    const auto port = args.get<std::uint16_t>("port");

    log::info(kTarget, "开始截图并搜题");
    // Here as well as at the tool's status check: a run killed while this one went on left its copy.
    clear_capture_leftovers();
    TempFile copy(copy_name(unix_seconds()));
    const fs::path& temp = copy.path();
    log::info(kTarget, "临时截图路径: {}", temp.string());

    const auto sharex = find_sharex();
    if (!sharex) {
        log::error(kTarget, "未找到 ShareX 截图工具");
        co_return Answer::reject("未找到 ShareX 截图工具，请先安装");
    }
    log::info(kTarget, "使用 ShareX 截图: {}", sharex->string());
    log::info(kTarget, "截图保存路径: {}", temp.string());

    // Whichever copy of the tool runs, it saves into the portable copy's folder.
    const auto home = server::home_folder();
    if (!home) co_return Answer::reject("无法获取 ShareX 截图目录");
    const fs::path screenshots = platform::sharex_screenshots_folder(*home);
    log::info(kTarget, "ShareX 截图目录: {}", screenshots.string());

    const std::vector<std::string> sharex_args{"-silent", "-RectangleRegion"};
    log::info(kTarget, "ShareX 命令行: {} {}", sharex->string(), list_form(sharex_args));
    const auto status = run_sharex(*sharex, sharex_args);
    if (!status) {
        log::error(kTarget, "ShareX 执行失败: {}", status.error());
        co_return Answer::reject("ShareX 执行失败: " + status.error());
    }
    log::info(kTarget, "ShareX 退出状态: {}", rt::exit_status_text(*status));
    if (!status->success()) {
        log::error(kTarget, "ShareX 截图失败，退出码: {}", exit_code_text(*status));
        co_return Answer::reject("用户取消截图或 ShareX 执行失败");
    }

    // The month is taken after the capture, which may have crossed midnight at a month's end.
    const fs::path month = screenshots / local_month();
    log::info(kTarget, "当前年月目录: {}", month.string());

    std::optional<fs::path> found;
    for (int attempt = 0; attempt < kScanAttempts; ++attempt) {
        found = newest_png(month);
        if (found) break;
        co_await rt::sleep_for(kScanPause);
    }
    if (!found) {
        log::error(kTarget, "未在 ShareX 截图目录找到新截图文件");
        co_return Answer::reject("未找到截图文件，请确认 ShareX 截图成功");
    }
    log::info(kTarget, "找到最新截图文件: {}", found->string());
    log::info(kTarget, "找到 ShareX 截图文件: {}", found->string());

    // Only the user can read the copy; one of the same second's earlier capture is replaced.
    const Status copied = copy.put_copy(*found);
    // Taken out of the folder, also when the copy failed: the next capture must not pick the
    // same picture again, and a picture that goes no further is not kept lying around.
    std::error_code ec;
    fs::remove(*found, ec);
    if (!copied) co_return Answer::reject("复制截图文件失败: " + copied.error());
    log::info(kTarget, "截图文件已复制到: {}", temp.string());
    log::info(kTarget, "截图完成: {}", temp.string());

    // Every blocking job is started in a statement of its own and awaited in the next: GCC 12
    // destroys a temporary lambda twice when it is created inside a co_await expression.
    auto reading = rt::offload([temp] { return read_whole_file(temp); });
    const auto png = co_await std::move(reading);
    if (!png) co_return Answer::reject("读取截图失败: " + png.error());

    Json body = Json::object();
    body["app_type"] = "zuoyebang";
    body["image"] = "data:image/png;base64," + crypto::base64_encode(*png);
    body["wait_for_result"] = true;
    log::info(kTarget, "图片已转换为 base64, 大小: {} bytes", png->size());

    // No time limit: the server answers only once the phone has finished the search.
    auto posting = rt::offload([port, text = dump_compact(body)] { return post_search(port, text); });
    const auto reply = co_await std::move(posting);
    if (!reply) co_return Answer::reject(reply.error());

    Json parsed;
    std::string parse_error;
    try {
        parsed = Json::parse(*reply);
    } catch (const Json::exception& e) {
        parse_error = e.what();
    }
    if (!parse_error.empty()) co_return Answer::reject("解析搜题响应失败: " + parse_error);
    log::info(kTarget, "搜题 API 响应: {}", dump_compact(parsed));

    // The answer shows on the phone; bring the window back so the user sees the mirror.
    if (ctx.app) {
        auto minimized = ctx.app->window_is_minimized("main");
        if (minimized && *minimized) (void)ctx.app->window_unminimize("main");
        (void)ctx.app->window_set_focus("main");
    }

    auto removing = rt::offload([&copy] { return copy.remove(); });
    co_await std::move(removing);
    log::info(kTarget, "临时截图文件已清理");
    co_return Answer::resolve(ApiResponse::ok("搜题已触发", "截图搜题成功，请查看手机画面"));
}

rt::awaitable<Answer> capture_screen_to_clipboard(const CallContext&, Args&) {
    log::info(kTarget, "开始截取屏幕到剪切板");
    TempFile capture(fmt::format("quorvel_capture_{}.png", unix_seconds()));
    const fs::path& temp = capture.path();

    const auto sharex = find_sharex();
    if (!sharex) co_return Answer::resolve(ApiResponse::failure("未找到 ShareX 截图工具，请先安装"));

    const std::vector<std::string> sharex_args{"-silent", "-RectangleRegion", "-ClipboardUpload"};
    log::info(kTarget, "使用 ShareX 截图到剪切板: {}", sharex->string());
    log::info(kTarget, "截图到剪切板 - ShareX 命令行: {} {}", sharex->string(), list_form(sharex_args));
    const auto status = run_sharex(*sharex, sharex_args);
    if (!status) co_return Answer::reject("ShareX 执行失败: " + status.error());
    if (!status->success()) co_return Answer::resolve(ApiResponse::failure("用户取消截图"));

    log::info(kTarget, "截图到剪切板 - ShareX 已直接复制到剪切板");
    log::info(kTarget, "截图完成: {}", temp.string());
    log::info(kTarget, "图片已复制到剪切板");
    auto removing = rt::offload([&capture] { return capture.remove(); });
    co_await std::move(removing);
    log::info(kTarget, "临时截图文件已清理");
    co_return Answer::resolve(ApiResponse::ok(nullptr, "截图已复制到剪切板"));
}

}  // namespace

void clear_capture_leftovers() {
    for (const auto& p : temp_folder::remove_abandoned(is_copy_name))
        log::info(kTarget, "已删除中断的截图搜题留下的文件: {}", text::quoted(p));
}

std::optional<fs::path> find_sharex() {
    std::optional<fs::path> tools;
    if (const auto home = server::home_folder()) tools = platform::quorvel_folder(*home);
    auto found = server::locate_sharex(tools, platform::installed_sharex_paths());
    if (!found) return std::nullopt;
    if (found->portable) {
        log::info(kTarget, "检测到 Quorvel 内置 ShareX 便携版: {}", found->path.string());
    } else {
        log::info(kTarget, "检测到 ShareX 截图工具: {}", found->path.string());
    }
    return std::move(found->path);
}

std::optional<fs::path> newest_png(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::optional<fs::path> newest;
    fs::file_time_type newest_time{};
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path p = it->path();
        if (text::to_lower_ascii(p.extension().string()) != ".png") continue;
        std::error_code time_ec;
        const auto t = it->last_write_time(time_ec);
        if (time_ec) continue;
        // Strictly later only: on equal times the entry listed first stays.
        if (!newest || t > newest_time) {
            newest = p;
            newest_time = t;
        }
    }
    return newest;
}

std::vector<CommandSpec> screenshot_commands() {
    return {
        {"capture_and_search", capture_and_search},
        {"capture_screen_to_clipboard", capture_screen_to_clipboard},
    };
}

}  // namespace quorvel::commands
