// The production start's tool handling (version check, installation, command folder on PATH)
// and the update commands, with the fake uv and the manifest on a loopback HTTP server.
#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime/child.hpp"
#include "server/process_manager.hpp"
#include "server_fixture.hpp"
#include "updater.hpp"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

// These names select log records by module in test::messages and test::records. The manager, the
// updater and the update command write similar texts, so an expectation on the wrong name would
// look at another module's records.
constexpr const char* kManager = "quorvel_lib::server::process_manager";
constexpr const char* kUpdate = "quorvel_lib::commands::update";
constexpr const char* kUpdater = "quorvel_lib::updater";
constexpr const char* kEnv = "quorvel_lib::commands::env";

std::string manifest(const std::string& version) {
    return R"({"version":")" + version + R"(","url":"https://pkg.invalid/quorvel-)" + version +
           R"(.whl","checksum":"sha256:00","release_date":"2026-04-01","release_notes":"n","min_client_version":"0.1.0","changelog":["x"]})";
}

// Argument order counts, because the whole array is compared with what the fake uv recorded. The
// package address must stay in step with manifest(), and the index address with the PYPI_INDEX_URL
// value in SetUp().
Json install_argv(const std::string& version) {
    return Json({"tool", "install", "quorvel", "--from", "https://pkg.invalid/quorvel-" + version + ".whl",
                 "--index-url", "http://127.0.0.1:9/simple", "--force", "--no-cache"});
}

// A loopback port nobody listens on.
std::string closed_url() {
    std::uint16_t port;
    {
        // The inner scope ends the server's life before the address is built. Only the port number
        // outlives it, so a request to the returned address finds no listener.
        test::LoopbackHttpServer gone;
        port = gone.port();
    }
    return "http://127.0.0.1:" + std::to_string(port) + "/latest.json";
}

// GoogleTest builds a new fixture for each test, so the fake tools, server and host start afresh
// there; table rows inside one test share them and have to clean up between rows. The members are
// public because the arrange functions reach them through a plain ToolTest&, which protected
// access would not allow from a derived test class.
class ToolTest : public ::testing::Test {
public:
    // Each test starts with a manifest offering 0.2.0. The index address is only compared as text,
    // in the uv arguments and in a log record.
    void SetUp() override {
        http.set("/latest.json", {.body = manifest("0.2.0")});
        fake.env("UPDATE_CHECK_URL", http.url("/latest.json"));
        fake.env("PYPI_INDEX_URL", "http://127.0.0.1:9/simple");
    }

    // Runs the command to its end on the calling thread and returns the reply envelope with
    // success, data, message and error. Each call gets a new ManagedState, so successive calls in
    // a test share the host but no managed state.
    Json call(const std::string& name, Json args = Json::object()) {
        commands::CallContext ctx{host, std::make_shared<ManagedState>(), "main"};
        return test::answer_json(rt::block_on(commands::call_command(name, std::move(args), ctx)));
    }

    // Returns the answer itself instead of the envelope. Refused arguments need this: their answer
    // has ok set to false and a plain text body.
    commands::Answer raw_call(const std::string& name, Json args) {
        commands::CallContext ctx{host, std::make_shared<ManagedState>(), "main"};
        return rt::block_on(commands::call_command(name, std::move(args), ctx));
    }

    // Undoes what a table row arranged.
    void reset_tools() {
        http.set("/latest.json", {.body = manifest("0.2.0")});
        fake.env("UPDATE_CHECK_URL", http.url("/latest.json"));
        // Copied only when a row removed it, because copy_file without options reports an error if
        // the target already exists.
        if (!fs::exists(fake.tools_uv())) fs::copy_file(test::fake_script("fake_uv.py"), fake.tools_uv());
        // This list has to cover each QUORVEL_FAKE_UV variable that an arrange function sets. One
        // left out would carry over into the following rows.
        for (const char* name : {"QUORVEL_FAKE_UV_LIST_EXIT", "QUORVEL_FAKE_UV_INSTALL_EXIT", "QUORVEL_FAKE_UV_INSTALL_STDERR"})
            fake.env(name, std::nullopt);
        // The recorded calls pile up in this file, and the rows expect exact counts. fs::remove
        // merely returns false when the file does not exist, so the first row may come here
        // without any calls made.
        fs::remove(fake.state() / "calls.jsonl");
        test::log_capture()->clear();
    }

