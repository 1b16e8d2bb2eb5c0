// The application's life: setup records, the menu, window events, the shutdown on close and
// the start-up check, driven through a recording application with the real managers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "lib.hpp"
#include "log/log.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/child.hpp"
#include "scrcpy/manager.hpp"
#include "server/process_manager.hpp"
#include "memory_host.hpp"
#include "test_support.hpp"

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

using test::eventually;

// An application with a recording host, the managed state and a menu facility.
class TestApp : public host::App {
public:
    // Application code gets this same object through `handle()`, so exit codes and events it
    // causes can be read back here by the test.
    std::shared_ptr<MemoryHost> host = std::make_shared<MemoryHost>();
    std::shared_ptr<ManagedState> managed = std::make_shared<ManagedState>();
    // When set, `set_menu` fails with this text and returns before storing the bar or the handler,
    // leaving `menu` empty.
    std::optional<std::string> menu_failure;
    host::MenuBar menu;
    std::function<void(host::App&, const std::string&)> on_menu;

    AppHandle handle() override { return host; }
    std::shared_ptr<ManagedState> state() override { return managed; }
    std::string toolkit() const override { return "GTK 3"; }
    Status set_menu(const host::MenuBar& bar, std::function<void(host::App&, const std::string&)> on_event) override {
        if (menu_failure) return fail(*menu_failure);
        menu = bar;
        on_menu = std::move(on_event);
        return {};
    }

    // Has to run before the first event or `setup_app` call. A test that leaves it out takes the
    // path for an application without managers.
    void manage_both() {
        managed->process_manager = std::make_shared<rt::Mutex<server::ProcessManager>>();
        managed->scrcpy_manager = std::make_shared<rt::Mutex<scrcpy::ScrcpyManager>>();
    }
};

// The manager's application handle, read under the manager's lock: the start-up check writes
// it from a task of its own, holding the lock only for that write. Taken without waiting, the
// lock orders the read after the write through nothing but its own mutex.
AppHandle managed_app_handle(TestApp& app) {
    // `raw()` is the mutex beneath the typed wrapper, and `unsafe_get()` does not take it, so the
    // read below is valid just while this lock is held.
    rt::AsyncMutex& lock = app.managed->process_manager->raw();
    // The condition itself takes the lock: once the wait succeeds the lock is already held and
    // must not be taken again, and on a timeout there is nothing to unlock.
    if (!eventually([&] { return lock.try_lock(); })) {
        ADD_FAILURE() << "the process manager stayed locked";
        // The null result also serves callers that poll this function, but the failure added above
        // stays on the test even if a later poll succeeds.
        return nullptr;
    }
    // The handle is copied out under the lock; a reference into the manager would be unprotected
    // after the unlock.
    AppHandle handle = app.managed->process_manager->unsafe_get().app_handle;
    lock.unlock();
    return handle;
}

// The target has to match exactly, so asking for "quorvel_lib" leaves out
// "quorvel_lib::scrcpy::manager". Messages keep the order in which they were captured.
std::vector<std::string> records_since(std::size_t from, std::string_view target) {
    std::vector<std::string> out;
    auto all = test::log_capture()->records();
    for (std::size_t i = from; i < all.size(); ++i) {
        if (all[i].target == target) out.push_back(all[i].message);
    }
    return out;
}

// The capture is not emptied between tests, so each test notes the count before acting and looks
// at records from that index on. A background task left over from an earlier test would still land
// behind the mark, which is why tests wait for theirs to end.
std::size_t mark() { return test::log_capture()->records().size(); }

}  // namespace

