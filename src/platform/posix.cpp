// The platform layer on Linux.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace quorvel::platform {

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// What the running program's own file can be recognised by among a search's candidates.
struct OwnProgram {
    // The file this process runs, whatever name it was started by; none when it cannot be asked.
    std::optional<std::pair<dev_t, ino_t>> file;
    off_t size = -1;
    // Where that file was. An upgrade that renames a new file over it while it runs leaves the
    // program with a file that no folder holds any more; what stands at its path then is the
    // new version of the program, though another inode with other bytes.
    std::optional<fs::path> path;
};

constexpr std::string_view kDeletedSuffix = " (deleted)";

OwnProgram own_program() {
    OwnProgram own;
    struct stat st {};
    if (::stat("/proc/self/exe", &st) != 0) return own;
    own.file = std::pair{st.st_dev, st.st_ino};
    own.size = st.st_size;
    std::error_code ec;
    std::string target = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec) return own;
    // The kernel marks a file that has lost its name by this suffix. A name that really ends so
    // still names the file itself.
    if (target.ends_with(kDeletedSuffix)) {
        struct stat named {};
        if (::stat(target.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino)
            target.resize(target.size() - kDeletedSuffix.size());
    }
    own.path = fs::path(std::move(target));
    return own;
}

// Reads `size` bytes, fewer only where the file ends; -1 on an error.
ssize_t read_up_to(int fd, char* buf, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buf + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Whether the file open as `fd` holds the same bytes as the program's own file, which
// /proc/self/exe still reads when no folder holds it any more.
bool same_bytes_as_own(int fd) {
    UniqueFd exe(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (!exe.valid()) return false;
    static constexpr std::size_t kChunk = 1 << 16;
    std::vector<char> a(kChunk), b(kChunk);
    for (;;) {
        const ssize_t n = read_up_to(exe.get(), a.data(), kChunk);
        const ssize_t m = read_up_to(fd, b.data(), kChunk);
        if (n < 0 || n != m || std::memcmp(a.data(), b.data(), static_cast<std::size_t>(n)) != 0) return false;
        if (static_cast<std::size_t>(n) < kChunk) return true;  // both ended here
    }
}

// Whether `p`, a regular file with the status `st`, is the running program: its very file (so
// also through a link), whatever an upgrade put at its path, or a copy of it. The copy's bytes
// are read only when its size matches.
bool is_own_program(const fs::path& p, const struct stat& st, const OwnProgram& own) {
    if (own.file && st.st_dev == own.file->first && st.st_ino == own.file->second) return true;
    if (own.path) {
        std::error_code ec;
        const fs::path real = fs::canonical(p, ec);
        if (!ec && real == *own.path) return true;
    }
    if (own.size < 0 || st.st_size != own.size) return false;
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return false;
    struct stat opened {};
    // Judged by what was opened: the same file as the one whose size was compared.
    if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return false;
    return same_bytes_as_own(fd.get());
}

// A regular file that may be run and is not the program itself: the program is never its own
// child, by whatever name and in whatever form it is found (a link to it, the desktop program in
// its own folder named like a tool, an install or a copy on PATH ahead of the tool).
bool is_executable_file(const fs::path& p, const OwnProgram& own) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || ::access(p.c_str(), X_OK) != 0) return false;
    return !is_own_program(p, st, own);
}

