#pragma once
// Child processes, always started with an argument vector and never through a shell.
// A bare program name is sought with the platform's search rule (the child's PATH when it is
// given one, the program's own folder, the program's own PATH; never the working folder, and
// never the program's own executable).
#include <sys/types.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"
#include "runtime/children.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quorvel::rt {

enum class Stdio { Null, Pipe, Inherit };

struct ChildSpec {
    std::string program;                     // bare name or path
    std::vector<std::string> args;           // without the program itself
    // Environment changes on top of the program's own environment; nullopt removes a variable.
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::filesystem::path> cwd;
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Pipe;
    Stdio err = Stdio::Pipe;
    bool no_window = false;  // no console window: nothing to do on this platform
    // Descriptors of ours that the child gets beside its standard streams, as 3, 4, ... in this
    // order; it gets no others. They must stay open until the child has started.
    std::vector<int> pass_fds;
    // What the program's end does with it (see AtEnd). Once the program has begun to end, a child
    // that may no longer start fails to start with "Operation canceled". Every child the program
    // may end (all but AtEnd::Outlive) leads a process group of its own, ended as a whole, and
    // ends with the program however the program goes.
    AtEnd at_end = AtEnd::Interrupt;

    // Adds `fd` to pass_fds and gives the number the child will know it by.
    int pass_fd(int fd) {
        pass_fds.push_back(fd);
        return 2 + static_cast<int>(pass_fds.size());
    }
};

struct ExitStatus {
    int code = -1;          // exit code, -1 when ended by a signal
    int signal = 0;         // the signal that ended it, 0 when it exited
    bool success() const { return signal == 0 && code == 0; }
};

// How records show an exit status: "exit status: 3", or "signal: 9 (SIGKILL)".
std::string exit_status_text(const ExitStatus& status);

struct Output {
    ExitStatus status;
    std::string out;
    std::string err;
    bool timed_out = false;  // killed at the time limit of run_async; out and err are then incomplete
};

// The path a spec's program resolves to, or the start error text.
Result<std::filesystem::path> resolve_program(const ChildSpec& spec);

// Starts the child, waits for it on the calling thread and collects both pipes.
// Fails with the start error text (e.g. "No such file or directory (os error 2)").
Result<Output> run_blocking(const ChildSpec& spec);

// A started child whose pipes and exit are awaited on the runtime.
class Child {
public:
    // Starts the child; pipes are bound to `ex`.
    static Result<std::unique_ptr<Child>> start(const ChildSpec& spec, Executor ex);
    ~Child();

    pid_t pid() const { return pid_; }

    // Pipe ends: null when that stream is not piped, or after take_*.
    std::unique_ptr<asio::posix::stream_descriptor> take_stdin();
    std::unique_ptr<asio::posix::stream_descriptor> take_stdout();
    std::unique_ptr<asio::posix::stream_descriptor> take_stderr();

    // Waits for the exit and reaps the child.
    awaitable<ExitStatus> wait();
    // Reaps without blocking: the status when it has exited.
    std::optional<ExitStatus> try_wait();
    // The status when it has exited, without reaping it: until it is reaped (wait, try_wait or
    // the destructor) the ended child keeps its id, and the id of the group it leads, from
    // being given to another process. The error text when the system cannot say.
    Result<std::optional<ExitStatus>> peek_exit() const;
    // SIGKILL to the child itself. Fails when it has already been reaped.
    Status kill();
    // SIGKILL to the process group the child leads: whatever it started goes with it. Signals
    // nothing once the child has been reaped. A child that had already exited fails with
    // "No such process", as a process that is gone does, after its group's remaining
    // processes were ended.
    Status kill_tree();
    bool reaped() const { return status_.has_value(); }

private:
    Child() = default;
    pid_t pid_ = -1;
    platform::UniqueFd pidfd_;
    std::optional<ExitStatus> status_;
    Executor ex_;
    std::unique_ptr<asio::posix::stream_descriptor> in_, out_, err_;
};

// Reads one chunk (up to `max` bytes) from a pipe; an empty result means end of stream.
awaitable<std::string> read_chunk(asio::posix::stream_descriptor& pipe, std::size_t max = 1024);

// Reads the whole stream to its end.
awaitable<std::string> read_all(asio::posix::stream_descriptor& pipe);

// Runs a child to completion asynchronously and collects both pipes. With a limit, a child
// that has not ended and closed its pipes by then is killed (its whole process group when it
// leads one) and reaped, and the output says it timed out.
awaitable<Result<Output>> run_async(ChildSpec spec,
                                    std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

}  // namespace quorvel::rt