TEST(Shutdown, StopsMirroringThenTheServerThenExitsWithZero) {
    TestApp app;
    app.manage_both();
    auto from = mark();

    // True means the close was intercepted. The stopping goes on in a task after the handler
    // returns, hence the wait for the exit code.
    EXPECT_TRUE(handle_window_event(app, "main", host::WindowEvent::CloseRequested));
    ASSERT_TRUE(eventually([&] { return app.host->exit_code().has_value(); }));
    EXPECT_EQ(*app.host->exit_code(), 0);

    // Comparing the whole list fixes the order and rules out extra records. It is read as soon as
    // an exit code exists, so the last record has to be written before the exit is requested. A
    // server that was not running gives a warning and does not hold up the exit.
    EXPECT_EQ(records_since(from, "quorvel_lib"),
              (std::vector<std::string>{"窗口关闭中，正在停止服务器...", "scrcpy stream stopped",
                                        "停止服务器时出现警告: 服务器未运行", "退出应用"}));
    // The mirroring manager really ran its stop.
    EXPECT_EQ(records_since(from, "quorvel_lib::scrcpy::manager"), (std::vector<std::string>{"scrcpy manager stopped"}));
}

TEST(Shutdown, ReleasesTheMirroringLockBeforeWaitingForTheServerLock) {
    TestApp app;
    app.manage_both();
    auto from = mark();
    // Someone else holds the server: the shutdown must get past mirroring and wait there
    // without keeping the mirroring lock.
    ASSERT_TRUE(app.managed->process_manager->raw().try_lock());

    // The handler has to return although the server's lock is taken; if it waited for the lock
    // itself, this thread could never reach the unlock below.
    ASSERT_TRUE(handle_window_event(app, "main", host::WindowEvent::CloseRequested));
    ASSERT_TRUE(eventually([&] {
        auto r = records_since(from, "quorvel_lib");
        return std::find(r.begin(), r.end(), "scrcpy stream stopped") != r.end();
    }));
    // Tried once, without polling: the mirroring lock has to be free by the time the record
    // awaited above is written.
    EXPECT_TRUE(app.managed->scrcpy_manager->raw().try_lock());
    app.managed->scrcpy_manager->raw().unlock();
    EXPECT_FALSE(app.host->exit_code().has_value());
    // The end has begun before the wait: what holds the server's lock on a uv run is let go.
    EXPECT_TRUE(app.host->exit_begun);

    // The lock was taken by hand, so no guard releases it. This unlock is what lets the waiting
    // shutdown go on to its exit.
    app.managed->process_manager->raw().unlock();
    ASSERT_TRUE(eventually([&] { return app.host->exit_code().has_value(); }));
    EXPECT_EQ(*app.host->exit_code(), 0);
}

TEST(Shutdown, StopsARunningServer) {
    TestApp app;
    app.manage_both();
    rt::ChildSpec spec;
    // Sixty seconds is far longer than the test should take, so the process disappears in time
    // just if the shutdown ends it.
    spec.program = "sleep";
    spec.args = {"60"};
    spec.out = spec.err = rt::Stdio::Null;
    auto child = rt::Child::start(spec, rt::executor());
    ASSERT_TRUE(child) << child.error();
    // The pid is read now because the child is moved into the manager on the next line.
    const pid_t pid = (*child)->pid();
    // The manager and its child slot each have a wrapper of their own. Both are entered without
    // locking, which is sound here because no task has been started on this manager yet.
    app.managed->process_manager->unsafe_get().child->unsafe_get() = std::move(*child);
    auto from = mark();

    ASSERT_TRUE(handle_window_event(app, "main", host::WindowEvent::CloseRequested));
    ASSERT_TRUE(eventually([&] { return app.host->exit_code().has_value(); }));

    EXPECT_EQ(records_since(from, "quorvel_lib"),
              (std::vector<std::string>{"窗口关闭中，正在停止服务器...", "scrcpy stream stopped", "服务器已成功停止",
                                        "退出应用"}));
    // Signal 0 delivers nothing and just asks whether the pid exists. A killed child that was not
    // yet reaped would still answer 0, so the shutdown must also have collected it before exiting.
    EXPECT_NE(::kill(pid, 0), 0) << "the server process outlived the shutdown";
}