std::vector<std::string> split_path_list(std::string_view list) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= list.size()) {
        auto end = list.find(path_list_separator(), start);
        if (end == std::string_view::npos) end = list.size();
        out.emplace_back(list.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

std::optional<fs::path> profile_folder() {
    if (auto h = env("HOME"); h && !h->empty()) return fs::path(*h);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
    return std::nullopt;
}

std::optional<fs::path> app_data_folder() {
    if (auto x = env("XDG_DATA_HOME"); x && !x->empty() && fs::path(*x).is_absolute())
        return fs::path(*x) / kAppIdentifier;
    auto home = profile_folder();
    if (!home) return std::nullopt;
    return *home / ".local" / "share" / kAppIdentifier;
}

Result<fs::path> app_log_folder() {
    auto d = app_data_folder();
    if (!d) return fail("无法确定应用数据目录");
    return *d / "logs";
}

std::optional<fs::path> own_exe_folder() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p.parent_path();
}

std::string exe_name(std::string_view bare) { return std::string(bare); }
std::string_view platform_name() { return "linux"; }
std::string_view archive_suffix() { return "linux"; }
char path_list_separator() { return ':'; }

std::optional<fs::path> user_command_folder() {
    auto home = profile_folder();
    if (!home) return std::nullopt;
    return *home / ".local" / "bin";
}

std::optional<fs::path> find_program(std::string_view name, const std::optional<std::string>& child_path) {
    if (name.empty()) return std::nullopt;
    std::string file = exe_name(name);
    const OwnProgram own = own_program();
    if (file.find('/') != std::string::npos) {
        // A path: taken as it stands (relative ones against the working folder, as given).
        if (is_executable_file(file, own)) return fs::path(file);
        return std::nullopt;
    }
    std::vector<std::string> folders;
    if (child_path) for (auto& f : split_path_list(*child_path)) folders.push_back(f);
    if (own.path) folders.push_back(own.path->parent_path().string());  // the program's own folder
    if (auto p = env("PATH")) for (auto& f : split_path_list(*p)) folders.push_back(f);
    for (auto& dir : folders) {
        // An empty or relative entry would mean the working folder, which is never searched.
        if (dir.empty() || dir.front() != '/') continue;
        fs::path candidate = fs::path(dir) / file;
        if (is_executable_file(candidate, own)) return candidate;
    }
    return std::nullopt;
}

std::string_view where_program() { return "which"; }

std::optional<std::string> windows_build_number() { return std::nullopt; }

std::vector<fs::path> installed_sharex_paths() {
    std::vector<fs::path> out;
    if (auto own = own_exe_folder()) {
        out.push_back(*own / "ShareX");
        // Installed layout: <prefix>/bin/quorvel with the tool in <prefix>/lib/quorvel.
        out.push_back(own->parent_path() / "lib" / "quorvel" / "ShareX");
    }
    return out;
}

fs::path sharex_screenshots_folder(const fs::path& profile) {
    return quorvel_folder(profile) / "sharex" / "Screenshots";
}

std::pair<std::string, std::vector<std::string>> text_viewer_command(const fs::path& file) {
    return {"xdg-open", {file.string()}};
}

std::string text_viewer_failure(int code, int signal) {
    if (signal != 0) return fmt::format("xdg-open 被信号 {} 结束", signal);
    // xdg-open's documented exit codes.
    const char* why = code == 1 ? "命令行有误"
                      : code == 2 ? "文件不存在"
                      : code == 3 ? "没有可以打开此类文件的程序"
                      : code == 4 ? "打开失败"
                                  : nullptr;
    if (!why) return fmt::format("xdg-open 退出码 {}", code);
    return fmt::format("{}（xdg-open 退出码 {}）", why, code);
}

namespace {

// pidfd_send_signal's flag for the group the process leads (Linux 6.9); older headers lack it.
constexpr unsigned kSignalProcessGroup = 1u << 2;

// SIGKILL through a pidfd: 0, or the errno.
int signal_through_handle(int handle, unsigned flags) {
    if (::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, flags) == 0) return 0;
    return errno;
}

}  // namespace

Status kill_process_tree(int handle, pid_t pid) {
    if (handle >= 0) {
        // The kernel takes the handle's process as the group's id, not whatever group the
        // process is in now: only the group it made is reached, reaped or not.
        const int err = signal_through_handle(handle, kSignalProcessGroup);
        if (err == 0) return {};
        if (err != EINVAL) return fail(os_error_text(err));
        // A kernel that cannot signal a group through a handle: by id, as below.
    }
    if (pid <= 0) return fail(os_error_text(ESRCH));
    // No fallback to the bare pid: once the group is gone that pid may belong to someone else.
    if (::kill(-pid, SIGKILL) == 0) return {};
    return fail(os_error_text(errno));
}

Status kill_process(int handle, pid_t pid) {
    if (handle >= 0) {
        const int err = signal_through_handle(handle, 0);
        return err == 0 ? Status{} : fail(os_error_text(err));
    }
    if (pid <= 0 || ::kill(pid, SIGKILL) != 0) return fail(os_error_text(pid <= 0 ? ESRCH : errno));
    return {};
}

bool has_render_node(const fs::path& dri_folder) {
    std::error_code ec;
    for (fs::directory_iterator it(dri_folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD")) return true;
    return false;
}

bool gpu_available() { return has_render_node("/dev/dri"); }

std::string os_error_text(int err) {
    char buf[256];
    const char* s = ::strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", s, err);
}

Result<std::string> read_to_end(int fd) {
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) return data;
        data.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace quorvel::platform
