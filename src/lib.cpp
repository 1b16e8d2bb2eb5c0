#include "lib.hpp"

#include <cstdio>
#include <cstdlib>
#include <span>

#include "command_line.hpp"
#include "commands/table.hpp"
#include "commands/window.hpp"
#include "dotenv.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"
#include "scrcpy/manager.hpp"
#include "server/install/tools.hpp"
#include "server/process_manager.hpp"
#include "util/temp_folder.hpp"
#include "util/text.hpp"

namespace quorvel {

namespace {

constexpr const char* kTarget = "quorvel_lib";
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

}  // namespace

host::Identity app_identity() { return {platform::kAppIdentifier, "Quorvel", QUORVEL_VERSION}; }

host::WindowConfig main_window_config() {
    host::WindowConfig w;
    w.label = "main";
    w.title = "Quorvel - 自动搜题";
    w.page = "index.html";
    w.width = 380;
    w.height = 750;
    w.min_width = 280;
    w.min_height = 500;
    w.background = "#000000";  // the main view's
    return w;
}

host::MenuBar native_menu() {
    return {
        {"文件",
         {{"设置", "open_settings", "CmdOrCtrl+,"},
          {"查看日志", "open_log_file", std::nullopt},
          {"退出", "quit_app", "CmdOrCtrl+Q"}}},
        {"帮助", {{"关于", "about", std::nullopt}}},
    };
}

void run(int argc, char** argv) {
    if (argc > 1) {
        const std::span<const char* const> args(argv + 1, static_cast<std::size_t>(argc - 1));
        if (auto end = read_command_line(argv[0], args)) {
            std::fputs(end->err.c_str(), stderr);
            std::fflush(stderr);
            std::_Exit(end->exit_code);
        }
    }

    // No logging exists yet: a missing .env is passed over silently; one skipped or refused,
    // and a line that stopped the loading, are recorded by the setup hook.
    auto env = dotenv::load_from_cwd();

    auto state = std::make_shared<ManagedState>();
    state->process_manager = std::make_shared<rt::Mutex<server::ProcessManager>>();
    ProcessManagerState setup_process_manager = state->process_manager;
    state->scrcpy_manager = std::make_shared<rt::Mutex<scrcpy::ScrcpyManager>>();

    host::Builder builder;
    builder.log_folder = log::profile_log_folder();
    // The page reaches nothing but the command table, its log command and its window size:
    // there is no URL-opener or clipboard command to register for it.
    builder.setup = [setup_process_manager, report = std::move(env.report)](host::App& app) {
        setup_app(app, setup_process_manager, report);
    };
    builder.window_event = handle_window_event;
    builder.state = state;
    builder.invoke = commands::dispatch_command;
    // What the run keeps in the private temporary folder goes with it: the copy of a capture
    // still waiting for its search, the fresh folder that stood in for a taken one. Also when a
    // second signal ends the program at once, while the search may still be under way.
    builder.at_exit = temp_folder::remove_leftovers_at_end;

    std::optional<host::Context> context;
    auto thread = platform::run_on_thread("quorvel-context", kContextStackBytes, [&context] {
        if (auto c = host::generate_context(app_identity(), main_window_config())) context = std::move(*c);
    });
    if (!thread) {
        std::fprintf(stderr, "failed to spawn the thread that builds the application context with an 8 MiB stack: %s\n",
                     thread.error().c_str());
        std::_Exit(101);
    }
    if (!context) {
        std::fprintf(stderr, "failed to create the generated application context\n");
        std::_Exit(101);
    }
    host::run_app(std::move(builder), std::move(*context));
}

void setup_app(host::App& app, ProcessManagerState process_manager, const dotenv::Report& env_report) {
    log::info(kTarget, "启动 quorvel 应用...");
    log::info(kTarget, "日志配置：生产模式 -> 日志文件 (Info 级别)");
    log::info(kTarget, "已加载 .env 文件（如果存在）");
    dotenv::log_report(env_report);
    log::info(kTarget, "进程管理器初始化成功");

    if (auto menu = create_native_menu(app)) {
        log::info(kTarget, "应用菜单初始化成功");
    } else {
        log::warn(kTarget, "菜单初始化失败: {}", menu.error());
    }

    // Before any child starts: those of this run are written down from the first, and what a
    // killed run left running goes before this one looks for tools or ports.
    temp_folder::keep_child_records();
    temp_folder::end_left_behind(kTarget);

    rt::spawn_detached("start-up dependency check", [app = app.handle(), process_manager] {
        return check_dependencies_on_startup(app, process_manager);
    });
}

bool handle_window_event(host::App& app, const std::string& label, host::WindowEvent event) {
    if (event != host::WindowEvent::CloseRequested || label != "main") return false;
    auto state = app.state();
    ProcessManagerState process_manager = state ? state->process_manager : nullptr;
    if (process_manager) {
        rt::spawn_detached("shutdown on close", [app = app.handle(), state, process_manager] {
            return shutdown_on_close(app, state, process_manager);
        });
    } else {
        log::info(kTarget, "退出应用（无服务器）");
        app.handle()->exit(0);
    }
    return true;
}

rt::awaitable<void> shutdown_on_close(AppHandle app, std::shared_ptr<ManagedState> state,
                                      ProcessManagerState process_manager) {
    log::info(kTarget, "窗口关闭中，正在停止服务器...");
    // A start that waits on uv holds the server's lock: its runs end now, so that it fails and
    // starts nothing, and the stops below get the locks.
    app->begin_exit();

    // The page goes with the window, so its stream is told nothing. Named, not a temporary of
    // the co_await expression: GCC 12 destroys a conditional's temporary there twice.
    ScrcpyManagerState mirroring = state ? state->scrcpy_manager : nullptr;
    auto stopped = co_await stop_mirroring_then_server(mirroring, process_manager, std::nullopt, kTarget);
    if (!stopped) {
        log::warn(kTarget, "停止服务器时出现警告: {}", stopped.error());
    } else {
        log::info(kTarget, "服务器已成功停止");
    }

    log::info(kTarget, "退出应用");
    app->exit(0);
}

rt::awaitable<void> check_dependencies_on_startup(AppHandle app, ProcessManagerState process_manager) {
    {
        auto manager = co_await process_manager->lock();
        manager->app_handle = app;
    }

    log::info(kTarget, "启动时检查依赖...");

    // A check that the program's end cut short has said so: neither tool is known to be missing.
    auto uv = co_await server::check_uv_installed();
    if (uv.is_installed) {
        log::info(kTarget, "UV 已安装: {} (路径: {})", uv.version.value_or("未知"), uv.install_path.value_or("未知"));
    } else if (!uv.cut_short) {
        log::warn(kTarget, "UV 未安装，建议前端提示用户安装");
    }

    auto adb = co_await server::check_adb_installed(AppHandle(app));
    if (adb.is_installed) {
        log::info(kTarget, "ADB 已安装: {} (路径: {})", adb.version.value_or("未知"), adb.install_path.value_or("未知"));
    } else if (!adb.cut_short) {
        log::warn(kTarget, "ADB 未安装");
    }
}

Status create_native_menu(host::App& app) {
    const std::string toolkit = app.toolkit();
    log::info(kTarget, "开始创建原生菜单 ({})...", toolkit);
    auto installed = app.set_menu(native_menu(), [](host::App& a, const std::string& id) { handle_menu_event(a, id); });
    if (!installed) return installed;
    log::info(kTarget, "原生菜单创建成功 ({})", toolkit);
    return {};
}

void handle_menu_event(host::App& app, const std::string& id) {
    log::info(kTarget, "菜单事件触发: id={}, raw={}", id, text::debug_quoted(id));
    if (id == "about" || id == "menu://about") {
        rt::spawn_detached("menu: about", [app = app.handle()] { return menu_about_task(app); });
    } else if (id == "quit_app" || id == "menu://quit_app") {
        rt::spawn_detached("menu: quit", [app = app.handle(), state = app.state()] { return menu_quit_task(app, state); });
    } else if (id == "open_settings" || id == "menu://open_settings") {
        rt::spawn_detached("menu: open settings", [app = app.handle()] { return menu_open_settings_task(app); });
    } else if (id == "open_log_file" || id == "menu://open_log_file") {
        rt::spawn_detached("menu: open log file", [app = app.handle()] { return menu_open_log_file_task(app); });
    } else {
        log::warn(kTarget, "未知的菜单事件: id={}", id);
    }
}

rt::awaitable<void> menu_about_task(AppHandle app) {
    if (auto shown = co_await commands::show_about(app); !shown) {
        log::error(kTarget, "显示关于页面失败: {}", shown.error());
    }
}

rt::awaitable<void> menu_quit_task(AppHandle app, std::shared_ptr<ManagedState> state) {
    co_await commands::quit_app(app, state);
}

rt::awaitable<void> menu_open_settings_task(AppHandle app) {
    if (auto sent = app->emit("open_settings", nullptr); !sent) {
        log::error(kTarget, "发送设置事件失败: {}", sent.error());
    }
    co_return;
}

rt::awaitable<void> menu_open_log_file_task(AppHandle app) {
    auto opened = co_await commands::open_log_file(app);
    if (opened) co_return;
    // A failure to start the viewer already says so: the words are not repeated.
    constexpr std::string_view kFailed = "打开日志文件失败: ";
    if (opened.error().starts_with(kFailed)) log::error(kTarget, "{}", opened.error());
    else log::error(kTarget, "{}{}", kFailed, opened.error());
    // Nobody answers a menu item: the page tells the user, with the path to open it by hand.
    Json problem = Json::object();
    problem["message"] = opened.error();
    auto path = commands::log_file_path(*app);
    problem["path"] = path ? Json(path->string()) : Json(nullptr);
    if (auto told = app->emit(kLogFileProblemEvent, problem); !told) {
        log::error(kTarget, "发送日志文件事件失败: {}", told.error());
    }
}

}  // namespace quorvel
