/*
 * Runs the install and status commands end to end and checks what they answer, report, log and
 * leave on disk. Small Zip archives made in memory are served by a loopback HTTP server, with
 * shell scripts standing where the real tools would be. The fixture points HOME and the download
 * addresses at a temporary folder and that server, so a test first serves an archive, then calls a
 * command, then reads the results. Events come from the in-memory host and log records from a
 * capture that outlives a single test. Both pile up over calls, so a test that compares whole
 * sequences has to start from a fresh host and a cleared log.
 */
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <future>
#include <regex>

#include "commands/table.hpp"
#include "loopback_http.hpp"
#include "platform/platform.hpp"
#include "runtime/child.hpp"
#include "runtime/runtime.hpp"
#include "server/install/installers.hpp"
#include "memory_host.hpp"
#include "test_support.hpp"
#include "util/crypto.hpp"
#include "zip_fixture.hpp"

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;
using test::LoopbackHttpServer;
using test::make_zip;
using test::ZipItem;

// Log targets by which messages() picks records: this one carries the steps of the install
// routine, the next one the command's own opening and closing records.
constexpr const char* kPm = "quorvel_lib::server::process_manager";
constexpr const char* kEnv = "quorvel_lib::commands::env";

// Answers only to the argument "version" and exits with 2 otherwise. The first output line also
// holds a version, 1.0.41, so an answer naming 34.0.5-10900879 shows that the probe took the line
// starting with "Version ".
const std::string kAdbScript =
    "#!/bin/sh\n"
    "[ \"$1\" = version ] || exit 2\n"
    "echo 'Android Debug Bridge version 1.0.41'\n"
    "echo 'Version 34.0.5-10900879'\n"
    "echo \"Installed as $0\"\n";

// uv that answers "--version" with two lines and installs Python by recording its mirror.
const std::string kUvScript =
    "#!/bin/sh\n"
    "here=$(dirname \"$0\")\n"
    "case \"$1\" in\n"
    "  --version) printf '  uv 0.5.9 (test 2024-12-01)  \\nsecond line\\n' ;;\n"
    "  python) echo \"$*|$UV_PYTHON_INSTALL_MIRROR\" > \"$here/python-install.txt\"\n"
    "          echo 'Installed Python 3.12.8 in 1.2s'; exit 0 ;;\n"
    "  *) exit 9 ;;\n"
    "esac\n";

// Events seen under "progress-event", as "type" or "type:text" for messages and failures.
std::vector<std::string> report_trail(const MemoryHost& host) {
    std::vector<std::string> out;
    for (const auto& e : host.events()) {
        // A report is stored twice, under the common name and under its own. Keeping just the
        // common one gives one trail entry per report.
        if (e.name != "progress-event") continue;
        std::string t = e.payload["type"];
        const Json& d = e.payload["data"];
        if (t == "message") t += ":" + d["message"].get<std::string>();
        // A failure carries its text in "error", so a refused download becomes
        // "download-failed:下载失败: HTTP 404 Not Found". Reports without that field stay as the bare
        // type.
        if (d.contains("error")) t += ":" + d["error"].get<std::string>();
        out.push_back(t);
    }
    return out;
}

// Each report also went out under its own name right after the common one.
void expect_paired(const MemoryHost& host) {
    auto events = host.events();
    // An odd count would let events[i + 1] run past the end, so the helper stops here. ASSERT
    // returns from this helper only, and the calling test goes on.
    ASSERT_EQ(events.size() % 2, 0u);
    for (std::size_t i = 0; i < events.size(); i += 2) {
        EXPECT_EQ(events[i].name, "progress-event");
        const std::string type = events[i].payload["type"];
        // The own name equals the type except for "message", which goes out as "progress-message".
        // The strict pairing by position suits a host that served one install; the callers use it
        // that way.
        EXPECT_EQ(events[i + 1].name, type == "message" ? "progress-message" : type);
        EXPECT_EQ(events[i + 1].payload, events[i].payload);
    }
}

std::vector<std::string> messages(const char* target) { return test::log_capture()->messages(target); }

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Members are built in the order they are declared, and later ones use earlier ones: the addresses
// need the running server, and env_home and tools need the temporary folder. Destruction goes the
// other way round, so the variables are let go before the server and the folder are. Keep that
// order when adding members.
class InstallTest : public ::testing::Test {
protected:
    test::TempDir home;
    // Requests to the loopback server must not be sent through a proxy that the machine running
    // the tests has configured.
    test::ScopedEnv no_proxy{"no_proxy", "127.0.0.1,localhost"};
    LoopbackHttpServer server;
    test::ScopedEnv env_home{"HOME", home.path().string()};
    test::ScopedEnv env_mode{"SERVER_MODE", std::nullopt};
    // Just the beginning of the address: the command appends "-linux.zip" itself, which is why
    // adb_path is longer than this value. The ShareX and uv addresses below are requested exactly
    // as given.
    test::ScopedEnv env_adb{"ADB_DOWNLOAD_BASE_URL", server.url("/platform-tools-latest")};
    test::ScopedEnv env_sharex{"SHAREX_DOWNLOAD_URL", server.url("/sharex/ShareX-portable.zip")};
    test::ScopedEnv env_uv{"UV_DOWNLOAD_URL_WINDOWS", server.url("/uv-tools/uv-latest.zip")};
    // Nothing has to listen here. The uv script merely writes the address it was handed into a
    // file, where a test compares it.
    test::ScopedEnv env_mirror{"PYTHON_INSTALL_MIRROR", "http://127.0.0.1:9/python-mirror/"};
    // With no digest configured an install skips the comparison. The digest tests set these
    // variables again in a narrower scope, and a value from the surrounding environment must not
    // reach the others.
    test::ScopedEnv env_d1{kAdbDigestVariable, std::nullopt};
    test::ScopedEnv env_d2{kShareXDigestVariable, std::nullopt};
    test::ScopedEnv env_d3{kUvDigestVariable, std::nullopt};
    // Tests that run several cases replace this pointer to start with an empty event list. call()
    // reads it anew each time, so the next command reports to the new host.
    std::shared_ptr<MemoryHost> host = std::make_shared<MemoryHost>();
    fs::path tools = home.path() / "quorvel";

