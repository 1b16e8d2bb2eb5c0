#pragma once
// The tools folder and the lookups of uv and adb. Records carry the target
// "quorvel_lib::server::process_manager".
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
    Json to_json() const;
};

struct AdbStatus {
    bool is_installed = false;
    std::optional<std::string> version;
    std::optional<std::string> install_path;
    std::string platform;
    bool in_path = false;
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

// ShareX: the portable copy in the tools folder first, then `installed` in order (the
// platform's installed locations by default). Presence is enough; nothing is started.
ToolStatus check_sharex_installed(const std::vector<fs::path>& installed);
ToolStatus check_sharex_installed();

}  // namespace quorvel::server
