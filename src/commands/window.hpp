#pragma once
// Commands of the application window: About, the log file, quitting and the version. The
// native menu runs the first three through the same functions. Records carry the target
// "quorvel_lib::commands::window".
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "host_interface.hpp"
#include "runtime/runtime.hpp"
#include "state.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace quorvel::commands {

struct AppVersionInfo {
    std::string version;
    std::string build_time;  // "YYYY-MM-DD HH:MM:SS", fixed when the program is built

    Json to_json() const;
};

AppVersionInfo get_version_info();

// Asks the page to open its About dialog.
rt::awaitable<Status> show_about(AppHandle app);
// How long the viewer's opener may take to hand the log file over; one still running then counts
// as having opened it.
inline constexpr std::chrono::seconds kViewerHandOver{5};

// Opens the log file in the user's text viewer. Fails when the viewer cannot be started or its
// opener ends with a failure within `hand_over`; a viewer still running then is left running.
rt::awaitable<Status> open_log_file(AppHandle app, std::chrono::steady_clock::duration hand_over = kViewerHandOver);
// Stops the local API server (when managed) and exits with code 0.
rt::awaitable<void> quit_app(AppHandle app, std::shared_ptr<ManagedState> state);

// The log file: "<profile>/quorvel/logs/quorvel.log", else in the framework's log folder.
Result<std::filesystem::path> log_file_path(Host& app);

}  // namespace quorvel::commands
