// A process of its own that runs the program's commands, for tests that kill it, stop it or
// give it a file system of its own. It reads command names from standard input, one a line,
// runs each through the command table with an in-memory host and writes its answer on one
// line; log records and the events it sends go to standard error, one a line. It ends at the
// end of its input.
//
//   command_runner [--tmpfs DIR BYTES]
//
// --tmpfs: first enters a mount namespace of its own and mounts a tmpfs of BYTES bytes on DIR,
// which only this process sees (others reach it through /proc/<pid>/root). Exits with 77 when
// the system refuses.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "memory_host.hpp"
#include "commands/table.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace quorvel;

class StderrSink : public log::Sink {
public:
    void write(const log::Record& r) override {
        std::fprintf(stderr, "[%s][%s] %s\n", std::string(log::level_name(r.level)).c_str(), r.target.c_str(),
                     r.message.c_str());
        std::fflush(stderr);
    }
};

// Events as "[event] NAME PAYLOAD".
class PrintingHost : public MemoryHost {
protected:
    Status emit_event(const std::string& event, const Json& payload) override {
        std::fprintf(stderr, "[event] %s %s\n", event.c_str(), dump_compact(payload).c_str());
        std::fflush(stderr);
        return MemoryHost::emit_event(event, payload);
    }
};

bool write_proc(const char* file, const std::string& text) {
    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Needs a single thread: it runs before the runtime starts any.
bool private_tmpfs(const char* dir, const char* bytes) {
    if (::unshare(CLONE_NEWNS) != 0) {
        // Without the right to mount: a user namespace of its own, mapping the user to itself.
        const auto uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        if (!write_proc("/proc/self/setgroups", "deny") || !write_proc("/proc/self/uid_map", uid + " " + uid + " 1") ||
            !write_proc("/proc/self/gid_map", gid + " " + gid + " 1")) {
            return false;
        }
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const std::string options = std::string("size=") + bytes;
    return ::mount("tmpfs", dir, "tmpfs", 0, options.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--tmpfs") {
        if (!private_tmpfs(argv[2], argv[3])) {
            std::perror("command_runner: private tmpfs");
            return 77;
        }
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: command_runner [--tmpfs DIR BYTES]\n");
        return 2;
    }
    log::add_sink(std::make_shared<StderrSink>());
    auto host = std::make_shared<PrintingHost>();
    std::string command;
    while (std::getline(std::cin, command)) {
        commands::CallContext ctx;
        ctx.app = host;
        const auto answer = rt::block_on(commands::call_command(command, Json::object(), ctx));
        std::cout << (answer.ok ? answer.body : "rejected: " + answer.body) << std::endl;
    }
    return 0;
}