    const std::string adb_path = "/platform-tools-latest-linux.zip";
    const std::string uv_path = "/uv-tools/uv-latest.zip";

    void SetUp() override { test::log_capture()->clear(); }

    // Blocks until the command has finished, so files, events and records can be read straight
    // afterwards. answer.ok is expected even for a failed install: that failure is told inside the
    // body, by "success" being false.
    Json call(const std::string& name) {
        commands::CallContext ctx;
        ctx.app = host;
        auto answer = rt::block_on(commands::call_command(name, Json::object(), ctx));
        EXPECT_TRUE(answer.ok) << answer.body;
        return Json::parse(answer.body);
    }

    // `slow`: the body trickles in for about half a second.
    void serve(const std::string& path, const std::vector<ZipItem>& items, bool slow = false) {
        LoopbackHttpServer::Reply reply{.body = make_zip(items)};
        if (slow) {
            // Gives at most 25 pieces whatever the size: a body of 1000 bytes has chunks of 1000 /
            // 25 + 1 = 41 bytes, so 25 pieces with 20 ms each, about 500 ms. The added 1 keeps the
            // chunk from being zero for bodies under 25 bytes.
            reply.chunk = reply.body.size() / 25 + 1;
            reply.pause = std::chrono::milliseconds(20);
        }
        server.set(path, reply);
    }
    void serve_adb(const std::string& script = kAdbScript, bool slow = false) {
        // The third value of an item is its Zip compression method, 8 being deflate, and the
        // fourth its Unix mode, here a regular file with rwxr-xr-x. The executable must lie under
        // platform-tools/, since the installer looks for it at that fixed place.
        serve(adb_path,
              {ZipItem::dir("platform-tools/"),
               {"platform-tools/adb", script, 8, 0100755},
               {"platform-tools/NOTICE.txt", std::string(5000, 'n')}},
              slow);
    }
    void serve_uv(const std::string& script = kUvScript, std::uint32_t mode = 0100755) {
        // Uses another compression method than the adb archive, so the two helpers together make
        // the unpacker handle both. The mode is a parameter because uv has to keep it from the
        // archive: without execute bits the installed uv cannot be started.
        serve(uv_path, {{"uv", script, 93, mode}, {"uvx", "#!/bin/sh\n", 93, 0100755}});
    }
};

// The text stands in both "data" and "message". Tests compare whole objects with this one, so an
// extra or renamed key in an answer fails them too.
Json success(const std::string& text) {
    return Json{{"success", true}, {"data", text}, {"message", text}, {"error", nullptr}};
}
// The reason for a failure is in "message", while "error" stays null, just as in a success.
Json failure(const std::string& text) {
    return Json{{"success", false}, {"data", nullptr}, {"message", text}, {"error", nullptr}};
}

TEST_F(InstallTest, AdbInstallsReportsInOrderAndAnswersTheResultTwice) {
    serve_adb();
    const Json answer = call("install_adb");
    const fs::path exe = tools / "adb/platform-tools/adb";
    const std::string text = "ADB 安装成功！\n版本: 34.0.5-10900879\n路径: " + exe.string();
    EXPECT_EQ(answer, success(text));

    EXPECT_EQ(server.targets(), std::vector<std::string>{adb_path});
    // Two "download-started" reports in a row are expected. The list has no "download-progress"
    // because this body is sent without pauses; a paced body adds some, and their number varies.
    EXPECT_EQ(report_trail(*host), (std::vector<std::string>{
                                       "install-started",
                                       "message:正在下载 Android Debug Bridge...",
                                       "download-started",
                                       "download-started",
                                       "download-completed",
                                       "message:正在解压 Android Debug Bridge...",
                                       "message:正在配置 ADB 权限...",
                                       "install-completed",
                                   }));
    expect_paired(*host);
    EXPECT_EQ(host->events().back().payload["data"],
              (Json{{"tool_name", "ADB"}, {"install_path", exe.string()}}));
    for (const auto& e : host->events()) EXPECT_EQ(e.payload["data"]["tool_name"], "ADB");

    EXPECT_FALSE(fs::exists(tools / "adb.download")) << "the archive is deleted";
    EXPECT_TRUE(fs::exists(tools / "adb/platform-tools/NOTICE.txt"));

    EXPECT_EQ(messages(kEnv), (std::vector<std::string>{"安装 ADB", "ADB 安装成功", "安装结果: " + test::as_record(text)}));
    const auto pm = messages(kPm);
    for (const auto& line : {std::string("开始下载并安装 ADB"), "下载地址: " + server.url(adb_path),
                             "ADB 安装目录: \"" + (tools / "adb").string() + "\"", std::string("正在解压..."),
                             std::string("ADB 安装成功: 34.0.5-10900879"), "安装路径: \"" + exe.string() + "\""}) {
        // Checks presence, not order, because other records of the same target may lie between
        // these.
        EXPECT_TRUE(contains(pm, line)) << line;
    }
    // The configuration is read by the command and again by the fresh process manager.
    const auto all = test::log_capture()->messages();
    EXPECT_EQ(std::count(all.begin(), all.end(), "服务器配置:"), 2);
}

TEST_F(InstallTest, AdbInstallsOverAnEarlierCopy) {
    // The earlier copy reports "1.0-old", so the version in the second answer tells which of the
    // two files was probed after the reinstall.
    serve_adb("#!/bin/sh\necho 'Version 1.0-old'\n");
    ASSERT_EQ(call("install_adb")["success"], true);
    serve_adb();
    const Json answer = call("install_adb");
    EXPECT_EQ(answer["success"], true);
    EXPECT_NE(answer["data"].get<std::string>().find("版本: 34.0.5-10900879"), std::string::npos);
}

