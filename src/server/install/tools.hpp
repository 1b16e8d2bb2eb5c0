#pragma once
// The tools folder and the lookups of uv and adb. Records carry the process manager's target
// (server/log_target.hpp).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_interface.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace quorvel::server {

namespace fs = std::filesystem;

struct ToolStatus {
    bool is_installed = false;
    std::optional<std::string> version;
    std::optional<std::string> install_path;
    std::string platform;
    // The program's end cut the check short (a probe refused or killed, recorded as such):
    // is_installed then says nothing about the tool. Not sent to the page.
    bool cut_short = false;
    Json to_json() const;
};

struct AdbStatus {
    bool is_installed = false;
    std::optional<std::string> version;
    std::optional<std::string> install_path;
    std::string platform;
    bool in_path = false;
    bool cut_short = false;  // as in ToolStatus
    Json to_json() const;
};

std::optional<fs::path> home_folder();
Result<fs::path> tools_dir();     // "无法获取用户家目录" without a home folder
Result<fs::path> uv_exe_path();
Result<fs::path> adb_exe_path();
std::optional<std::string> parse_tool_version(std::string_view output);

// `app` may be null: then the application-data folder is not searched.
rt::awaitable<std::optional<std::string>> find_uv(AppHandle app);
rt::awaitable<std::optional<std::string>> get_adb_version(fs::path adb);
rt::awaitable<ToolStatus> check_uv_installed();
rt::awaitable<AdbStatus> check_adb_installed(AppHandle app);
rt::awaitable<std::optional<std::string>> get_adb_path(AppHandle app);

// Where the portable copy of ShareX sits in the tools folder `tools`.
fs::path portable_sharex(const fs::path& tools);

struct ShareXFound {
    fs::path path;
    bool portable = false;  // the copy in the tools folder, not an installed one
};

// ShareX: the portable copy in the tools folder (when there is one) first, then `installed` in
// order. Presence is enough; nothing is started. It writes no record: each caller tells the
// search in its own words.
std::optional<ShareXFound> locate_sharex(const std::optional<fs::path>& tools, const std::vector<fs::path>& installed);

// The lookup above with the platform's installed locations by default, recorded line by line.
ToolStatus check_sharex_installed(const std::vector<fs::path>& installed);
ToolStatus check_sharex_installed();

}  // namespace quorvel::server
