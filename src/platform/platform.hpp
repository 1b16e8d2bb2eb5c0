#pragma once
// The operating-system layer. Everything that differs between the platform the program was
// first made for and this one lives behind these functions; the rest of the code asks here.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quorvel::platform {

namespace fs = std::filesystem;

inline constexpr const char* kAppIdentifier = "com.brindell.quorvel";

// The user's profile folder: $HOME, else the passwd entry's home. None when neither exists.
std::optional<fs::path> profile_folder();
// The per-user application-data folder joined with the identifier.
std::optional<fs::path> app_data_folder();
// The framework's log folder (application data + "logs").
Result<fs::path> app_log_folder();
fs::path temp_folder();
// The folder of the running executable.
std::optional<fs::path> own_exe_folder();

// Executable names: "uv" -> "uv" here ("uv.exe" on the first platform).
std::string exe_name(std::string_view bare);
// Platform name written into records and archive names ("linux").
std::string_view platform_name();
std::string_view archive_suffix();
char path_list_separator();
// The user's command folder where uv puts tool commands ("~/.local/bin").
std::optional<fs::path> user_command_folder();

// Finds a program: a name with a folder part is taken as is; a bare name is sought in the
// folders of `child_path` (when given), then the program's own folder, then its own PATH.
// The working folder is never searched.
std::optional<fs::path> find_program(std::string_view name, const std::optional<std::string>& child_path);

// The command that prints where a program lives ("which" here, "where" on the first platform).
std::string_view where_program();

// The build number of the OS when it is the first platform; none here.
std::optional<std::string> windows_build_number();

// Installed capture-tool locations, in lookup order.
std::vector<fs::path> installed_sharex_paths();
// The folder the capture tool saves its screenshots into, below the profile folder. The first
// platform keeps it in "ShareX" beside "ShareX.exe"; here the executable itself is named
// "ShareX", so the folder cannot share the name and sits directly in the tool's folder.
fs::path sharex_screenshots_folder(const fs::path& profile);

// Opens a text file in the user's viewer without waiting: program and arguments.
std::pair<std::string, std::vector<std::string>> text_viewer_command(const fs::path& file);

// Ends a process and all processes of its group at once (SIGKILL to the group).
// Ok when the signal was delivered; the error text otherwise.
Status kill_process_tree(pid_t pid);
// Ends one process (SIGKILL).
Status kill_process(pid_t pid);

// Runs `body` on a new thread named `name` with a stack of `stack_bytes` and waits for it to
// end. The error text when the thread cannot be created.
Status run_on_thread(const std::string& name, std::size_t stack_bytes, std::function<void()> body);

// Gives a file unpacked from an archive the execute permission that its entry records
// (`mode`: the Unix mode stored in the archive; 0 when it holds none, which changes nothing),
// for each class that may read the file. Nothing to do on the first platform, where no mode
// bit is needed to run a program.
void apply_archive_mode(const fs::path& file, std::uint32_t mode);

// True when `p` is not a symbolic link, belongs to the current user and other users cannot
// write to it. A file found in a temporary folder that other users share is trusted only then.
bool is_private_to_user(const fs::path& p);

// Whether the machine has a GPU that the web view can draw with: a DRM render node here.
bool gpu_available();
// The test of gpu_available() on a given device folder ("/dev/dri" there).
bool has_render_node(const fs::path& dri_folder);

// The text of an OS error number, in the form "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace quorvel::platform
