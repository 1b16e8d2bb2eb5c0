// The process table as /proc shows it: enough to find what a run that is gone left running and
// to end it without touching anything that merely took one of its ids since.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/platform.hpp"
#include "platform/unique_fd.hpp"

namespace quorvel::platform {

namespace {

// Reads a small file of /proc whole; empty when it cannot.
std::string read_proc_file(const char* path) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    return fd.valid() ? read_to_end(fd.get()).value_or(std::string()) : std::string();
}

// /proc/PID/stat: the fields after the command's name (which may hold spaces and brackets) are
// state, parent, group, session, ... with the start as the 20th of them.
std::optional<ProcessStamp> parse_stat(std::string_view text) {
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < rest.size() && fields.size() < 20) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        std::size_t j = i;
        while (j < rest.size() && rest[j] != ' ') ++j;
        if (j > i) fields.push_back(rest.substr(i, j - i));
        i = j;
    }
    if (fields.size() < 20) return std::nullopt;
    ProcessStamp s;
    auto number = [](std::string_view f, auto& out) {
        return std::from_chars(f.data(), f.data() + f.size(), out).ec == std::errc{};
    };
    if (!number(fields[2], s.group) || !number(fields[3], s.session) || !number(fields[19], s.start))
        return std::nullopt;
    s.exited = fields[0] == "Z" || fields[0] == "X";
    return s;
}

bool same_process(pid_t pid, const ProcessStamp& seen) {
    auto now = process_stamp(pid);
    return now && now->start == seen.start && now->group == seen.group && now->session == seen.session;
}

}  // namespace

std::optional<ProcessStamp> process_stamp(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    return parse_stat(read_proc_file(path));
}

std::string boot_id() {
    std::string id = read_proc_file("/proc/sys/kernel/random/boot_id");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

std::vector<pid_t> end_group_left_behind(pid_t group, pid_t session, unsigned long long since) {
    std::vector<pid_t> ended;
    if (group <= 0) return ended;
    if (auto leader = process_stamp(group); leader && leader->start != since) return ended;  // given again

    DIR* dir = ::opendir("/proc");
    if (!dir) return ended;
    while (const dirent* e = ::readdir(dir)) {
        pid_t pid = 0;
        const char* name = e->d_name;
        if (std::from_chars(name, name + std::strlen(name), pid).ec != std::errc{} || pid <= 0) continue;
        auto seen = process_stamp(pid);
        if (!seen || seen->exited || seen->group != group || seen->session != session || seen->start < since) continue;
        // Through a handle, checked again once held: the id cannot change owner in between.
        UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (!handle.valid() || !same_process(pid, *seen)) continue;
        if (::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0) == 0) ended.push_back(pid);
    }
    ::closedir(dir);
    return ended;
}

}  // namespace quorvel::platform