// The version probe is informative only. The executable is in its place, so an exit code of 3
// turns the version into "未知" and the install still succeeds.
TEST_F(InstallTest, AdbWhoseProbeFailsStillInstallsWithUnknownVersion) {
    serve_adb("#!/bin/sh\necho broken >&2\nexit 3\n");
    const Json answer = call("install_adb");
    EXPECT_EQ(answer, success("ADB 安装成功！\n版本: 未知\n路径: " + (tools / "adb/platform-tools/adb").string()));
}

TEST_F(InstallTest, NotFoundAnswersTheDownloadTextWithoutInstallFailed) {
    // Nothing is served for these paths, and the loopback server answers them with 404. The last
    // column is the start of the closing log record, whose wording differs between the tools.
    const struct {
        const char* command;
        const char* tool;
        const char* error_record;
    } cases[] = {
        {"install_adb", "ADB", "ADB 安装失败: "},
        {"install_sharex", "ShareX", "ShareX 安装失败: "},
        {"install_uv", "UV", "uv安装失败: "},
    };
    for (const auto& c : cases) {
        // A fresh host and an empty log per case make the last event and the last record belong to
        // this command and not to the one before.
        host = std::make_shared<MemoryHost>();
        test::log_capture()->clear();
        const std::string text = "下载失败: HTTP 404 Not Found";
        EXPECT_EQ(call(c.command), failure(text)) << c.command;
        auto trail = report_trail(*host);
        EXPECT_EQ(trail.back(), "download-failed:" + text) << c.command;
        EXPECT_EQ(std::count_if(trail.begin(), trail.end(), [](auto& t) { return t.starts_with("install-failed"); }), 0);
        EXPECT_EQ(messages(kEnv).back(), c.error_record + text);
    }
}

TEST_F(InstallTest, MissingExecutableAfterUnpackingReportsInstallFailed) {
    // Each archive does hold the tool's file, but at the wrong depth: adb lies at the root, while
    // ShareX and uv lie one folder too deep. The installer checks one fixed path per tool and does
    // not search, so it has to refuse all three.
    const struct {
        const char* command;
        std::string path;
        std::vector<ZipItem> items;
        std::string text;
        std::string folder;
    } cases[] = {
        {"install_adb", adb_path, {{"adb", kAdbScript, 8, 0100755}}, "解压后未找到 adb.exe 文件", "adb"},
        {"install_sharex", "/sharex/ShareX-portable.zip", {{"ShareX-portable/ShareX", "x", 8, 0100755}},
         "解压后未找到 ShareX.exe 文件", "sharex"},
        {"install_uv", uv_path, {{"uv-x86_64/uv", kUvScript, 8, 0100755}}, "解压后未找到 uv.exe", "uv"},
    };
    for (const auto& c : cases) {
        host = std::make_shared<MemoryHost>();
        serve(c.path, c.items);
        EXPECT_EQ(call(c.command), failure(c.text));
        EXPECT_EQ(report_trail(*host).back(), "install-failed:" + c.text);
        // is_empty throws for a path that does not exist, so this also requires the tool folder
        // itself to be there, created but unfilled.
        EXPECT_TRUE(fs::is_empty(tools / c.folder)) << "nothing of the archive takes the tool's place";
        EXPECT_FALSE(fs::exists(tools / (c.folder + ".staging")));
    }
}

// The adb installed first in the tests below, and what its folder holds.
const std::string kOldAdbScript = "#!/bin/sh\necho 'Version 1.0-old'\n";

// Returns the output of a run that exited with zero, otherwise a text starting with "cannot run:
// ". That text matches no expected output, so a broken adb shows its reason in the failed
// comparison instead of ending the test. r.error() is read only when there is no result.
std::string run_adb(const fs::path& exe) {
    auto r = rt::run_blocking({.program = exe.string(), .args = {"version"}});
    return r && r->status.success() ? r->out : "cannot run: " + (r ? r->err : r.error());
}