TEST(WindowEvents, OnlyACloseRequestOfMainIsIntercepted) {
    struct Case { std::string label; host::WindowEvent event; };
    // One case has the right window with the wrong event, the other two the right event with the
    // wrong label; "Main" shows that the label is compared with regard to case.
    for (const auto& c : std::vector<Case>{{"main", host::WindowEvent::Destroyed},
                                           {"other", host::WindowEvent::CloseRequested},
                                           {"Main", host::WindowEvent::CloseRequested}}) {
        TestApp app;
        app.manage_both();
        auto from = mark();
        EXPECT_FALSE(handle_window_event(app, c.label, c.event)) << c.label;
        // Nothing happening cannot be polled for, so the pause gives a wrongly started task time
        // to leave a record or an exit code.
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(records_since(from, "quorvel_lib").empty()) << c.label;
        EXPECT_FALSE(app.host->exit_code().has_value()) << c.label;
    }
}

TEST(WindowEvents, WithoutAProcessManagerTheCloseExitsAtOnce) {
    TestApp app;  // nothing managed
    auto from = mark();
    EXPECT_TRUE(handle_window_event(app, "main", host::WindowEvent::CloseRequested));
    // No task: the exit is requested before the handler returns.
    ASSERT_TRUE(app.host->exit_code().has_value());
    EXPECT_EQ(*app.host->exit_code(), 0);
    // The text differs from the usual exit record, so it also shows which path was taken.
    EXPECT_EQ(records_since(from, "quorvel_lib"), (std::vector<std::string>{"退出应用（无服务器）"}));
}

class SetupTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the variables declared below are restored before
    // the directories they point to are removed. Keep the directories first.
    test::TempDir home;
    test::TempDir empty_path;
    test::ScopedEnv home_env{"HOME", home.path().string()};
    // An empty directory as the whole search path makes the tool lookups fail whatever is
    // installed on the machine, which the expected "not installed" records depend on.
    test::ScopedEnv path_env{"PATH", empty_path.path().string()};
    test::ScopedEnv data_env{"XDG_DATA_HOME", (home.path() / "data").string()};
};

TEST_F(SetupTest, WritesTheStartRecordsInstallsTheMenuAndChecksTools) {
    TestApp app;
    app.manage_both();
    // The same directory as `XDG_DATA_HOME` in the fixture, so the host and the environment agree
    // on where data goes.
    app.host->data_dir = home.path() / "data";
    auto from = mark();

    setup_app(app, app.managed->process_manager);

    auto first = records_since(from, "quorvel_lib");
    // At least seven, not exactly seven: the background check may already have added records. The
    // assertion also guards the slice below, which would run past the end of a shorter list.
    ASSERT_GE(first.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 7),
              (std::vector<std::string>{"启动 quorvel 应用...", "日志配置：生产模式 -> 日志文件 (Info 级别)",
                                        "已加载 .env 文件（如果存在）", "进程管理器初始化成功",
                                        "开始创建原生菜单 (GTK 3)...", "原生菜单创建成功 (GTK 3)", "应用菜单初始化成功"}));

    // The start-up check runs in the background: it hands the manager the application and
    // reports both tools missing here.
    ASSERT_TRUE(eventually([&] {
        // This is the last record of the check, so once it is there the remainder of the list can
        // be compared as a whole.
        auto r = records_since(from, "quorvel_lib");
        return std::find(r.begin(), r.end(), "ADB 未安装") != r.end();
    }));
    auto all = records_since(from, "quorvel_lib");
    EXPECT_EQ(std::vector<std::string>(all.begin() + 7, all.end()),
              (std::vector<std::string>{"启动时检查依赖...", "UV 未安装，建议前端提示用户安装", "ADB 未安装"}));
    // Compares pointers: the manager must hold the very host object of this application.
    EXPECT_EQ(managed_app_handle(app), app.host);
}

