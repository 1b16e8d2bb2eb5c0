#include "commands/window.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <system_error>
#include <variant>

#include "build_info.hpp"
#include "commands/table.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/child.hpp"
#include "server/process_manager.hpp"

namespace quorvel::commands {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "quorvel_lib::commands::window";

rt::awaitable<Answer> get_version_info_command(const CallContext&, Args&) {
    co_return Answer::resolve(get_version_info().to_json());
}

rt::awaitable<Answer> show_about_command(const CallContext& ctx, Args&) {
    auto shown = co_await show_about(ctx.app);
    co_return shown ? Answer::null() : Answer::reject(shown.error());
}

rt::awaitable<Answer> open_log_file_command(const CallContext& ctx, Args&) {
    auto opened = co_await open_log_file(ctx.app);
    co_return opened ? Answer::null() : Answer::reject(opened.error());
}

rt::awaitable<Answer> quit_app_command(const CallContext& ctx, Args&) {
    co_await quit_app(ctx.app, ctx.state);
    co_return Answer::null();
}

}  // namespace

Json AppVersionInfo::to_json() const {
    Json j = Json::object();
    j["version"] = version;
    j["build_time"] = build_time;
    return j;
}

AppVersionInfo get_version_info() { return {QUORVEL_VERSION, QUORVEL_BUILD_TIME}; }

rt::awaitable<Status> show_about(AppHandle app) {
    log::info(kTarget, "显示关于对话框");
    co_return app->emit("show_about", nullptr);
}

Result<std::filesystem::path> log_file_path(Host& app) {
    if (auto folder = log::profile_log_folder()) return *folder / log::kLogFileName;
    auto folder = app.app_log_dir();
    if (!folder) return fail("获取日志目录失败: " + folder.error());
    return *folder / log::kLogFileName;
}

rt::awaitable<Status> open_log_file(AppHandle app, std::chrono::steady_clock::duration hand_over) {
    log::info(kTarget, "打开日志文件");
    auto path = log_file_path(*app);
    if (!path) co_return fail(path.error());
    log::info(kTarget, "日志文件路径: {}", path->string());

    std::error_code ec;
    auto metadata = std::filesystem::status(*path, ec);
    if (ec || !std::filesystem::exists(metadata)) co_return fail("日志文件不存在");

    auto [program, args] = platform::text_viewer_command(*path);
    rt::ChildSpec spec;
    spec.program = program;
    spec.args = args;
    spec.in = rt::Stdio::Null;
    spec.out = rt::Stdio::Null;
    spec.err = rt::Stdio::Null;
    spec.at_end = rt::AtEnd::Outlive;  // the user reads the log in it after the program has gone
    // The bare system text ("No such file or directory") beside the log's path would read as if
    // the log were missing: say that it is the viewer's program that is missing or would not run.
    if (!rt::resolve_program(spec)) co_return fail(fmt::format("打开日志文件失败: 找不到程序 {}", program));
    auto viewer = rt::Child::start(spec, rt::executor());
    if (!viewer) co_return fail(fmt::format("打开日志文件失败: 无法启动 {}: {}", program, viewer.error()));

    // An opener hands the file to a program and ends at once; its exit status says whether one
    // took it. One still running at the limit is the viewer itself (or waits for it): it stays,
    // and dropping its handle only reaps it later.
    using namespace boost::asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, hand_over);
    auto ended = co_await ((*viewer)->wait() || limit.async_wait(asio::use_awaitable));
    if (ended.index() == 0) {
        const rt::ExitStatus& status = std::get<0>(ended);
        if (!status.success()) co_return fail("打开日志文件失败: " + platform::text_viewer_failure(status.code, status.signal));
    }
    co_return Status{};
}

rt::awaitable<void> quit_app(AppHandle app, std::shared_ptr<ManagedState> state) {
    log::info(kTarget, "退出应用");
    app->begin_exit();
    if (state && state->process_manager) {
        auto manager = co_await state->process_manager->lock();
        if (auto stopped = co_await manager->stop(); !stopped) {
            log::warn(kTarget, "停止服务器时出现警告: {}", stopped.error());
        }
    }
    app->exit(0);
}

std::vector<CommandSpec> window_commands() {
    return {
        {"get_version_info", get_version_info_command},
        {"show_about", show_about_command},
        {"open_log_file", open_log_file_command},
        {"quit_app", quit_app_command},
    };
}

}  // namespace quorvel::commands
