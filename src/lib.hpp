#pragma once
// The application's life from entry to exit: start-up, the setup hook, the window and menu
// events, the shutdown on close and the start-up dependency check. Records carry the target
// "quorvel_lib".
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dotenv.hpp"
#include "host_interface.hpp"
#include "host/framework.hpp"
#include "runtime/runtime.hpp"
#include "state.hpp"
#include "util/result.hpp"

namespace quorvel {

// Reads the command line first: with any argument the process ends there (read_command_line),
// before anything is loaded, recorded or opened. Otherwise loads .env, creates the managers,
// registers everything with the framework and runs it. Does not return: the process ends
// through the framework's exit.
[[noreturn]] void run(int argc, char** argv);

host::Identity app_identity();
host::WindowConfig main_window_config();
host::MenuBar native_menu();

// The setup hook: start-up records (with what loading `.env` had to report), the native menu and
// the start-up dependency check.
void setup_app(host::App& app, ProcessManagerState process_manager, const dotenv::Report& env_report = {});

// The window-event listener; true when the event's default action is prevented.
bool handle_window_event(host::App& app, const std::string& label, host::WindowEvent event);

// Stops mirroring, then the local API server, then exits with code 0.
rt::awaitable<void> shutdown_on_close(AppHandle app, std::shared_ptr<ManagedState> state,
                                      ProcessManagerState process_manager);

// Gives the managed process manager the application handle and logs whether uv and adb are there.
rt::awaitable<void> check_dependencies_on_startup(AppHandle app, ProcessManagerState process_manager);

// Builds and installs the menu bar.
Status create_native_menu(host::App& app);
void handle_menu_event(host::App& app, const std::string& id);

rt::awaitable<void> menu_about_task(AppHandle app);
rt::awaitable<void> menu_quit_task(AppHandle app, std::shared_ptr<ManagedState> state);
rt::awaitable<void> menu_open_settings_task(AppHandle app);
// On failure also sends the page kLogFileProblemEvent: {"message": the failure, "path": the log
// file's path or null}.
rt::awaitable<void> menu_open_log_file_task(AppHandle app);
inline constexpr const char* kLogFileProblemEvent = "open-log-file-failed";

}  // namespace quorvel
