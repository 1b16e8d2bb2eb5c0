#pragma once
// Installation of adb, ShareX and uv into the tools folder: download, check, unpack, probe.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host_interface.hpp"
#include "runtime/runtime.hpp"
#include "server/config.hpp"
#include "util/result.hpp"

namespace quorvel::server {

namespace fs = std::filesystem;

class ProcessManager;

// The adb archive: the configured base address, "-", the platform's archive suffix, ".zip".
std::string adb_download_url(const ServerConfig& config);

// Each install sequence ends with the result text or the failure text; every report goes
// through a fresh process manager that carries `app`.
rt::awaitable<Result<std::string>> install_adb_tool(AppHandle app, std::string url);
rt::awaitable<Result<std::string>> install_sharex_tool(AppHandle app, std::string url);
rt::awaitable<Result<std::string>> install_uv_tool(AppHandle app);

// The version text uv prints ("--version", then "version" as fallback); none when both fail.
std::optional<std::string> probe_uv_version(const fs::path& uv);

// Has uv fetch a Python 3.12 interpreter. Never fails: "Python 3.12 预装成功" on success.
rt::awaitable<std::optional<std::string>> preinstall_python(ProcessManager& manager, fs::path uv);

// --- archive check ---

// The SHA-256 that an archive must have, from the environment variable `variable`: none when
// unset or empty, lower-case hex when well-formed, the failure text when malformed.
Result<std::optional<std::string>> expected_archive_digest(std::string_view variable);

inline constexpr const char* kAdbDigestVariable = "ADB_DOWNLOAD_SHA256";
inline constexpr const char* kShareXDigestVariable = "SHAREX_DOWNLOAD_SHA256";
inline constexpr const char* kUvDigestVariable = "UV_DOWNLOAD_SHA256";

}  // namespace quorvel::server
