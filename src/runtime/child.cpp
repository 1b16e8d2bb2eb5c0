#include "runtime/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/platform.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace quorvel::rt {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

ExitStatus decode_status(int st) {
    ExitStatus s;
    if (WIFEXITED(st)) {
        s.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        s.signal = WTERMSIG(st);
    }
    return s;
}

// The same, from what waitid reports.
ExitStatus exit_status_of(const siginfo_t& info) {
    ExitStatus s;
    if (info.si_code == CLD_EXITED) {
        s.code = info.si_status;
    } else {
        s.signal = info.si_status;  // killed or dumped
    }
    return s;
}

struct Pipe { UniqueFd read, write; };

Result<Pipe> make_pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(platform::os_error_text(errno));
    return Pipe{UniqueFd(p[0]), UniqueFd(p[1])};
}

// The environment of the child: ours with the ChildSpec's changes applied.
std::vector<std::string> child_environment(const ChildSpec& spec) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        std::string name(kv.substr(0, eq));
        if (spec.env.count(name)) continue;
        out.emplace_back(kv);
    }
    for (auto& [k, v] : spec.env)
        if (v) out.push_back(k + "=" + *v);
    return out;
}

std::optional<std::string> child_path_var(const ChildSpec& spec) {
    auto it = spec.env.find("PATH");
    if (it == spec.env.end()) return std::nullopt;
    return it->second;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#else
    return -1;
#endif
}

// Reaps a child that has exited, forgetting it first so that the program's end never signals
// its id once it may belong to another process.
ExitStatus reap(pid_t pid) {
    children::forget(pid);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    return decode_status(st);
}

// Blocks until the child has exited, without reaping it.
void wait_exited(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
}

struct Spawned {
    pid_t pid;
    UniqueFd pidfd;  // invalid where the system has none
    UniqueFd in, out, err;
};

// A descriptor at `lowest` or above for `fd` (the same one when it already is): the child's
// set-up puts each in place without overwriting another still to be placed.
Result<UniqueFd> at_or_above(UniqueFd fd, int lowest) {
    if (fd.get() >= lowest) return fd;
    UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, lowest));
    if (!moved.valid()) return fail(platform::os_error_text(errno));
    return moved;
}

// Every child the program may end leads a process group of its own, so that what it starts goes
// with it, and ends with the program however the program goes.
bool program_may_end(const ChildSpec& spec) { return spec.at_end != AtEnd::Outlive; }

Result<Spawned> spawn_child(const ChildSpec& spec) {
    auto program = resolve_program(spec);
    if (!program) return fail(program.error());

    // The ends the child gets (as 0, 1, 2) and the ones we keep.
    UniqueFd child_end[3];
    UniqueFd our_end[3];
    const Stdio modes[3] = {spec.in, spec.out, spec.err};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::Pipe) {
            auto p = make_pipe();
            if (!p) return fail(p.error());
            child_end[i] = std::move(i == 0 ? p->read : p->write);
            our_end[i] = std::move(i == 0 ? p->write : p->read);
        } else if (modes[i] == Stdio::Null) {
            child_end[i] = UniqueFd(::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
            if (!child_end[i].valid()) return fail(platform::os_error_text(errno));
        }
        if (child_end[i].valid()) {
            auto moved = at_or_above(std::move(child_end[i]), 3);
            if (!moved) return fail(moved.error());
            child_end[i] = std::move(*moved);
        }
    }

    // Each descriptor to pass is first copied above the numbers the passed ones take.
    const int first_unpassed = 3 + static_cast<int>(spec.pass_fds.size());
    std::vector<UniqueFd> passed_copies;
    std::vector<int> passed;
    for (int fd : spec.pass_fds) {
        passed_copies.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, first_unpassed));
        if (!passed_copies.back().valid()) return fail(platform::os_error_text(errno));
        passed.push_back(passed_copies.back().get());
    }

    std::vector<std::string> argv_s;
    argv_s.push_back(program->string());
    for (auto& a : spec.args) argv_s.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_s = child_environment(spec);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string cwd = spec.cwd ? spec.cwd->string() : std::string();

    platform::SpawnRequest request;
    request.path = program->c_str();
    request.argv = argv.data();
    request.envp = envp.data();
    for (int i = 0; i < 3; ++i) request.stdio[i] = child_end[i].valid() ? child_end[i].get() : -1;
    request.passed = passed;
    request.cwd = spec.cwd ? cwd.c_str() : nullptr;
    request.own_group = program_may_end(spec);
    request.ends_with_program = program_may_end(spec);
    request.caller_lasts = on_lasting_thread();

    children::Starting starting(spec.at_end);
    if (!starting.allowed()) return fail(platform::os_error_text(ECANCELED));
    pid_t pid = -1;
    if (int rc = platform::spawn_process(request, pid); rc != 0) return fail(platform::os_error_text(rc));
    UniqueFd pidfd(open_pidfd(pid));
    if (!starting.add(pid, pidfd.get(), request.own_group, program->filename().string())) {
        // The program began to end while it started: it has been ended, and nobody else knows it.
        wait_exited(pid);
        (void)reap(pid);
        return fail(platform::os_error_text(ECANCELED));
    }

    Spawned s{pid, std::move(pidfd), std::move(our_end[0]), std::move(our_end[1]), std::move(our_end[2])};
    return s;
}

}  // namespace