TEST_F(InstallTest, AFailedInstallLeavesThePreviousToolAsItWas) {
    serve_adb(kOldAdbScript);
    ASSERT_EQ(call("install_adb")["success"], true);
    const fs::path exe = tools / "adb/platform-tools/adb";
    // Maps the relative path of each entry to its content, which makes the later comparison notice
    // added, lost and altered files alike.
    const auto before = test::file_tree(tools / "adb");

    const ZipItem folder = ZipItem::dir("platform-tools/");
    const ZipItem adb{"platform-tools/adb", kAdbScript, 8, 0100755};
    ZipItem garbage = adb;
    // Takes the place of the compressed bytes. The low three bits of 0xff mark a final deflate
    // block of type 3, which the format reserves, so decoding fails at the very start.
    garbage.raw = std::string(4000, '\xff');
    ZipItem bad_crc{"platform-tools/NOTICE.txt", std::string(200000, 'n')};
    // In its case this entry comes after a good adb. The failure therefore arrives when a complete
    // new executable has already been unpacked, and still none of it may reach the tool folder.
    bad_crc.wrong_crc = true;
    ZipItem huge{"platform-tools/lib/huge.so", "small in truth"};
    // Declares 2^50 bytes, one pebibyte, for an entry of 14 bytes. The installer has to refuse on
    // the declared size, before writing. The shift needs the 64-bit type, as shifting a 32-bit int
    // by 50 is undefined.
    huge.declared_size = std::uint64_t{1} << 50;
    ZipItem outgrows = adb;
    // The script is longer than 10 bytes, so unpacking passes the declared size midway. The
    // free-space check relies on declared sizes, hence an entry may not write more than it
    // announced; the expected text names the 10.
    outgrows.declared_size = 10;
    const struct {
        const char* what;
        std::vector<ZipItem> items;
        std::string error;  // the failure text, or its beginning
        // Set for the one case where unpacking succeeds and the executable is then not found.
        // There the trail must end with "install-failed" and the exact text.
        bool install_failed;
    } cases[] = {
        {"corrupt deflate entry", {folder, garbage}, "写入文件失败: invalid deflate data: ", false},
        {"bad CRC in a later entry", {folder, adb, bad_crc}, "写入文件失败: invalid Zip archive: Invalid checksum", false},
        {"declared sizes beyond the free space", {folder, adb, huge}, "磁盘空间不足: 解压需要 ", false},
        {"an entry outgrowing its declared size", {folder, outgrows},
         "写入文件失败: 解压出的数据超过了条目声明的大小 (10 字节)", false},
        {"a later entry the reader cannot open", {folder, adb, {"platform-tools/x.bin", "x", 14}},
         "读取 zip 条目失败: unsupported Zip archive: Compression method not supported", false},
        {"no executable in the archive", {folder, {"platform-tools/NOTICE.txt", "new"}}, "解压后未找到 adb.exe 文件", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host = std::make_shared<MemoryHost>();
        serve(adb_path, c.items);
        const Json answer = call("install_adb");
        ASSERT_EQ(answer["success"], false);
        EXPECT_TRUE(answer["message"].get<std::string>().starts_with(c.error)) << answer["message"];
        const auto trail = report_trail(*host);
        EXPECT_EQ(trail.back() == "install-failed:" + c.error, c.install_failed) << trail.back();

        // The tree comparison covers names and contents, not permissions. Running the old adb
        // shows that it can still be executed. The cases share one installed tool, so damage done
        // by one would also show in those after it.
        EXPECT_EQ(run_adb(exe), "Version 1.0-old\n");
        EXPECT_EQ(test::file_tree(tools / "adb"), before);
        EXPECT_FALSE(fs::exists(tools / "adb.staging"));
        EXPECT_FALSE(fs::exists(tools / "adb.old"));
        EXPECT_FALSE(fs::exists(tools / "adb.download"));
    }
}

TEST_F(InstallTest, AReinstallKeepsWhatTheFolderHeldBesideTheTool) {
    const std::string path = "/sharex/ShareX-portable.zip";
    serve(path, {{"ShareX", "#!/bin/sh\necho old\n", 8, 0100755},
                 {"Languages/zh.json", "old zh"},
                 {"Plugins/old-only.dll", "from the old archive"}});
    ASSERT_EQ(call("install_sharex")["success"], true);
    test::write_file(tools / "sharex/Screenshots/2024-01/shot.png", "the user's picture");
    test::write_file(tools / "sharex/ShareX.json", "the user's settings");

    serve(path, {{"ShareX", "#!/bin/sh\necho new\n", 8, 0100755},
                 {"Languages/zh.json", "new zh"},
                 {"Languages/en.json", "new en"}});
    ASSERT_EQ(call("install_sharex")["success"], true);
    // The new tree is laid over the old one: files in both archives take the new content, and
    // everything else stays. Plugins/old-only.dll stays as well, because the installer does not
    // tell leftovers of an older archive from files the user added.
    EXPECT_EQ(test::file_tree(tools / "sharex"), (std::map<std::string, std::string>{
                                                     {"ShareX", "#!/bin/sh\necho new\n"},
                                                     {"Languages", "<dir>"},
                                                     {"Languages/zh.json", "new zh"},
                                                     {"Languages/en.json", "new en"},
                                                     {"Plugins", "<dir>"},
                                                     {"Plugins/old-only.dll", "from the old archive"},
                                                     {"Screenshots", "<dir>"},
                                                     {"Screenshots/2024-01", "<dir>"},
                                                     {"Screenshots/2024-01/shot.png", "the user's picture"},
                                                     {"ShareX.json", "the user's settings"},
                                                 }));
    EXPECT_FALSE(fs::exists(tools / "sharex.staging"));
}

TEST_F(InstallTest, WhatAnInstallCutShortLeftIsClearedByTheNextOne) {
    // Killed while unpacking: a staging folder with part of a tree.
    serve_adb(kOldAdbScript);
    ASSERT_EQ(call("install_adb")["success"], true);
    // The new archive has no file of this name, so finding it in the tool folder later would mean
    // that the old staging folder was reused instead of cleared.
    test::write_file(tools / "adb.staging/platform-tools/planted", "left behind");
    test::write_file(tools / "adb.staging/platform-tools/adb", "half an adb");
    serve_adb();
    ASSERT_EQ(call("install_adb")["success"], true);
    EXPECT_FALSE(fs::exists(tools / "adb.staging"));
    EXPECT_FALSE(fs::exists(tools / "adb/platform-tools/planted"));
    // The first 35 characters are the whole first line of the new script. The rest is cut off
    // because it ends with the path the script was run by.
    EXPECT_EQ(run_adb(tools / "adb/platform-tools/adb").substr(0, 35), "Android Debug Bridge version 1.0.41");

    // Killed between the two renames of a file system that cannot swap folders in one step:
    // the old tree waits under its retired name, and comes back even when this install fails.
    fs::rename(tools / "adb", tools / "adb.old");
    // With a refused download no new tree can arrive, so an adb that runs afterwards must be the
    // one brought back from adb.old.
    server.set(adb_path, {.status = 404, .reason = "Not Found", .body = "gone"});
    EXPECT_EQ(call("install_adb"), failure("下载失败: HTTP 404 Not Found"));
    EXPECT_EQ(run_adb(tools / "adb/platform-tools/adb").substr(0, 35), "Android Debug Bridge version 1.0.41");
    EXPECT_FALSE(fs::exists(tools / "adb.old"));
}

TEST_F(InstallTest, AStatusCheckPutsBackAToolFolderLeftUnderItsRetiredNameAndClearsTheRest) {
    // What an install killed between the two renames of a file system that cannot swap
    // folders in one step leaves: the old tree under its retired name, the new one staged; and
    // the archive of an install killed earlier.
    test::write_script(tools / "adb.old/platform-tools/adb", "#!/bin/sh\necho 'Version 1.0-old'\n");
    test::write_script(tools / "uv.old/uv", "#!/bin/sh\necho 'uv 0.4.0-old'\n");
    test::write_script(tools / "sharex.old/ShareX", "#!/bin/sh\n");
    // The main folders are absent at this point, so each tool exists under its retired name alone,
    // beside an unfinished tree and archive.
    for (const char* tool : {"adb", "uv", "sharex"}) {
        test::write_file(tools / (std::string(tool) + ".staging/half"), "the new tree");
        test::write_file(tools / (std::string(tool) + ".download"), "half an archive");
    }
    const struct {
        const char* command;
        const char* tool;
        fs::path exe;
        // What the status check should report differs by tool: adb gives the text after "Version
        // ", uv its first line, and ShareX a fixed "便携版", as its script prints nothing that could
        // be read.
        Json version;
    } cases[] = {
        {"check_adb_status", "adb", tools / "adb/platform-tools/adb", "1.0-old"},
        {"check_uv_status", "uv", tools / "uv/uv", "uv 0.4.0-old"},
        {"check_sharex_status", "sharex", tools / "sharex/ShareX", "便携版"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto left = [&](const char* suffix) { return fs::exists(tools / (std::string(c.tool) + suffix)); };
        // Not while an install of the tool holds its lock: those may be its work in progress.
        {
            // The lock lasts until the closing brace, and the check after it needs it released.
            // call() blocks this very thread, so a status check that waited for the lock instead
            // of going on without it would never return.
            auto held = platform::lock_file(tools / (std::string(c.tool) + ".lock"), false);
            ASSERT_TRUE(held && *held);
            const Json busy = call(c.command);
            // The tree is still under its retired name, so the final path cannot be the answer
            // yet. What else the command may say while an install is busy is left open.
            EXPECT_NE(busy["data"]["install_path"], c.exe.string());
            EXPECT_TRUE(left(".old") && left(".staging") && left(".download"));
        }
        const Json answer = call(c.command);
        EXPECT_EQ(answer["data"]["is_installed"], true) << answer;
        EXPECT_EQ(answer["data"]["install_path"], c.exe.string());
        EXPECT_EQ(answer["data"]["version"], c.version);
        EXPECT_FALSE(left(".old"));
        EXPECT_FALSE(left(".staging"));
        EXPECT_FALSE(left(".download"));
    }
}

TEST_F(InstallTest, TheArchiveIsFetchedBesideTheToolFolderAndNeverOutlivesTheInstall) {
    serve_adb(kOldAdbScript);
    ASSERT_EQ(call("install_adb")["success"], true);
    const auto before = test::file_tree(tools / "adb");

    // While the download runs, it grows beside the tool folder, which stays as it was.
    serve_adb(kAdbScript, /*slow=*/true);
    commands::CallContext ctx;
    ctx.app = host;
    const std::string command = "install_adb";  // the coroutine holds it by reference
    // Runs the command on the runtime and hands back a future, which leaves this thread free to
    // look at the disk during the download. call() would return only after it had ended.
    auto running = boost::asio::co_spawn(rt::global().make_strand(), commands::call_command(command, Json::object(), ctx),
                                         boost::asio::use_future);
    bool seen = false;
    // The paced body takes about half a second and the loop looks roughly every 5 ms, so many
    // samples fall within the download.
    while (running.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        const auto now = test::file_tree(tools / "adb");
        // The archive goes before the swap: still there, it was there when the tree was read.
        if (!fs::exists(tools / "adb.download")) continue;
        seen = true;
        EXPECT_TRUE(now == before) << "the tool folder changed while the archive was fetched";
    }
    // The loop would pass without having compared anything if the archive had not been caught on
    // disk, so at least one sighting is required.
    EXPECT_TRUE(seen) << "the download was never seen";
    EXPECT_EQ(Json::parse(running.get().body)["success"], true);
    EXPECT_FALSE(fs::exists(tools / "adb.download"));
    const auto installed = test::file_tree(tools / "adb");

    // Every way an install can fail after the download takes the archive with it.
    const struct {
        const char* what;
        // The replies fail at three successive stages: the transfer breaks off after 20000 bytes
        // of a body of more than 50000, a complete body is no Zip archive, and a valid archive
        // lacks the executable.
        LoopbackHttpServer::Reply reply;
        std::string error;
    } cases[] = {
        {"cut short", {.body = make_zip({{"platform-tools/adb", kAdbScript}}) + std::string(50000, 'x'), .chunk = 1000,
                       .cut_after = 20000}, "读取数据流失败: "},
        {"not an archive", {.body = std::string(20000, 'x')}, "读取 zip 文件失败: "},
        {"no executable", {.body = make_zip({{"NOTICE.txt", "n"}})}, "解压后未找到 adb.exe 文件"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.set(adb_path, c.reply);
        const Json answer = call("install_adb");
        ASSERT_EQ(answer["success"], false);
        EXPECT_TRUE(answer["message"].get<std::string>().starts_with(c.error)) << answer["message"];
        EXPECT_FALSE(fs::exists(tools / "adb.download"));
        EXPECT_TRUE(test::file_tree(tools / "adb") == installed);
    }
}

// Starts the commands at the same time, each as a task of its own, and returns their answers.
std::vector<Json> call_together(const std::shared_ptr<MemoryHost>& host, const std::vector<std::string>& names) {
    std::vector<std::future<commands::Answer>> running;
    // The name is taken by reference from the caller's list, not copied. The coroutine keeps that
    // reference, which stays valid because the function waits for every future before it returns.
    for (const auto& name : names) {
        commands::CallContext ctx;
        ctx.app = host;
        running.push_back(boost::asio::co_spawn(rt::global().make_strand(),
                                                commands::call_command(name, Json::object(), ctx),
                                                boost::asio::use_future));
    }
    std::vector<Json> answers;
    // Futures are read in the order of the names, so answers[i] belongs to names[i] whichever
    // command ends first.
    for (auto& f : running) answers.push_back(Json::parse(f.get().body));
    return answers;
}

TEST_F(InstallTest, ASecondInstallOfTheSameToolWaitsForTheFirst) {
    // The slow body keeps the first install busy long enough for the second to find the lock
    // taken. With a quick one the two might simply follow each other and the waiting record be
    // absent.
    serve_adb(kAdbScript, /*slow=*/true);
    const auto answers = call_together(host, {"install_adb", "install_adb"});
    const std::string text =
        "ADB 安装成功！\n版本: 34.0.5-10900879\n路径: " + (tools / "adb/platform-tools/adb").string();
    EXPECT_EQ(answers, (std::vector<Json>{success(text), success(text)}));

    // One whole report sequence after the other, never interleaved.
    const std::vector<std::string> one = {
        "install-started", "message:正在下载 Android Debug Bridge...", "download-started", "download-started",
        "download-completed", "message:正在解压 Android Debug Bridge...", "message:正在配置 ADB 权限...",
        "install-completed"};
    std::vector<std::string> expected = one;
    expected.insert(expected.end(), one.begin(), one.end());
    auto trail = report_trail(*host);
    std::erase(trail, "download-progress");  // as many as the pace gives
    EXPECT_EQ(trail, expected);
    // The second install does not take over the result of the first: it downloads and unpacks
    // again once its turn comes.
    EXPECT_EQ(server.requests().size(), 2u);
    const auto pm = messages(kPm);
    EXPECT_EQ(std::count(pm.begin(), pm.end(), "另一个 ADB 安装正在进行，等待其结束..."), 1);
    EXPECT_FALSE(fs::exists(tools / "adb.staging"));
}

TEST_F(InstallTest, DifferentToolsInstallSideBySide) {
    serve_adb(kAdbScript, /*slow=*/true);
    serve("/sharex/ShareX-portable.zip", {{"ShareX", "#!/bin/sh\n", 8, 0100755}, {"big.txt", std::string(100000, 's')}},
          /*slow=*/true);
    const auto answers = call_together(host, {"install_adb", "install_sharex"});
    EXPECT_EQ(answers[0]["success"], true) << answers[0];
    EXPECT_EQ(answers[1]["success"], true) << answers[1];

    // Both downloads were under way before either ended.
    std::vector<std::string> seen;
    for (const auto& e : host->events()) {
        if (e.name == "progress-event") seen.push_back(e.payload["type"].get<std::string>() + ":" +
                                                       e.payload["data"]["tool_name"].get<std::string>());
    }
    // Gives the position of the first match, or the list's size if there is none. With starts at 2
    // and 4 and ends at 7 and 9, first_end is 7 and both starts lie before it. Installs run one
    // after the other would put the second start behind the first end. An absent start gets the
    // size, which is never below first_end, so it fails too.
    const auto at = [&](const std::string& s) { return std::find(seen.begin(), seen.end(), s) - seen.begin(); };
    const auto first_end = std::min(at("download-completed:ADB"), at("download-completed:ShareX"));
    EXPECT_LT(at("download-started:ADB"), first_end);
    EXPECT_LT(at("download-started:ShareX"), first_end);
    const auto pm = messages(kPm);
    // The lock belongs to one tool, so two different tools must not make each other wait.
    EXPECT_EQ(std::count_if(pm.begin(), pm.end(), [](auto& m) { return m.find("等待其结束") != std::string::npos; }), 0);
}

TEST_F(InstallTest, ShareXInstallsFromItsAddressUnchanged) {
    serve("/sharex/ShareX-portable.zip", {{"ShareX", "#!/bin/sh\n", 8, 0100755}, {"Languages/zh.json", "{}"}});
    const fs::path exe = tools / "sharex/ShareX";
    // Unlike the adb and uv answers, this one has no version line, and the trail below has no step
    // for permissions.
    const std::string text = "ShareX 安装成功！\n路径: " + exe.string();
    EXPECT_EQ(call("install_sharex"), success(text));
    EXPECT_EQ(report_trail(*host), (std::vector<std::string>{
                                       "install-started",
                                       "message:正在下载 ShareX 便携版...",
                                       "download-started",
                                       "download-started",
                                       "download-completed",
                                       "message:正在解压 ShareX...",
                                       "install-completed",
                                   }));
    EXPECT_EQ(messages(kEnv), (std::vector<std::string>{"安装 ShareX", "ShareX 安装成功", "安装结果: " + test::as_record(text)}));
    EXPECT_FALSE(fs::exists(tools / "sharex.download"));
}

TEST_F(InstallTest, UvInstallsProbesAndPreinstallsPython) {
    serve_uv();
    const Json answer = call("install_uv");
    const fs::path exe = tools / "uv/uv";
    // The script prints its version with blanks around it and a second line after it. The first
    // line alone is used, trimmed.
    const std::string text = "UV 安装成功！\n版本: uv 0.5.9 (test 2024-12-01)\n路径: " + exe.string() +
                             "\nPython 3.12 预装成功";
    EXPECT_EQ(answer, success(text));
    EXPECT_EQ(report_trail(*host), (std::vector<std::string>{
                                       "install-started",
                                       "message:正在下载 UV 安装包...",
                                       "download-started",
                                       "download-started",
                                       "download-completed",
                                       "message:正在解压 UV 安装包...",
                                       "message:正在预装 Python 3.12 解释器...",
                                       "install-completed",
                                   }));
    expect_paired(*host);
    // The script recorded its arguments and its mirror variable. This shows that
    // PYTHON_INSTALL_MIRROR of the server reaches the child process under the name
    // UV_PYTHON_INSTALL_MIRROR.
    EXPECT_EQ(test::read_file(tools / "uv/python-install.txt"),
              "python install 3.12|http://127.0.0.1:9/python-mirror/\n");
    EXPECT_FALSE(fs::exists(tools / "uv.download"));

    const auto env = messages(kEnv);
    ASSERT_EQ(env.size(), 3u);
    // The number in brackets is not known beforehand, so only its form is matched, 13 digits or
    // more.
    EXPECT_TRUE(std::regex_match(env[0], std::regex(R"(\[[0-9]{13,}\] 安装uv（智能方法，支持所有平台）)"))) << env[0];
    EXPECT_EQ(env[1], "uv安装请求成功");
    EXPECT_EQ(env[2], "安装结果: " + test::as_record(text));

    // The records of the routine in their order; others (configuration, tools folder,
    // events, download) come in between.
    const std::vector<std::string> expected = {
        "开始安装uv（带 AppHandle）",
        "Windows: 使用离线包安装",
        "Windows: 开始离线安装 UV",
        "下载地址: " + server.url(uv_path),
        "UV 安装目录: \"" + (tools / "uv").string() + "\"",
        "正在解压...",
        "解压完成",
        "UV 安装成功: uv 0.5.9 (test 2024-12-01)",
        "安装路径: \"" + exe.string() + "\"",
        "开始预装 Python 解释器...",
        "Python 3.12 预装成功: Installed Python 3.12.8 in 1.2s",
    };
    auto pm = messages(kPm);
    auto at = pm.begin();
    for (const auto& line : expected) {
        // Each search starts where the last one matched, which proves the order while letting
        // other records lie between. The match itself is not skipped, which is enough because the
        // expected lines all differ.
        at = std::find(at, pm.end(), line);
        ASSERT_NE(at, pm.end()) << "missing or out of order: " << line;
    }
    const auto all = test::log_capture()->messages();
    // One more than for adb, which gives two: the uv install reads the configuration a further
    // time.
    EXPECT_EQ(std::count(all.begin(), all.end(), "服务器配置:"), 3);
}

TEST_F(InstallTest, BothUvCommandsGiveTheSameReportsAndAnswer) {
    serve_uv();
    const Json first = call("install_uv");
    const auto first_trail = report_trail(*host);
    host = std::make_shared<MemoryHost>();
    test::log_capture()->clear();
    const Json second = call("install_uv_with_handle");
    // The second command installs over the result of the first, so equal answers also show that a
    // uv already in place changes neither the text nor the reports.
    EXPECT_EQ(second, first);
    EXPECT_EQ(report_trail(*host), first_trail);
    EXPECT_EQ(messages(kEnv)[0], "安装uv（带 AppHandle，推荐使用）");
}

TEST_F(InstallTest, FailingPreinstallLeavesTheInstallSuccessfulWithoutNote) {
    const struct {
        const char* what;
        std::string script;
        // The second case uses 0100644, a file without execute bits. Neither the version probe nor
        // the Python step can then start uv, which gives "未知" and the warning for a failed start
        // rather than the one for a failed command.
        std::uint32_t mode;
        std::string version;
        std::string warn_prefix;
    } cases[] = {
        {"uv python install fails",
         "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'uv 0.5.9'; exit 0; }\necho '  mirror unreachable  ' >&2\nexit 2\n",
         0100755, "uv 0.5.9", "Python 预装失败（不影响后续使用）: mirror unreachable"},
        {"uv cannot run at all", "#!/bin/sh\necho never\n", 0100644, "未知",
         "Python 预装执行失败（不影响后续使用）: "},
    };
    for (const auto& c : cases) {
        host = std::make_shared<MemoryHost>();
        test::log_capture()->clear();
        serve_uv(c.script, c.mode);
        const fs::path exe = tools / "uv/uv";
        EXPECT_EQ(call("install_uv"), success("UV 安装成功！\n版本: " + c.version + "\n路径: " + exe.string()))
            << c.what;
        const auto trail = report_trail(*host);
        EXPECT_EQ(trail.back(), "install-completed") << c.what;
        EXPECT_TRUE(contains(trail, "message:正在预装 Python 3.12 解释器...")) << c.what;

        bool warned = false;
        // Goes through whole records because messages() gives only the text, and here the level
        // matters: the failed step must be logged as a warning, not merely mentioned.
        for (const auto& r : test::log_capture()->records())
            warned |= r.level == log::Level::Warn && r.target == kPm && r.message.starts_with(c.warn_prefix);
        EXPECT_TRUE(warned) << c.what;
    }
}

TEST(ProbeUvVersion, FirstLineThenWholeOutputThenFallback) {
    test::TempDir dir;
    const struct {
        const char* what;
        std::string script;
        // An empty string and nullopt mean different things: uv ran and printed nothing, or no
        // attempt succeeded. The first line is chosen only for "--version"; when that line is
        // blank, or the answer comes from the fallback "version", the whole trimmed output is
        // kept, as in "uv 3.1\nbuild x".
        std::optional<std::string> version;
    } cases[] = {
        {"two lines", "#!/bin/sh\nprintf ' uv 1.2.3 \\r\\nmore\\n'\n", "uv 1.2.3"},
        {"blank first line", "#!/bin/sh\nprintf '\\n  uv 2.0  \\n\\n'\n", "uv 2.0"},
        {"prints nothing", "#!/bin/sh\nexit 0\n", ""},
        {"--version fails, version works",
         "#!/bin/sh\n[ \"$1\" = version ] || exit 1\nprintf '  uv 3.1\\nbuild x  \\n'\n", "uv 3.1\nbuild x"},
        {"both fail", "#!/bin/sh\nexit 1\n", std::nullopt},
    };
    for (const auto& c : cases) {
        auto uv = test::write_script(dir / "uv", c.script);
        EXPECT_EQ(probe_uv_version(uv), c.version) << c.what;
    }
    EXPECT_EQ(probe_uv_version(dir / "does-not-exist"), std::nullopt);
}

TEST_F(InstallTest, EmptyVersionLeavesTheVersionLineBare) {
    serve_uv("#!/bin/sh\n[ \"$1\" = python ] && exit 0\nexit 0\n");
    const Json answer = call("install_uv_with_handle");
    // An empty version is a valid answer of the probe and is shown as it is. The text "未知" is kept
    // for a probe that failed.
    EXPECT_EQ(answer["data"], "UV 安装成功！\n版本: \n路径: " + (tools / "uv/uv").string() + "\nPython 3.12 预装成功");
}

TEST_F(InstallTest, ConfiguredDigestIsCheckedBeforeAnythingIsUnpacked) {
    serve_uv();
    // Has to list the same items as serve_uv(), and make_zip has to give the same bytes for them,
    // as the digest is taken from this copy and compared with the served one. Change both
    // together.
    const std::string archive = make_zip({{"uv", kUvScript, 93, 0100755}, {"uvx", "#!/bin/sh\n", 93, 0100755}});
    const std::string good = crypto::sha256_hex(archive);
    {
        // Ten right digits and 54 zeros make 64, so the value has a valid form and is refused only
        // by the comparison. Matching leading digits must not be enough.
        test::ScopedEnv digest(kUvDigestVariable, good.substr(0, 10) + std::string(54, '0'));
        const Json answer = call("install_uv");
        ASSERT_EQ(answer["success"], false);
        EXPECT_EQ(answer["message"], "安装包校验失败: SHA-256 不匹配 (期望 " + good.substr(0, 10) +
                                         std::string(54, '0') + ", 实际 " + good + ")");
        EXPECT_FALSE(fs::exists(tools / "uv/uv")) << "nothing unpacked";
        EXPECT_FALSE(fs::exists(tools / "uv.download")) << "the refused archive is removed";
        EXPECT_FALSE(fs::exists(tools / "uv/python-install.txt")) << "nothing downloaded was run";
    }
    {
        test::ScopedEnv digest(kUvDigestVariable, "not-a-digest");
        host = std::make_shared<MemoryHost>();
        // Requests made earlier in this test stay counted, so the check is that the number does
        // not grow. A malformed digest is a configuration error, found even before
        // "install-started" is reported.
        const auto before = server.requests().size();
        const Json answer = call("install_uv");
        EXPECT_EQ(answer, failure("安装包校验配置无效: UV_DOWNLOAD_SHA256 不是 64 位十六进制的 SHA-256 值"));
        EXPECT_EQ(server.requests().size(), before) << "refused before downloading";
        EXPECT_TRUE(host->events().empty());
    }
    {
        // Upper case works as well as lower case.
        std::string upper = good;
        // toupper is undefined for negative values other than EOF, hence the cast to unsigned
        // char. Decimal digits pass through unchanged.
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        test::ScopedEnv digest(kUvDigestVariable, upper);
        test::log_capture()->clear();
        EXPECT_EQ(call("install_uv")["success"], true);
        EXPECT_TRUE(contains(messages(kPm), "安装包 SHA-256 校验通过: " + good));
    }
}

TEST_F(InstallTest, DigestGuardsTheAdbAndShareXArchivesToo) {
    serve_adb();
    serve("/sharex/ShareX-portable.zip", {{"ShareX", "#!/bin/sh\n", 8, 0100755}});
    // Well-formed values that do not belong to the archives. They get past the check of the form,
    // so the refusal comes after the download and before unpacking.
    test::ScopedEnv d1(kAdbDigestVariable, std::string(64, 'a'));
    test::ScopedEnv d2(kShareXDigestVariable, std::string(64, 'b'));
    EXPECT_TRUE(call("install_adb")["message"].get<std::string>().starts_with("安装包校验失败: SHA-256 不匹配"));
    EXPECT_TRUE(call("install_sharex")["message"].get<std::string>().starts_with("安装包校验失败: SHA-256 不匹配"));
    EXPECT_FALSE(fs::exists(tools / "adb/platform-tools"));
    EXPECT_FALSE(fs::exists(tools / "sharex/ShareX"));
}

TEST_F(InstallTest, AReportThatCannotBeSentFailsTheInstall) {
    serve_adb();
    // Reports are part of the install and not a mere courtesy: when the first one cannot be
    // delivered, the command gives up and no request reaches the server.
    host->fail_emit = true;
    const Json answer = call("install_adb");
    ASSERT_EQ(answer["success"], false);
    EXPECT_TRUE(answer["message"].get<std::string>().starts_with("发送进度事件失败: ")) << answer["message"];
    EXPECT_TRUE(server.requests().empty()) << "it stops at install-started";
}

TEST_F(InstallTest, ToolFolderThatCannotBeCreated) {
    serve_adb();
    // A plain file under this name makes creating the folder fail. The trail then shows the order
    // of steps: "install-started" goes out first, the folder comes next, and the download would
    // follow only after that.
    test::write_file(tools / "adb", "a file where the folder belongs");
    const Json answer = call("install_adb");
    ASSERT_EQ(answer["success"], false);
    EXPECT_TRUE(answer["message"].get<std::string>().starts_with("创建 ADB 目录失败: ")) << answer["message"];
    EXPECT_EQ(report_trail(*host), std::vector<std::string>{"install-started"});
}

}  // namespace
}  // namespace quorvel::server
