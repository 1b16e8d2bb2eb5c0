#pragma once
// The owner of the local API server's child process and of its status record. One instance
// lives as managed state behind the outer async mutex; install commands build throwaway ones.
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host_interface.hpp"
#include "log/log.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/child.hpp"
#include "runtime/runtime.hpp"
#include "server/config.hpp"
#include "updater.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace quorvel::server {

struct ServerStatus {
    bool is_running = false;
    std::optional<std::uint32_t> pid;
    std::uint16_t port = 8000;
    std::optional<std::string> start_time;  // RFC 3339, UTC
    std::optional<std::string> last_log;
    std::optional<std::string> uptime;      // only filled in snapshots
    std::string mode;

    Json to_json() const;
};

// One output line of the server, as sent with "server-log".
struct LogEntry {
    std::string timestamp;  // UTC, "%H:%M:%S"
    std::string level;      // the stream: "stdout" or "stderr"
    std::string message;

    Json to_json() const;
};

// "开发模式" / "生产模式"
std::string mode_text(ServerMode mode);

// "Some(42)" or "None", as the status log lines write an optional pid.
std::string optional_pid_text(const std::optional<std::uint32_t>& pid);

using ChildSlot = std::unique_ptr<rt::Child>;

class ProcessManager {
public:
    // Null until the start-up check (or an install command) puts a handle in.
    AppHandle app_handle;
    // Loaded once at construction; never reloaded by this instance.
    ServerConfig config;
    // The running server; empty when none was started or after a stop.
    std::shared_ptr<rt::Mutex<ChildSlot>> child;
    std::shared_ptr<rt::Mutex<ServerStatus>> status;

    ProcessManager();

    // A copy of the status with the uptime text computed; the stored record is unchanged.
    rt::awaitable<ServerStatus> get_status();
    // True when the slot holds a process that has not exited.
    rt::awaitable<bool> is_running();
    // Marks a server that died on its own as stopped.
    rt::awaitable<void> refresh_status();

    // "服务器启动成功，端口: {}" or the failure text. The caller holds the outer lock.
    rt::awaitable<Result<std::string>> start(std::uint16_t port, std::string app_type);
    // "服务器已停止", or "服务器未运行" when nothing was started. The caller holds the outer lock.
    rt::awaitable<Result<std::string>> stop();

    // Has uv install (or replace) the service tool from the manifest's package address.
    rt::awaitable<Status> install_python_tool(const updater::VersionInfo& info);

    rt::awaitable<Result<std::unique_ptr<rt::Child>>> start_production(std::uint16_t port, const std::string& app_type);
    rt::awaitable<Status> ensure_tool_version();
    // None when the tool is not installed.
    rt::awaitable<Result<std::optional<std::string>>> get_installed_tool_version();

private:
    rt::awaitable<Result<std::unique_ptr<rt::Child>>> start_development(std::uint16_t port, const std::string& app_type);
    // Sets the child's PATH: tools' uv folder, adb's folder, then `inherited` (when any).
    rt::awaitable<void> apply_path_rule(rt::ChildSpec& spec, const std::optional<std::string>& inherited);
};

// --- pieces of the start, stop and output handling, exposed for tests ---

// The current time as RFC 3339 in UTC: "+00:00" offset, 3/6/9 fraction digits as needed.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s);
// "{h}小时{m}分钟" for the time since `start_time`, "未知" when it does not parse.
std::string uptime_text(std::string_view start_time, std::chrono::system_clock::time_point now);

// The version of the service tool in uv's "tool list" output, without leading "v"s.
std::optional<std::string> parse_installed_tool_version(std::string_view list_output);
// Whether `folder` is one entry of the PATH value, compared as exact text.
bool path_has_entry(std::string_view path_value, std::string_view folder);

std::optional<std::string> read_windows_build_number();
// 0 when absent or not a number.
std::uint32_t parse_build_number(const std::optional<std::string>& text);
bool is_windows_11();

// Decodes one chunk of server output: UTF-8, a BOM'd UTF-8/UTF-16 chunk, else GBK; the
// lossy UTF-8 form when the chosen decoding fails.
std::string decode_output_chunk(std::string_view bytes);
// The record level of a standard-error line, by the keywords it contains.
log::Level stderr_line_level(std::string_view line);

enum class OutputStream { Stdout, Stderr };

// Reads one of the server's pipes until it closes, logging every non-blank line and, with a
// handle, emitting "server-log". Ends by itself; nobody waits for it.
rt::awaitable<void> read_server_output(std::shared_ptr<boost::asio::posix::stream_descriptor> pipe,
                                       OutputStream which, AppHandle app);

}  // namespace quorvel::server
