#pragma once
// The adb runs of mirroring and the server jar they deploy. Records carry the target
// "quorvel_lib::scrcpy::adb".
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "host_interface.hpp"
#include "runtime/child.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quorvel::scrcpy {

inline constexpr const char* kServerJarName = "scrcpy-server.jar";
// The embedded jar's version; the server refuses to run under any other.
inline constexpr const char* kServerVersion = "3.3.4";
inline constexpr const char* kDeviceSocket = "localabstract:scrcpy";

// Where the jar goes on the phone.
std::string device_jar_path();

// The one shell argument that starts the server on the phone.
std::string server_command(std::string_view codec, std::uint32_t max_size, std::uint32_t max_fps,
                           std::uint32_t bit_rate);

// A local copy of the jar: the resource folder's, else the one in the user's private temporary
// folder, else the embedded bytes written there.
Result<std::filesystem::path> locate_server_jar(AppHandle app);

// Ends a server left running on the phone; every outcome is ignored.
rt::awaitable<void> kill_scrcpy_server(std::string adb);
// "adb push failed: {}" on failure.
rt::awaitable<Status> push_server_jar(std::string adb, std::filesystem::path local);
// "adb reverse failed: {}" on failure.
rt::awaitable<Status> reverse_tunnel(std::string adb, std::uint16_t port);
// Removes the tunnel; every outcome is ignored.
rt::awaitable<void> remove_reverse_tunnel(std::string adb);
// Starts adb running the server with all three streams piped.
// "failed to start scrcpy server: {}" on failure.
Result<std::unique_ptr<rt::Child>> start_server_process(const std::string& adb, std::string command,
                                                        rt::Executor ex);

// True when a line of adb's device listing, trimmed, ends with "device".
bool lists_ready_device(std::string_view devices_output);
// Runs "adb devices"; false when adb cannot be run.
rt::awaitable<bool> device_attached(std::string adb);

}  // namespace quorvel::scrcpy