std::string exit_status_text(const ExitStatus& status) {
    if (status.signal != 0) {
        const char* name = sigabbrev_np(status.signal);
        return name ? fmt::format("signal: {} (SIG{})", status.signal, name) : fmt::format("signal: {}", status.signal);
    }
    return fmt::format("exit status: {}", status.code);
}

Result<fs::path> resolve_program(const ChildSpec& spec) {
    auto found = platform::find_program(spec.program, child_path_var(spec));
    if (!found) return fail(platform::os_error_text(ENOENT));
    return *found;
}

Result<Output> run_blocking(const ChildSpec& spec) {
    auto s = spawn_child(spec);
    if (!s) return fail(s.error());
    Output out;
    // Drain both pipes together so that a child filling one of them cannot stall.
    std::vector<pollfd> fds;
    if (s->out.valid()) fds.push_back({s->out.get(), POLLIN, 0});
    if (s->err.valid()) fds.push_back({s->err.get(), POLLIN, 0});
    s->in.reset();
    char buf[8192];
    while (!fds.empty()) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size();) {
            if (fds[i].revents) {
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (fds[i].fd == s->out.get() ? out.out : out.err).append(buf, static_cast<std::size_t>(n));
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    fds.erase(fds.begin() + static_cast<long>(i));
                    continue;
                }
            }
            ++i;
        }
    }
    wait_exited(s->pid);
    out.status = reap(s->pid);
    return out;
}

Result<std::unique_ptr<Child>> Child::start(const ChildSpec& spec, Executor ex) {
    auto s = spawn_child(spec);
    if (!s) return fail(s.error());
    std::unique_ptr<Child> c(new Child());
    c->pid_ = s->pid;
    c->ex_ = ex;
    c->pidfd_ = std::move(s->pidfd);
    auto wrap = [&](UniqueFd& fd) -> std::unique_ptr<asio::posix::stream_descriptor> {
        if (!fd.valid()) return nullptr;
        return std::make_unique<asio::posix::stream_descriptor>(ex, fd.release());
    };
    c->in_ = wrap(s->in);
    c->out_ = wrap(s->out);
    c->err_ = wrap(s->err);
    return c;
}

Child::~Child() {
    // A child that was never reaped is reaped now when it has exited, else in the background
    // once it does, so that no zombie stays.
    if (!status_ && pid_ > 0 && !try_wait()) {
        pid_t pid = pid_;
        std::thread([pid] {
            wait_exited(pid);
            reap(pid);
        }).detach();
    }
}

