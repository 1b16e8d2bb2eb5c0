// The start-up's tool check when the program's end comes in between: a probe that the end kills
// while it runs, or refuses to start, is recorded as cut short, never as a tool that is not
// installed. Each case runs in a copy of the test program of its own, since the end cannot be
// undone; the tools are small scripts in a temporary home and on a PATH of their own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib.hpp"
#include "memory_host.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/children.hpp"
#include "server/process_manager.hpp"
#include "test_support.hpp"

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

using test::check_or_exit;
using test::eventually;
using test::exit_failed;

namespace fs = std::filesystem;

constexpr const char* kTools = "quorvel_lib::server::process_manager";
constexpr const char* kLib = "quorvel_lib";

// What the check concludes about a tool that is missing or broken: none of it may follow a probe
// that the end cut short.
const std::vector<std::string> kNotInstalled = {
    "UV 未安装，建议前端提示用户安装",
    "ADB 未安装",
    "在所有位置都未找到 ADB，ADB 未安装",
    "建议：请点击安装 ADB 按钮进行安装",
    "系统PATH中未找到uv命令",
    "uv未安装或无法运行",
    "系统 PATH 中未找到 ADB",
    "ADB 文件存在但无法获取版本信息",
    "应用数据目录中的 ADB 文件存在但无法获取版本信息",
};

enum class Place { ToolsFolder, Path };
enum class Tool { Uv, Adb };

struct Case {
    const char* name;
    Place uv, adb;
    // The tool whose probe is under way when the end begins (it waits until killed); none: the
    // end has begun before the check starts, and every probe is refused.
    std::optional<Tool> running;
    std::vector<std::string> cut_short;  // the records expected, in order
};

// A tool that answers its version at once, or, when `hangs`, writes its id to `started` and waits.
void put_tool(const fs::path& at, const std::string& answer, bool hangs, const fs::path& started) {
    std::string body = "#!/bin/sh\n";
    if (hangs) body += "echo $$ > '" + started.string() + "'\nexec /bin/sleep 60\n";
    else body += "printf '%s\\n' '" + answer + "'\n";
    test::write_script(at, body);
}

[[noreturn]] void check_cut_short(const Case& c) {
    test::TempDir tmp;
    const fs::path home = tmp / "home", bin = tmp / "bin", started = tmp / "started";
    fs::create_directories(home);
    fs::create_directories(bin);
    fs::create_symlink("/usr/bin/which", bin / "which");
    test::ScopedEnv home_env("HOME", home.string()), path_env("PATH", bin.string()),
        data_env("XDG_DATA_HOME", (tmp / "data").string());

    const fs::path tools = home / "quorvel";
    put_tool(c.uv == Place::ToolsFolder ? tools / "uv" / "uv" : bin / "uv", "uv 0.5.1", c.running == Tool::Uv, started);
    put_tool(c.adb == Place::ToolsFolder ? tools / "adb" / "platform-tools" / "adb" : bin / "adb",
             "Android Debug Bridge version 1.0.41\nVersion 34.0.4-debian", c.running == Tool::Adb, started);

    auto host = std::make_shared<MemoryHost>();
    host->data_dir = tmp / "data";
    auto manager = std::make_shared<rt::Mutex<server::ProcessManager>>();
    test::log_capture()->clear();

    if (!c.running) rt::begin_ending();
    std::thread check_thread([&] { rt::block_on(check_dependencies_on_startup(host, manager)); });
    if (c.running) {
        check_or_exit(eventually([&] { return fs::exists(started) && fs::file_size(started) > 0; }, 20s),
                      "the probe started");
        rt::begin_ending();
    }
    check_thread.join();

    std::vector<std::string> said;
    for (const auto& r : test::log_capture()->records()) {
        if (r.target == kTools || r.target == kLib) said.push_back(r.message);
    }
    std::vector<std::string> cut;
    for (const auto& m : said) {
        if (m.find("probe cut short") != std::string::npos) cut.push_back(m);
        if (std::find(kNotInstalled.begin(), kNotInstalled.end(), m) != kNotInstalled.end())
            exit_failed("a tool said to be missing: " + m);
    }
    check_or_exit(cut == c.cut_short, "the records of probes cut short: " + std::to_string(cut.size()));
    test::exit_passed("cut short as said");
}

}  // namespace

TEST(ToolProbesAtTheEnd, AProbeTheEndKillsOrRefusesIsCutShortNotAMissingTool) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string uv = "uv probe cut short: the program is closing";
    const std::string adb = "adb probe cut short: the program is closing";
    for (const Case& c : std::vector<Case>{
             {"uv on the PATH killed while it runs", Place::Path, Place::ToolsFolder, Tool::Uv, {uv, adb}},
             {"uv in the tools folder killed while it runs", Place::ToolsFolder, Place::Path, Tool::Uv, {uv, adb}},
             {"adb in the tools folder killed while it runs", Place::ToolsFolder, Place::ToolsFolder, Tool::Adb, {adb}},
             {"adb on the PATH killed while it runs", Place::ToolsFolder, Place::Path, Tool::Adb, {adb}},
             {"both refused from the start", Place::Path, Place::ToolsFolder, std::nullopt, {uv, adb}},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(check_cut_short(c), ::testing::ExitedWithCode(0), "cut short as said");
    }
}
