#pragma once
// The operating-system layer. Everything that differs between the platform the program was
// first made for and this one lives behind these functions; the rest of the code asks here.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.hpp"
#include "util/result.hpp"

namespace quorvel::platform {

namespace fs = std::filesystem;

inline constexpr const char* kAppIdentifier = "com.brindell.quorvel";

// The user's profile folder: $HOME, else the passwd entry's home. None when neither exists.
std::optional<fs::path> profile_folder();
// The program's own folder in the profile folder: the tools, the log folder and the capture
// tool's pictures live there.
inline fs::path quorvel_folder(const fs::path& profile) { return profile / "quorvel"; }
// The per-user application-data folder joined with the identifier.
std::optional<fs::path> app_data_folder();
// The framework's log folder (application data + "logs").
Result<fs::path> app_log_folder();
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
// The working folder is never searched. A file that is the running program itself is passed
// over wherever it is met, a path given in full included: its own executable (the same device
// and inode, so also through a link), a copy of it (the same size and bytes), and whatever
// stands where its executable was once that has been replaced while it runs (an upgrade renames
// a new version over it). The program never starts itself as a child. A script that runs it is
// not recognised here.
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

// Opens a text file in the user's viewer: program and arguments. The program may hand the file
// over and end, or be the viewer itself and run on.
std::pair<std::string, std::vector<std::string>> text_viewer_command(const fs::path& file);
// Why that program ended without opening the file: its exit code, or the signal that ended it.
std::string text_viewer_failure(int code, int signal);

// Sets environment variables, in order (a name given twice takes the later value), in one step
// whose time grows with their number only. Names hold no '=' and values no NUL byte.
void set_environment(const std::vector<std::pair<std::string, std::string>>& vars);

// A process to start. Every descriptor named here is ours and stays open until spawn_process
// returns; each one to become a standard stream is 3 or above, and each one to pass is at or above
// 3 + the number passed, so that putting one in place never overwrites another still to be placed.
struct SpawnRequest {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int stdio[3] = {-1, -1, -1};  // become the child's 0, 1 and 2; -1 leaves ours
    std::span<const int> passed;   // become 3, 4, ... in this order
    const char* cwd = nullptr;     // the working folder, or ours
    bool own_group = false;        // the child leads a process group of its own
    // The child is SIGKILLed as soon as the program is gone, however it went (a SIGKILL, a crash).
    bool ends_with_program = false;
    // The calling thread lasts as long as the program: the child can be made on it directly.
    // Otherwise a child that ends with the program is made on a thread of the layer's own.
    bool caller_lasts = false;
};
// Starts the process: 0 with its id, or the error number of what failed (the child's set-up and
// the exec included). The child gets no other descriptor of ours, blocks no signal, and meets at
// their default the signals the program handles and SIGPIPE, SIGINT, SIGTERM and SIGCHLD. The
// call returns once the child runs its program; a program file that the kernel is slow to open
// holds only the calling thread.
int spawn_process(const SpawnRequest& request, pid_t& pid);

// What tells one process from any later one that is given its id.
struct ProcessStamp {
    pid_t group = -1;
    pid_t session = -1;
    unsigned long long start = 0;  // its start, in clock ticks since the machine's boot
    bool exited = false;           // only its exit status is left, for its parent to collect
};
std::optional<ProcessStamp> process_stamp(pid_t pid);
// What tells this boot of the machine from any other.
std::string boot_id();
// Ends (SIGKILL) every process in process group `group` of session `session` that started at or
// after `since`, where the group is still the one that a process started at `since` made: when a
// process of that id runs with another start, the id was given again and nothing is touched. The
// ids of those it ended.
std::vector<pid_t> end_group_left_behind(pid_t group, pid_t session, unsigned long long since);

// Ends a process and all processes of the group it leads at once (SIGKILL to the group).
// `handle` is the process's own handle (a pidfd here, -1 when there is none): through it the
// signal reaches only the group that this very process made, even after its id has been given
// to another process. Without a handle, or on a system too old to signal a group through one,
// the group is reached by its id, which is sound only while the caller has not reaped the
// process: an unreaped leader keeps its id, and so its group's, from being reused.
// Ok when the signal was delivered; the error text otherwise.
Status kill_process_tree(int handle, pid_t pid);
// Ends one process (SIGKILL), through its handle when it has one; by id, the same rule holds.
Status kill_process(int handle, pid_t pid);

// From now on SIGTERM, SIGINT and SIGHUP (what a logout, `kill`, a closed terminal and Ctrl+C
// send) no longer end the process by themselves: each one received calls `on_signal` with its
// number, in the order they came, on a thread of the watch's own. A signal that the process was
// started with ignored (nohup, a background job) stays ignored. Once per process; the error text
// when the watch cannot be set up.
Status watch_termination_signals(std::function<void(int signal)> on_signal);
// The signal's name, as "SIGTERM".
std::string signal_name(int signal);
// Ends the process at once as `signal` does when nobody handles it. Safe in a signal handler.
[[noreturn]] void end_by_signal(int signal);

// Runs `body` on a new thread named `name` with a stack of `stack_bytes` and waits for it to
// end. The error text when the thread cannot be created.
Status run_on_thread(const std::string& name, std::size_t stack_bytes, std::function<void()> body);

// Gives a file unpacked from an archive the execute permission that its entry records
// (`mode`: the Unix mode stored in the archive; 0 when it holds none, which changes nothing),
// for each class that may read the file. Nothing to do on the first platform, where no mode
// bit is needed to run a program.
void apply_archive_mode(const fs::path& file, std::uint32_t mode);

// The folder for the program's temporary files, which only the current user can enter: "quorvel"
// in the session's private runtime folder ($XDG_RUNTIME_DIR) when the session has a sound one,
// else "quorvel-<uid>" in the system temporary folder, which other users share.
// `private_temp_path` only names that usual place. `private_temp_folder` creates it (mode 0700)
// when missing and answers it when it is a real folder of the current user that no one else can
// enter (an own folder with a wider mode is narrowed). When something else holds the name (a
// link, a file, another user's folder), a fresh folder made by mkdtemp beside it serves
// instead, and the same one for the rest of the run; `replaced` then says what was wrong with
// the usual place, on the call that made the fresh folder only. A parent folder where others
// could swap either folder is refused: the error text says why. Nothing found there is ever
// followed or trusted blindly.
struct PrivateFolder {
    fs::path path;
    std::optional<std::string> replaced;
};
fs::path private_temp_path();
Result<PrivateFolder> private_temp_folder();
// The usual folder when it is there and serves as it is, by the checks of private_temp_folder;
// nothing is made or changed. None otherwise.
std::optional<fs::path> existing_private_temp_folder();
// Removes the fresh folder that stood in for the usual one during this run, with what it holds
// (no one else knows its name, so all of it is the run's own). Nothing when none was made.
void remove_fresh_private_folder();
// Clears what runs that are gone left in the fresh folders beside the usual one ("<usual
// name>-XXXXXX", real folders of the current user with mode 0700, never reached through a link;
// nothing when the parent is one where others could swap its entries). The run that makes a
// fresh folder holds a lock on a marker in it for its life. The files there whose names `ours`
// accepts (also while being put) go when no live run holds them, as remove_unless_locked
// judges; when the marker's lock is free, the run that made the folder is gone, and the rest of
// what it left (not folders) goes too, then the folder. A live run's folder is left alone, and
// a folder without a marker keeps all but such files.
struct FreshFoldersCleared {
    std::vector<fs::path> files;    // those that `ours` accepts
    std::vector<fs::path> folders;  // removed as a whole
};
FreshFoldersCleared clear_abandoned_fresh_folders(const std::function<bool(std::string_view name)>& ours);
// The fresh folders beside the usual one that are this user's alone (the form that
// private_temp_folder makes: "<usual name>-XXXXXX", mode 0700, not a link), a live run's among
// them; none where others could swap the parent's entries.
std::vector<fs::path> fresh_private_folders();

class FileLock;

// Puts a new file at `file` that only the current user can read and write, holding `bytes` or a
// copy of `source`. It is written under a fresh name beside `file` (".<name>.<16 hex digits>.part",
// created exclusively, never through a link, not inherited by child programs) and then renamed
// over `file`: an entry of that name is replaced (a folder is not: that fails), nobody sees a
// partial file, and a failure leaves nothing behind. The file is locked (FileLock) from before its
// fresh name appears, so that remove_unless_locked never takes it for abandoned; the copy stays
// locked for as long as the answer is kept. The error text is the system's.
Status put_private_file(const fs::path& file, std::span<const std::uint8_t> bytes);
Result<FileLock> put_private_copy(const fs::path& file, const fs::path& source);
// The name that a file being put under the fresh name `entry` is meant to take; `entry` itself
// for any other name.
std::string_view name_being_put(std::string_view entry);

// A file holding `bytes` that has no name in any folder: it lives in memory, readable and
// writable by the current user only, and is gone once the last descriptor to it closes, the
// program's or a child's, however the program ends. `name` only labels it for a viewer of open
// descriptors. Not inherited by a child unless handed to it (rt::ChildSpec::pass_fds). The
// error text is the system's.
Result<UniqueFd> memory_file(const std::string& name, std::span<const std::uint8_t> bytes);
// The path by which a child opens the descriptor it was handed as number `child_fd`.
std::string inherited_file_path(int child_fd);

// True when `p` is a regular file (not a link) of the current user that no one else can write.
bool is_private_file(const fs::path& p);

// Looks for a configuration file named `name` in the folder `start`, then in each folder above
// it, and reads the first that the current user can trust: a regular file owned by that user or
// by the system's administrator that no one else may change. Each folder is reached from the one
// below it rather than by its name, and an entry is judged by what was opened, never through a
// link, so nothing swapped in meanwhile is read. An entry of that name that is a folder is passed
// by in silence; any other untrusted one is listed in `passed_over` with the reason. An entry
// that cannot be examined or read, or that holds more than `max_bytes`, ends the search (it is
// listed too); no more than `max_bytes` + 1 bytes are ever read, however the file grows.
struct FoundFile {
    fs::path path;
    std::string content;
};
struct PassedOver {
    fs::path path;
    std::string reason;
};
struct TrustedSearch {
    std::optional<FoundFile> found;
    std::vector<PassedOver> passed_over;
};
TrustedSearch find_trusted_file(const fs::path& start, const std::string& name, std::size_t max_bytes);

// Opens the log file for appending; a new one is readable and writable by the user only, and an
// own file found with a wider mode is narrowed to that.
Result<std::FILE*> open_log_file(const fs::path& file);

// Whether the machine has a GPU that the web view can draw with: a DRM render node here.
bool gpu_available();
// The test of gpu_available() on a given device folder ("/dev/dri" there).
bool has_render_node(const fs::path& dri_folder);

// The text of an OS error number, in the form "No such file or directory (os error 2)".
std::string os_error_text(int err);

// Reads `fd` from where it stands to its end; the error text of a failed read.
Result<std::string> read_to_end(int fd);

// Swaps two existing folders in one step, so that nobody ever sees either path missing or
// half of each: true when swapped; false when the file system cannot swap in one step
// (nothing changed then); the error text otherwise.
Result<bool> exchange_folders(const fs::path& a, const fs::path& b);

// The space the current user may still fill on the file system of `p`, or of the nearest folder
// above it that exists; none when the system cannot say.
std::optional<std::uint64_t> free_space(const fs::path& p);

// Puts files on disk as they are handed over, several at a time, and closes them. Syncs that
// wait together share the file system's journal commits, where one after another each new file
// waits for a commit of its own (on ext4, eleven times the whole install for 4,000 small files).
// Only these files are written out, never what other programs left unwritten on the same disk.
class FileSyncer {
public:
    FileSyncer();
    ~FileSyncer();  // waits for what was handed over; failures are dropped then
    FileSyncer(const FileSyncer&) = delete;
    FileSyncer& operator=(const FileSyncer&) = delete;