TEST_F(SetupTest, AMenuFailureOnlyWarns) {
    TestApp app;
    app.manage_both();
    app.menu_failure = "no menu bar here";
    auto from = mark();

    setup_app(app, app.managed->process_manager);

    auto r = records_since(from, "quorvel_lib");
    // Guards the indexing below. Four records come before the menu: start, log configuration,
    // `.env` and process manager, so the menu's are at 4 and 5.
    ASSERT_GE(r.size(), 6u);
    EXPECT_EQ(r[4], "开始创建原生菜单 (GTK 3)...");
    EXPECT_EQ(r[5], "菜单初始化失败: no menu bar here");
    EXPECT_EQ(std::count(r.begin(), r.end(), "原生菜单创建成功 (GTK 3)"), 0);
    // The set-up must go on after the failed menu: the handle still reaches the manager.
    EXPECT_TRUE(eventually([&] { return managed_app_handle(app) != nullptr; }));
    // Let the background check finish before the environment goes back.
    EXPECT_TRUE(eventually([&] {
        auto all = records_since(from, "quorvel_lib");
        return std::find(all.begin(), all.end(), "ADB 未安装") != all.end();
    }));
}

// `.env` is read before the log exists; what it had to report is written once the log is there,
// right after the line that says the file was loaded, and the start records stay as they are.
TEST_F(SetupTest, WhatLoadingEnvReportedIsRecordedAtWarn) {
    test::TempDir root;
    const auto env_file = root / ".env";
    struct Case {
        const char* what;
        // A function rather than a ready report, so that the file is written and loaded when its
        // case runs, after the variables below have been unset.
        std::function<dotenv::Report()> load;
        std::vector<std::string> warnings;
    };
    const auto load_file = [&](const std::string& content) {
        // The content is captured by value because the returned function outlives the argument;
        // `env_file` and `root` live as long as the test and are captured by reference.
        return [&, content] {
            test::write_file(env_file, content);
            return dotenv::load(root.path()).report;
        };
    };
    // The oversized file is 8 bytes up to and including '#', then `kMaxBytes - 8` dashes and a
    // newline: `kMaxBytes + 1`, or 1048577. The NUL is added as a separate string because a
    // literal converted from a C string would end at it.
    const std::vector<Case> cases = {
        {"files passed over (as the search lists them)",
         [] {
             // Built by hand, so no files under /srv are needed; the empty second part means
             // loading was not stopped at a line.
             return dotenv::Report{{{"/srv/shared/.env", "other users may change it (mode 0664)"},
                                    {"/srv/.env", "it is a symbolic link"}},
                                   std::nullopt};
         },
         {"skipped /srv/shared/.env: other users may change it (mode 0664)", "skipped /srv/.env: it is a symbolic link"}},
        {"a file one byte over the limit", load_file("QV_X=1\n#" + std::string(dotenv::kMaxBytes - 8, '-') + "\n"),
         {"skipped " + env_file.string() + ": it is larger than 1048576 bytes (1048577 bytes)"}},
        {"a bad line", load_file("QV_ONE=1\nQV_TWO 2\nQV_THREE=3\n"),
         {"stopped loading " + env_file.string() + " at line 2: expected '=' after key QV_TWO"}},
        {"a NUL byte", load_file("QV_ONE=1\nQV_TWO=a" + std::string(1, '\0') + "b\n"),
         {"stopped loading " + env_file.string() + " at line 2: NUL byte"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScopedEnv one("QV_ONE", std::nullopt), two("QV_TWO", std::nullopt), x("QV_X", std::nullopt);
        TestApp app;
        app.manage_both();
        auto from = mark();

        // The argument is evaluated before `setup_app` starts, so the report is complete before
        // the first start record is written.
        setup_app(app, app.managed->process_manager, c.load());

        std::vector<std::string> want{"INFO [quorvel_lib] 启动 quorvel 应用...",
                                      "INFO [quorvel_lib] 日志配置：生产模式 -> 日志文件 (Info 级别)",
                                      "INFO [quorvel_lib] 已加载 .env 文件（如果存在）"};
        for (const auto& w : c.warnings) want.push_back("WARN [quorvel_lib::dotenv] " + w);
        want.push_back("INFO [quorvel_lib] 进程管理器初始化成功");
        std::vector<std::string> got;
        auto all = test::log_capture()->records();
        // Records of all targets are taken, since the point is where the dotenv warnings fall
        // among the others. Collecting stops at the expected length, six for the first case and
        // five for the others, so later records from the background check do not matter.
        for (std::size_t i = from; i < all.size() && got.size() < want.size(); ++i)
            got.push_back(fmt::format("{} [{}] {}", log::level_name(all[i].level), all[i].target, all[i].message));
        EXPECT_EQ(got, want);
        // Let the background check finish before the environment goes back.
        EXPECT_TRUE(eventually([&] {
            auto r = records_since(from, "quorvel_lib");
            return std::find(r.begin(), r.end(), "ADB 未安装") != r.end();
        }));
    }
}

TEST(Menu, HasTheTwoMenusWithTheirIdsAndAccelerators) {
    TestApp app;
    // The bar passes through `TestApp::set_menu`, which keeps it in `menu` for the checks below.
    ASSERT_TRUE(create_native_menu(app));
    ASSERT_EQ(app.menu.size(), 2u);
    EXPECT_EQ(app.menu[0].text, "文件");
    EXPECT_EQ(app.menu[1].text, "帮助");
    struct Item { std::string text, id; std::optional<std::string> acc; };
    std::vector<Item> file;
    for (auto& i : app.menu[0].items) file.push_back({i.text, i.id, i.accelerator});
    ASSERT_EQ(file.size(), 3u);
    // Joining the three fields compares an item at once; "-" stands for a missing accelerator, as
    // in the second item.
    EXPECT_EQ(file[0].text + "|" + file[0].id + "|" + file[0].acc.value_or("-"), "设置|open_settings|CmdOrCtrl+,");
    EXPECT_EQ(file[1].text + "|" + file[1].id + "|" + file[1].acc.value_or("-"), "查看日志|open_log_file|-");
    EXPECT_EQ(file[2].text + "|" + file[2].id + "|" + file[2].acc.value_or("-"), "退出|quit_app|CmdOrCtrl+Q");
    ASSERT_EQ(app.menu[1].items.size(), 1u);
    EXPECT_EQ(app.menu[1].items[0].text, "关于");
    EXPECT_EQ(app.menu[1].items[0].id, "about");
    EXPECT_FALSE(app.menu[1].items[0].accelerator);
}

TEST(Menu, EventsReachTheirActionsUnderBothIdForms) {
    struct Case { std::string id; std::string event; };
    for (const auto& c : std::vector<Case>{{"open_settings", "open_settings"},
                                           {"menu://open_settings", "open_settings"},
                                           {"about", "show_about"},
                                           {"menu://about", "show_about"}}) {
        TestApp app;
        auto from = mark();
        handle_menu_event(app, c.id);
        ASSERT_TRUE(eventually([&] { return !app.host->events().empty(); })) << c.id;
        auto events = app.host->events();
        ASSERT_EQ(events.size(), 1u) << c.id;
        EXPECT_EQ(events[0].name, c.event);
        EXPECT_TRUE(events[0].payload.is_null());
        EXPECT_EQ(records_since(from, "quorvel_lib").front(), "菜单事件触发: id=" + c.id + ", raw=\"" + c.id + "\"");
    }
}

TEST(Menu, AnUnknownIdOnlyWarns) {
    // Ids are matched whole and with regard to case, with or without the prefix; the empty id is
    // treated as any other unknown one.
    for (const std::string id : {"Open_Settings", "menu://About", "settings", ""}) {
        TestApp app;
        auto from = mark();
        handle_menu_event(app, id);
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(app.host->events().empty()) << id;
        EXPECT_FALSE(app.host->exit_code()) << id;
        EXPECT_EQ(records_since(from, "quorvel_lib"),
                  (std::vector<std::string>{"菜单事件触发: id=" + id + ", raw=\"" + id + "\"", "未知的菜单事件: id=" + id}));
    }
}

TEST(Menu, FailedActionsAreLoggedWithTheirPrefix) {
    TestApp app;
    app.host->fail_emit = true;
    auto from = mark();
    handle_menu_event(app, "open_settings");
    handle_menu_event(app, "about");
    ASSERT_TRUE(eventually([&] { return test::log_capture()->records().size() >= from + 5; }));
    std::vector<std::string> errors;
    auto all = test::log_capture()->records();
    for (std::size_t i = from; i < all.size(); ++i) {
        if (all[i].level == log::Level::Error) errors.push_back(all[i].message);
    }
    // The two actions may fail in either order, so the messages are sorted before comparing. By
    // their UTF-8 bytes, "发" (E5) comes before "显" (E6).
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, (std::vector<std::string>{"发送设置事件失败: event emit failed", "显示关于页面失败: event emit failed"}));
}

TEST(Menu, QuitStopsTheServerButNotMirroringAndExits) {
    TestApp app;
    app.manage_both();
    auto from = mark();
    handle_menu_event(app, "menu://quit_app");
    ASSERT_TRUE(eventually([&] { return app.host->exit_code().has_value(); }));
    EXPECT_EQ(*app.host->exit_code(), 0);
    // Here the exit record comes before the attempt to stop the server and under the window
    // command's target, whereas closing the window writes it last under "quorvel_lib".
    EXPECT_EQ(records_since(from, "quorvel_lib::commands::window"),
              (std::vector<std::string>{"退出应用", "停止服务器时出现警告: 服务器未运行"}));
    EXPECT_TRUE(records_since(from, "quorvel_lib::scrcpy::manager").empty());
    EXPECT_TRUE(app.host->exit_begun);
}

// The menu item has nobody to answer: a failure is logged and the page is told where the log is.
TEST(Menu, AFailedLogViewerIsLoggedAndThePageToldWhereTheLogIs) {
    // The record says "打开日志文件失败: " once, whether or not the failure's text begins with it.
    struct Case { const char* name; bool log_exists; bool opener; std::string failure; std::string record; };
    // `failure` is the text sent to the page and `record` the line in the log. They differ in the
    // last case, where the prefix is added for the log alone.
    const std::vector<Case> cases = {
        {"no program for the file", true, true, "打开日志文件失败: 没有可以打开此类文件的程序（xdg-open 退出码 3）",
         "打开日志文件失败: 没有可以打开此类文件的程序（xdg-open 退出码 3）"},
        {"no opener", true, false, "打开日志文件失败: 找不到程序 xdg-open", "打开日志文件失败: 找不到程序 xdg-open"},
        {"no log file", false, true, "日志文件不存在", "打开日志文件失败: 日志文件不存在"},
    };
    for (const auto& c : cases) {
        test::TempDir home;
        test::TempDir bin;
        test::ScopedEnv home_env{"HOME", home.path().string()};
        test::ScopedEnv path_env{"PATH", bin.path().string()};
        // Has to be the path the application derives from `HOME`, since the payload is compared
        // with it below.
        auto log = home.path() / "quorvel" / "logs" / "quorvel.log";
        if (c.log_exists) test::write_file(log, "x\n");
        // The script names its shell by absolute path and `exit` is built in, so it runs although
        // `PATH` holds nothing but this directory. Its status 3 reappears in the expected message.
        if (c.opener) test::write_script(bin.path() / "xdg-open", "#!/bin/sh\nexit 3\n");
        TestApp app;
        auto from = mark();
        handle_menu_event(app, "open_log_file");
        // The errors are read right after the event is seen, so the failure has to be logged
        // before the page is told.
        ASSERT_TRUE(eventually([&] { return !app.host->events().empty(); })) << c.name;
        auto events = app.host->events();
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].name, "open-log-file-failed");
        // The whole object is compared, so an additional key in the payload would fail too.
        EXPECT_EQ(events[0].payload, (Json{{"message", c.failure}, {"path", log.string()}})) << c.name;
        std::vector<std::string> errors;
        auto all = test::log_capture()->records();
        for (std::size_t i = from; i < all.size(); ++i) {
            if (all[i].level == log::Level::Error && all[i].target == "quorvel_lib") errors.push_back(all[i].message);
        }
        EXPECT_EQ(errors, (std::vector<std::string>{c.record})) << c.name;
    }
}