    // Keeps the order of the calls, so comparing the whole vector also proves that uv was not run
    // any further times.
    std::vector<Json> uv_argvs() const {
        std::vector<Json> out;
        for (const auto& c : fake.calls("uv")) out.push_back(c["argv"]);
        return out;
    }

    test::FakeToolsEnv fake;
    test::LoopbackHttpServer http;
    std::shared_ptr<MemoryHost> host = std::make_shared<MemoryHost>();
};

// The decision rests on whether the versions are equal, not on which is higher: with 0.2.0 in the
// manifest, an installed 0.2.1 is replaced just like 0.1.9. A failing listing is no error either;
// it counts as "not installed" and leads to an installation.
TEST_F(ToolTest, VersionCheckInstallsUnlessTheInstalledTextMatches) {
    struct Case {
        const char* name;
        const char* list;
        const char* list_exit;
        bool installs;
        std::string record;
    };
    const Case cases[] = {
        {"same version", "quorvel v0.2.0\n- quorvel\n", "0", false, "工具已是最新版本: v0.2.0"},
        {"older installed", "quorvel v0.1.9\n- quorvel\n", "0", true, "发现新版本: v0.1.9 -> v0.2.0"},
        {"newer installed is replaced too", "quorvel v0.2.1\n- quorvel\n", "0", true, "发现新版本: v0.2.1 -> v0.2.0"},
        {"listing fails", "", "1", true, "工具未安装，开始安装 v0.2.0"},
        {"tool not listed", "ruff v0.6.4\n- ruff\n", "0", true, "工具未安装，开始安装 v0.2.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls and log are cleared for each row because the argument lists and the count of one
        // record below are exact.
        fs::remove(fake.state() / "calls.jsonl");
        test::log_capture()->clear();
        test::ScopedEnv list("QUORVEL_FAKE_UV_LIST", c.list);
        test::ScopedEnv list_exit("QUORVEL_FAKE_UV_LIST_EXIT", c.list_exit);
        server::ProcessManager pm;
        auto r = rt::block_on(pm.ensure_tool_version());
        ASSERT_TRUE(r) << r.error();
        // The listing comes first in each row. For "same version" it is also the last call; the
        // other four rows add one installation of 0.2.0.
        std::vector<Json> expected = {Json({"tool", "list"})};
        if (c.installs) expected.push_back(install_argv("0.2.0"));
        EXPECT_EQ(uv_argvs(), expected);
        EXPECT_EQ(test::count_of(test::messages(kManager), c.record), 1u);
        if (c.installs) {
            test::expect_in_order(test::messages(kManager), {"安装 quorvel 版本: 0.2.0",
                                                              "下载地址: https://pkg.invalid/quorvel-0.2.0.whl",
                                                              "PyPI 索引: http://127.0.0.1:9/simple", "工具安装成功: v0.2.0"});
            const Json install = fake.calls("uv").back();
            // A process whose group id equals its own pid leads that group, so a signal sent to
            // the group also reaches the processes uv started within it.
            EXPECT_EQ(install["pgid"], install["pid"]);
        }
    }
}

// Covers the three stages in the order they can fail: fetching the manifest, finding uv,
// installing. Each error must come out of start() with its text intact, and the server command
// must not have been run.
TEST_F(ToolTest, VersionCheckFailuresStopTheStart) {
    struct Case {
        const char* name;
        std::function<void(ToolTest&)> arrange;
        std::string error;
    };
    const Case cases[] = {
        {"manifest missing", [](ToolTest& t) { t.http.set("/latest.json", {.status = 404, .body = "gone"}); },
         "获取更新信息失败: HTTP 404 Not Found"},
        {"no uv anywhere", [](ToolTest& t) { fs::remove(t.fake.tools_uv()); }, "无法找到 uv 工具，请先安装 uv"},
        {"installation fails", [](ToolTest& t) {
             // A failing listing counts as "not installed", so the start is sure to reach the
             // installation that the next two lines make fail.
             t.fake.env("QUORVEL_FAKE_UV_LIST_EXIT", "1");
             t.fake.env("QUORVEL_FAKE_UV_INSTALL_EXIT", "1");
             // The line break at the end is part of the expected error: uv's error output is
             // passed on untrimmed.
             t.fake.env("QUORVEL_FAKE_UV_INSTALL_STDERR", "error: no such package\n");
         }, "安装失败: error: no such package\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_tools();
        // Must follow reset_tools(), which would otherwise overwrite what the row has just set up.
        c.arrange(*this);
        server::ProcessManager pm;
        auto r = rt::block_on(pm.start(8123, "zuoyebang"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_TRUE(fake.calls("quorvel").empty());
        // Nothing spawned, nothing changed.
        EXPECT_EQ(dump_compact(rt::block_on(pm.get_status()).to_json()),
                  R"({"is_running":false,"pid":null,"port":8000,"start_time":null,"last_log":null,"uptime":null,"mode":"生产模式"})");
    }
}

// The production spawn without the verification wait; the child is ended by the test.
struct Spawned {
    Result<std::unique_ptr<rt::Child>> child;
    // Runs also when an ASSERT leaves the test early, so no child outlives its test. Both checks
    // are needed, since the result may hold an error instead of a pointer. Waiting after the kill
    // reaps the process; otherwise it would stay behind as a zombie.
    ~Spawned() {
        if (child && *child) {
            (void)(*child)->kill();
            rt::block_on((*child)->wait());
        }
    }
};

// A failing update-shell must not stop the start. The failure is logged, the command folder is
// appended to the PATH handed to the child, and the server is spawned all the same.
TEST_F(ToolTest, CommandFolderMissingFromPathIsAddedByHandWhenUpdateShellFails) {
    fake.env("PATH", "/usr/bin:/bin");
    // Equal to the manifest's 0.2.0, so no installation happens and uv runs just twice: list, then
    // update-shell.
    fake.env("QUORVEL_FAKE_UV_LIST", "quorvel v0.2.0\n");
    fake.env("QUORVEL_FAKE_UV_UPDATE_SHELL_EXIT", "1");
    server::ProcessManager pm;
    Spawned s{rt::block_on(pm.start_production(8123, "zuoyebang"))};
    ASSERT_TRUE(s.child) << s.child.error();
    // Spawning returns before the fake server has necessarily written its call record, so the test
    // polls for it before reading the child's environment.
    ASSERT_TRUE(test::eventually([&] { return !fake.calls("quorvel").empty(); }));

    const std::string folder = fake.command_folder().string();
    EXPECT_EQ(uv_argvs(), (std::vector<Json>{Json({"tool", "list"}), Json({"tool", "update-shell"})}));
    // update-shell leads a group of its own, so that what it starts goes with it.
    const Json shell = fake.calls("uv").back();
    EXPECT_EQ(shell["pgid"], shell["pid"]);
    const std::string path = fake.calls("quorvel")[0]["env"]["PATH"];
    // The order is the folder of uv, the folder of adb, the inherited PATH, then the command
    // folder. /usr/bin appears twice because the adb entry is put in front without dropping the
    // inherited one; when adb is not found that entry is absent, as
    // NoAdbOnlyWarnsAndLeavesItOffThePath shows.
    EXPECT_EQ(path, fake.tools_uv().parent_path().string() + ":/usr/bin:/usr/bin:/bin:" + folder);
    test::expect_in_order(test::messages(kManager), {
        "~/.local/bin 不在 PATH 中，正在执行 uv tool update-shell...",
        "执行 uv tool update-shell 失败: error: cannot update the shell configuration\\n",
        "已手动将 ~/.local/bin 添加到 PATH",
        "最终 PATH: " + path,
    });
}

// PATH entries are compared as text. The folder followed by "/" names the same directory but is
// not equal to the folder without it, so update-shell runs although the commands could already be
// found.
TEST_F(ToolTest, CommandFolderWithATrailingSlashDoesNotCount) {
    const std::string folder = fake.command_folder().string();
    fake.env("PATH", folder + "/:/usr/bin:/bin");
    server::ProcessManager pm;
    Spawned s{rt::block_on(pm.start_production(8123, "zuoyebang"))};
    ASSERT_TRUE(s.child) << s.child.error();
    // Only the last call is compared, because this test does not set the listing and so leaves
    // open whether an installation came before.
    EXPECT_EQ(uv_argvs().back(), Json({"tool", "update-shell"}));
    EXPECT_EQ(test::count_of(test::messages(kManager), "uv tool update-shell 执行成功"), 1u);
    EXPECT_EQ(test::count_of(test::messages(kManager), "已手动将 ~/.local/bin 添加到 PATH"), 0u);
}

// The child receives the same PATH as when update-shell fails; only the log records differ between
// the two cases.
TEST_F(ToolTest, CommandFolderMissingFromPathReachesTheChildAlsoWhenUpdateShellSucceeds) {
    // update-shell only reaches shells started later: this run still needs the folder.
    fake.env("PATH", "/usr/bin:/bin");
    fake.env("QUORVEL_FAKE_UV_LIST", "quorvel v0.2.0\n");
    server::ProcessManager pm;
    Spawned s{rt::block_on(pm.start_production(8123, "zuoyebang"))};
    ASSERT_TRUE(s.child) << s.child.error();
    ASSERT_TRUE(test::eventually([&] { return !fake.calls("quorvel").empty(); }));

    const std::string path = fake.calls("quorvel")[0]["env"]["PATH"];
    EXPECT_EQ(path, fake.tools_uv().parent_path().string() + ":/usr/bin:/usr/bin:/bin:" + fake.command_folder().string());
    test::expect_in_order(test::messages(kManager), {
        "~/.local/bin 不在 PATH 中，正在执行 uv tool update-shell...",
        "uv tool update-shell 执行成功",
        "最终 PATH: " + path,
    });
    // This record belongs to the failing case alone, even though the folder was appended here as
    // well.
    EXPECT_EQ(test::count_of(test::messages(kManager), "已手动将 ~/.local/bin 添加到 PATH"), 0u);
}

TEST_F(ToolTest, NoAdbOnlyWarnsAndLeavesItOffThePath) {
    // Only the command folder: neither "which" nor adb can be found.
    fake.env("PATH", fake.command_folder().string());
    server::ProcessManager pm;
    Spawned s{rt::block_on(pm.start_production(8123, "zuoyebang"))};
    ASSERT_TRUE(s.child) << s.child.error();
    ASSERT_TRUE(test::eventually([&] { return !fake.calls("quorvel").empty(); }));
    // Nothing stands between the uv folder and the inherited PATH, since there is no adb folder to
    // add. The command folder appears once: it was already on PATH, so it is not appended again.
    EXPECT_EQ(fake.calls("quorvel")[0]["env"]["PATH"],
              fake.tools_uv().parent_path().string() + ":" + fake.command_folder().string());
    auto warnings = test::records(kManager);
    // Level and text must match in the same record. Other records may surround it, so the position
    // is not checked.
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const log::Record& r) {
        return r.level == log::Level::Warn && r.message == "ADB 未安装，Python 服务可能无法使用 ADB 功能";
    }));
}

// --- update commands ---

TEST_F(ToolTest, CheckForUpdatesReportsTheManifest) {
    struct Case {
        const char* name;
        std::string body;
        bool has_update;
        std::string record;
    };
    const Case cases[] = {
        {"newer", manifest("0.1.1"), true, "发现新版本: 0.1.0 -> 0.1.1"},
        {"same", manifest("0.1.0"), false, "当前版本已是最新"},
        {"same with fewer parts", manifest("0.1"), false, "当前版本已是最新"},
        {"extra key", R"({"size":12345,"version":"0.2","url":"u","checksum":"c","release_date":"d","release_notes":"n","min_client_version":"m","changelog":[]})",
         true, "发现新版本: 0.1.0 -> 0.2"},
        {"array form", R"(["0.1.0.1","u","c","d","n","m",["a"]])", true, "发现新版本: 0.1.0 -> 0.1.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::log_capture()->clear();
        http.set("/latest.json", {.body = c.body});
        Json reply = call("check_for_updates");
        EXPECT_EQ(reply["success"], true);
        EXPECT_EQ(reply["message"], "更新检查完成");
        EXPECT_TRUE(reply["error"].is_null());
        const Json& data = reply["data"];
        EXPECT_EQ(data["has_update"], c.has_update);
        EXPECT_EQ(data["current_version"], "0.1.0");
        EXPECT_EQ(data["message"], c.has_update ? "发现新版本" : "已是最新版本");
        // The expected values come from the same parser the program provides, which lets object
        // and array bodies be checked alike. These lines therefore prove that the parsed manifest
        // reaches the reply, not that the parser is right; the literal versions in the record
        // column check that part.
        auto parsed = updater::parse_version_info(c.body);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(data["latest_version"], parsed->version);
        EXPECT_EQ(dump_compact(data["update_info"]), dump_compact(parsed->to_json()));
        test::expect_in_order(test::messages(kUpdater), {"检查更新，当前版本: 0.1.0", "更新检查地址: " + http.url("/latest.json"),
                                                          "远程最新版本: " + parsed->version, c.record});
        test::expect_in_order(test::messages(kUpdate),
                              {"检查更新", std::string("更新检查完成: ") + (c.has_update ? "发现新版本" : "已是最新版本")});
    }

    // Comparing the whole text also fixes the key order and rules out additional keys, which the
    // lookups by key above cannot do.
    http.set("/latest.json", {.body = manifest("0.1.1")});
    EXPECT_EQ(dump_compact(call("check_for_updates")),
              R"({"success":true,"data":{"has_update":true,"current_version":"0.1.0","latest_version":"0.1.1","update_info":)" +
                  dump_compact(updater::parse_version_info(manifest("0.1.1"))->to_json()) +
                  R"(,"message":"发现新版本"},"message":"更新检查完成","error":null})");
}

// A failed check still answers with an ordinary envelope: success is false, the reason is in
// message, and both data and error stay null.
TEST_F(ToolTest, CheckForUpdatesFailuresAreEnvelopes) {
    struct Case {
        const char* name;
        std::function<void(ToolTest&)> arrange;
        std::string message;  // whole text, or its start when `prefix_only`
        bool prefix_only;
    };
    const Case cases[] = {
        {"missing field", [](ToolTest& t) {
             t.http.set("/latest.json", {.body = R"({"version":"1","url":"u","release_date":"d","release_notes":"n","min_client_version":"m","changelog":[]})"});
         }, "更新检查失败: 解析版本信息失败: missing field `checksum`", false},
        {"404", [](ToolTest& t) { t.http.set("/latest.json", {.status = 404, .body = "nope"}); },
         "更新检查失败: 获取更新信息失败: HTTP 404 Not Found", false},
        {"empty body", [](ToolTest& t) { t.http.set("/latest.json", {.body = ""}); }, "更新检查失败: 解析版本信息失败: ", true},
        {"nobody listening", [](ToolTest& t) { t.fake.env("UPDATE_CHECK_URL", closed_url()); },
         "更新检查失败: 请求更新信息失败: ", true},
        {"empty address", [](ToolTest& t) { t.fake.env("UPDATE_CHECK_URL", ""); }, "更新检查失败: 请求更新信息失败: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_tools();
        c.arrange(*this);
        Json reply = call("check_for_updates");
        EXPECT_EQ(reply["success"], false);
        EXPECT_TRUE(reply["data"].is_null());
        EXPECT_TRUE(reply["error"].is_null());
        const std::string message = reply["message"];
        if (c.prefix_only) {
            // The size check demands some detail after the fixed start, so a message that ends at
            // the prefix fails.
            EXPECT_TRUE(message.starts_with(c.message) && message.size() > c.message.size()) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
        auto update_records = test::records(kUpdate);
        ASSERT_FALSE(update_records.empty());
        // The command logs the failure as its last record, with the same text the caller gets. The
        // updater beneath it must not log at error level, so one failure does not show up as two
        // errors.
        EXPECT_EQ(update_records.back().level, log::Level::Error);
        EXPECT_EQ(update_records.back().message, message);
        for (const auto& r : test::records(kUpdater)) EXPECT_NE(r.level, log::Level::Error) << r.message;
    }
}

// Nothing but the request's own time limit ends this call, so the test takes as long as that
// limit. The failure shares its prefix with a refused connection; only "timed out" in the detail
// tells them apart.
TEST_F(ToolTest, ManifestServerThatNeverAnswersTimesOut) {
    http.set("/latest.json", {.hang = true});
    Json reply = call("check_for_updates");
    EXPECT_EQ(reply["success"], false);
    const std::string message = reply["message"];
    EXPECT_TRUE(message.starts_with("更新检查失败: 请求更新信息失败: ")) << message;
    EXPECT_NE(message.find("timed out"), std::string::npos) << message;
}

TEST_F(ToolTest, InstallToolInstallsTheManifestPackageWithIndexAndNoCache) {
    Json reply = call("install_tool");
    EXPECT_EQ(dump_compact(reply), R"({"success":true,"data":"工具安装成功","message":"工具安装成功","error":null})");
    // The installation is the only uv call: unlike the start, install_tool does not ask for the
    // installed version first.
    EXPECT_EQ(uv_argvs(), (std::vector<Json>{install_argv("0.2.0")}));
    test::expect_in_order(test::messages(kEnv), {"安装quorvel工具", "quorvel工具安装成功"});
    test::expect_in_order(test::messages(kManager), {"检查最新版本...", "安装 quorvel 版本: 0.2.0", "工具安装成功: v0.2.0"});
    // The manifest's version is installed even when it is not newer than the program.
    http.set("/latest.json", {.body = manifest("0.0.1")});
    EXPECT_EQ(call("install_tool")["success"], true);
    // Looks at the last call because the record still holds the installation of 0.2.0 from above.
    EXPECT_EQ(uv_argvs().back(), install_argv("0.0.1"));
}

TEST_F(ToolTest, InstallToolFailures) {
    struct Case {
        const char* name;
        std::function<void(ToolTest&)> arrange;
        std::string message;
        bool prefix_only;
        // Separates failures that come before uv is started from a failure of uv itself.
        bool uv_runs;
    };
    const Case cases[] = {
        {"no uv, after the manifest", [](ToolTest& t) { fs::remove(t.fake.tools_uv()); }, "无法找到 uv 工具，请先安装 uv",
         false, false},
        {"manifest unreachable", [](ToolTest& t) { t.fake.env("UPDATE_CHECK_URL", closed_url()); }, "请求更新信息失败: ",
         true, false},
        {"uv fails", [](ToolTest& t) {
             t.fake.env("QUORVEL_FAKE_UV_INSTALL_EXIT", "2");
             t.fake.env("QUORVEL_FAKE_UV_INSTALL_STDERR", "error: resolution failed\n");
         }, "安装失败: error: resolution failed\n", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_tools();
        // Read after the reset and before the command, so the check below depends on the
        // difference alone. One more hit in the row without uv proves that the manifest is fetched
        // before uv is looked for.
        const std::size_t hits_before = http.hits("/latest.json");
        c.arrange(*this);
        Json reply = call("install_tool");
        EXPECT_EQ(reply["success"], false);
        EXPECT_TRUE(reply["data"].is_null());
        EXPECT_TRUE(reply["error"].is_null());
        const std::string message = reply["message"];
        if (c.prefix_only) {
            EXPECT_TRUE(message.starts_with(c.message)) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_EQ(fake.calls("uv").size(), c.uv_runs ? 1u : 0u);
        if (std::string(c.name) == "no uv, after the manifest") {
            EXPECT_EQ(http.hits("/latest.json"), hits_before + 1);
        }
        // as_record turns the message into the form it has in the log. The "uv fails" row needs
        // it, because its message ends in a line break, which the log shows escaped.
        EXPECT_EQ(test::messages(kEnv).back(), "quorvel工具安装失败: " + test::as_record(message));
    }
}

// Unlike install_tool, this command takes uv from PATH, and its arguments end at --force, with
// neither --index-url nor --no-cache.
TEST_F(ToolTest, DownloadUpdateRunsUvFromPathWithoutIndexOrCacheFlags) {
    fs::create_directories(fake.root() / "bin");
    fs::copy_file(test::fake_script("fake_uv.py"), fake.root() / "bin" / "uv");
    fake.env("PATH", (fake.root() / "bin").string() + ":/usr/bin:/bin");
    Json info = updater::parse_version_info(manifest("1.2.3"))->to_json();

    Json reply = call("download_update", {{"versionInfo", info}});
    EXPECT_EQ(dump_compact(reply), R"({"success":true,"data":"已更新到版本 1.2.3","message":"已更新到版本 1.2.3","error":null})");
    auto uv = fake.calls("uv");
    ASSERT_EQ(uv.size(), 1u);
    EXPECT_EQ(uv[0]["argv"], Json({"tool", "install", "quorvel", "--from", "https://pkg.invalid/quorvel-1.2.3.whl", "--force"}));
    EXPECT_EQ(uv[0]["pgid"], uv[0]["pid"]);
    // The full lists are compared here, so an additional record from either module fails the test,
    // as does a changed order.
    EXPECT_EQ(test::messages(kUpdater),
              (std::vector<std::string>{"开始下载更新: https://pkg.invalid/quorvel-1.2.3.whl", "更新完成: 1.2.3"}));
    EXPECT_EQ(test::messages(kUpdate), (std::vector<std::string>{"下载更新: 1.2.3", "更新成功: 已更新到版本 1.2.3", "uv安装请求成功",
                                                                 "安装结果: 已更新到版本 1.2.3"}));

    // The seven-element array form is read the same way.
    Json as_array = Json::array();
    // The array form has no names, only positions. This works because info yields its values in
    // field order: version, url, checksum, release_date, release_notes, min_client_version,
    // changelog.
    for (auto& [k, v] : info.items()) as_array.push_back(v);
    EXPECT_EQ(call("download_update", {{"versionInfo", as_array}})["success"], true);

    // A failing uv: its error output, line break included, in the message; logged twice prefixed.
    test::log_capture()->clear();
    fake.env("QUORVEL_FAKE_UV_INSTALL_EXIT", "1");
    fake.env("QUORVEL_FAKE_UV_INSTALL_STDERR", "error: bad wheel\n");
    Json failed = call("download_update", {{"versionInfo", info}});
    EXPECT_EQ(dump_compact(failed), R"({"success":false,"data":null,"message":"更新失败: error: bad wheel\n","error":null})");
    // The updater's text already starts with the prefix and goes into the reply unchanged. The
    // command puts the same prefix in front once more, but only in its log record.
    EXPECT_EQ(test::messages(kUpdate).back(), "更新失败: 更新失败: error: bad wheel\\n");
    EXPECT_EQ(test::messages(kUpdater).back(), "更新失败: error: bad wheel\\n");
}

// The first half shows that the uv in the tools folder, which install_tool would use, does not
// help here: starting uv by name fails with the system's "not found" error, and that text ends up
// in the envelope.
TEST_F(ToolTest, DownloadUpdateFailuresBeforeAndWithoutUv) {
    // uv only in the tools folder, not on PATH.
    fake.env("PATH", "/usr/bin:/bin");
    Json info = updater::parse_version_info(manifest("1.2.3"))->to_json();
    Json reply = call("download_update", {{"versionInfo", info}});
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["message"], "执行更新命令失败: No such file or directory (os error 2)");

    // Unreadable arguments are refused before anything runs.
    struct Case { const char* name; Json args; std::string rejection; };
    Json no_checksum = info;
    no_checksum.erase("checksum");
    // Each rejection names the argument and the command, then the reason: a field missing inside
    // the object, the argument missing altogether, a wrong type, or an array of two values where
    // seven are expected.
    const Case cases[] = {
        {"missing field", {{"versionInfo", no_checksum}},
         "invalid args `versionInfo` for command `download_update`: missing field `checksum`"},
        {"missing key", Json::object(),
         "invalid args `versionInfo` for command `download_update`: command download_update missing required key versionInfo"},
        {"text", {{"versionInfo", "1.2.3"}},
         "invalid args `versionInfo` for command `download_update`: invalid type: string \"1.2.3\", expected struct VersionInfo"},
        {"short array", {{"versionInfo", Json::array({"1.2.3", "u"})}},
         "invalid args `versionInfo` for command `download_update`: invalid length 2, expected struct VersionInfo with 7 elements"},
    };
    // A working uv is put on PATH first. Otherwise the empty call list at the end would prove
    // nothing, since uv could not have been started anyway.
    fs::create_directories(fake.root() / "bin");
    fs::copy_file(test::fake_script("fake_uv.py"), fake.root() / "bin" / "uv");
    fake.env("PATH", (fake.root() / "bin").string() + ":/usr/bin:/bin");
    for (const auto& c : cases) {
        // Refused arguments yield plain text rather than an envelope, hence raw_call() and the
        // comparison with body.
        auto a = raw_call("download_update", c.args);
        EXPECT_FALSE(a.ok) << c.name;
        EXPECT_EQ(a.body, c.rejection) << c.name;
    }
    EXPECT_TRUE(fake.calls("uv").empty());
}

}  // namespace