    // Takes an open file or folder: its data, or its entries, reach the disk, then it is closed.
    // Blocks while many are still waiting, so that the open descriptors stay few.
    void add(UniqueFd file);
    // Waits until everything handed over is on disk: the system's error text of the first failure.
    Status finish();

private:
    struct Shared;
    std::unique_ptr<Shared> shared_;
};

// Puts a file's data on disk. The error text is the system's.
Status sync_file(const fs::path& file);
// Puts the entries of every folder below `root`, `root` included, on disk; the files in them
// are the writer's to sync. Links are not followed. The error text is the system's.
Status sync_folders(const fs::path& root);
// Puts a folder's entries on disk, as after a rename inside it.
Status sync_folder(const fs::path& folder);

// An exclusive lock on a file, seen by every process of the user, the holder's own other locks
// included; released when it goes, or when the process ends however it ends.
class FileLock {
public:
    FileLock() = default;
    bool held() const { return handle_.valid(); }
    // True when `p` names the locked file (not a link to it, nor a file put there since).
    bool names(const fs::path& p) const;

private:
    friend Result<std::optional<FileLock>> lock_file(const fs::path& file, bool wait);
    friend Result<FileLock> put_private_copy(const fs::path& file, const fs::path& source);
    explicit FileLock(int handle) : handle_(handle) {}
    UniqueFd handle_;  // closing the last descriptor releases the lock
};

// Locks `file`, creating it when missing. With `wait` false, none when someone else holds it;
// with `wait` true, blocks the calling thread until the lock is free.
Result<std::optional<FileLock>> lock_file(const fs::path& file, bool wait);

// Removes the regular file `file` of the current user unless a lock is held on it: a file that
// its maker keeps locked while it is in use and that nobody holds is left from a process that
// is gone. True when removed; false when held, missing or not such a file.
Result<bool> remove_unless_locked(const fs::path& file);

}  // namespace quorvel::platform