std::unique_ptr<asio::posix::stream_descriptor> Child::take_stdin() { return std::move(in_); }
std::unique_ptr<asio::posix::stream_descriptor> Child::take_stdout() { return std::move(out_); }
std::unique_ptr<asio::posix::stream_descriptor> Child::take_stderr() { return std::move(err_); }

std::optional<ExitStatus> Child::try_wait() {
    if (status_) return status_;
    if (auto ended = peek_exit(); ended && *ended) status_ = reap(pid_);
    return status_;
}

awaitable<ExitStatus> Child::wait() {
    if (status_) co_return *status_;
    if (pidfd_.valid()) {
        // The pidfd becomes readable when the process exits.
        int dupfd = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0);
        asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, dupfd);
        while (!try_wait()) co_await sd.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
        co_return *status_;
    }
    // No pidfd: poll with a short timer.
    while (!try_wait()) co_await sleep_for(std::chrono::milliseconds(20));
    co_return *status_;
}

Result<std::optional<ExitStatus>> Child::peek_exit() const {
    if (status_) return status_;
    siginfo_t info{};
    int rc = -1;
    if (pidfd_.valid()) rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG | WNOWAIT);
    // Where the kernel cannot wait on a pidfd (before Linux 5.4), by id: sound while unreaped.
    if (rc != 0 && (!pidfd_.valid() || errno == EINVAL))
        rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc != 0) return fail(platform::os_error_text(errno));
    if (info.si_pid == 0) return std::optional<ExitStatus>();  // still running
    return std::optional<ExitStatus>(exit_status_of(info));
}

// Both signal the unreaped child only: by then its id (and its group's) is still its own.
Status Child::kill() {
    if (status_) return fail(platform::os_error_text(ESRCH));
    return platform::kill_process(pidfd_.get(), pid_);
}

Status Child::kill_tree() {
    if (status_) return fail(platform::os_error_text(ESRCH));
    auto ended = peek_exit();
    auto killed = platform::kill_process_tree(pidfd_.get(), pid_);
    if (ended && *ended) return fail(platform::os_error_text(ESRCH));
    return killed;
}

awaitable<std::string> read_chunk(asio::posix::stream_descriptor& pipe, std::size_t max) {
    std::string buf(max, '\0');
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::string{};
    buf.resize(n);
    co_return buf;
}

awaitable<std::string> read_all(asio::posix::stream_descriptor& pipe) {
    std::string out;
    for (;;) {
        auto chunk = co_await read_chunk(pipe, 8192);
        if (chunk.empty()) break;
        out += chunk;
    }
    co_return out;
}

awaitable<Result<Output>> run_async(ChildSpec spec, std::optional<std::chrono::steady_clock::duration> limit) {
    auto ex = co_await asio::this_coro::executor;
    auto c = Child::start(spec, ex);
    if (!c) co_return fail(c.error());
    auto& child = **c;
    auto in = child.take_stdin();
    in.reset();
    auto out = child.take_stdout();
    auto err = child.take_stderr();
    Output o;
    using namespace asio::experimental::awaitable_operators;
    auto read_out = [&]() -> awaitable<void> { if (out) o.out = co_await read_all(*out); };
    auto read_err = [&]() -> awaitable<void> { if (err) o.err = co_await read_all(*err); };
    auto to_end = [&]() -> awaitable<void> {
        co_await (read_out() && read_err());
        o.status = co_await child.wait();
    };
    if (!limit) {
        co_await to_end();
        co_return o;
    }

    asio::steady_timer timer(ex, *limit);
    auto finished = to_end();
    auto expired = timer.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(finished) || std::move(expired));
    // A child reaped by now has ended and been read to the end, whichever came first.
    if (first.index() == 1 && !child.reaped()) {
        // Its pipes may be held by a descendant, so the group goes as a whole when it has one.
        (void)(program_may_end(spec) ? child.kill_tree() : child.kill());
        o.status = co_await child.wait();
        o.timed_out = true;
    }
    co_return o;
}

}  // namespace quorvel::rt
