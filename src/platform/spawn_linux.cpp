// Starting a process on Linux. posix_spawn cannot give the child a parent-death signal, so the
// child is made here the way glibc makes it (clone with a stack of its own, sharing our memory
// and holding our thread until it has run its program or failed), with that signal set before it
// runs anything. The signal follows the thread that made the child, not the process: children
// that must end with the program are made on threads that live as long as the program does.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/platform.hpp"

namespace quorvel::platform {

namespace {

constexpr std::size_t kChildStack = 64 * 1024;

struct ChildSetup {
    const SpawnRequest* request;
    pid_t parent;
    int first_closed;  // the lowest descriptor the child does not keep
    int error = 0;     // written by the child when it cannot run the program
};

// Signals that a started program must meet at their default even when the program ignores them.
bool always_default(int sig) { return sig == SIGPIPE || sig == SIGINT || sig == SIGTERM || sig == SIGCHLD; }

[[noreturn]] void child_failed(ChildSetup* setup, int error) {
    setup->error = error;
    _exit(127);
}

// Runs in the new process, on its own stack, while our memory is still shared with it: only
// plain system calls, nothing that allocates or takes a lock.
__attribute__((no_sanitize("address", "thread", "undefined"))) int child_main(void* arg) {
    auto* setup = static_cast<ChildSetup*>(arg);
    const SpawnRequest& r = *setup->request;

    // Our handlers would run on this borrowed stack if a signal came before the exec.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction sa {};
        if (sigaction(sig, nullptr, &sa) != 0) continue;  // one the C library keeps for itself
        if (sa.sa_handler == SIG_DFL || (sa.sa_handler == SIG_IGN && !always_default(sig))) continue;
        sa = {};
        sa.sa_handler = SIG_DFL;
        sigaction(sig, &sa, nullptr);
    }

    if (r.own_group && setpgid(0, 0) != 0) child_failed(setup, errno);
    if (r.ends_with_program) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(setup, errno);
        // The program went before the signal was set: nobody would end this child later.
        if (getppid() != setup->parent) _exit(127);
    }

    // Every source is above the numbers it is put at (see spawn_process), so none is
    // overwritten before it is used.
    for (int i = 0; i < 3; ++i)
        if (r.stdio[i] >= 0 && dup2(r.stdio[i], i) < 0) child_failed(setup, errno);
    for (std::size_t i = 0; i < r.passed.size(); ++i)
        if (dup2(r.passed[i], 3 + static_cast<int>(i)) < 0) child_failed(setup, errno);
    if (r.cwd && chdir(r.cwd) != 0) child_failed(setup, errno);

    // Nothing of ours beyond what was named, whether or not it was marked close-on-exec in time.
    if (syscall(SYS_close_range, setup->first_closed, ~0u, 0) != 0) {
        struct rlimit lim {};
        const int top = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                            ? static_cast<int>(lim.rlim_cur)
                            : 65536;
        for (int fd = setup->first_closed; fd < top; ++fd) close(fd);
    }

    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(r.path, r.argv, r.envp);
    child_failed(setup, errno);
}

int spawn_here(const SpawnRequest& r, pid_t& pid) {
    void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return errno;
    ChildSetup setup{&r, ::getpid(), 3 + static_cast<int>(r.passed.size())};

    // No handler of ours may run in the child before it has put the defaults back.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = ::clone(child_main, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
    const int clone_error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::munmap(stack, kChildStack);

    if (pid < 0) return clone_error;
    if (setup.error != 0) {
        // It never ran the program: nobody else knows it, so it is reaped here.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        pid = -1;
        return setup.error;
    }
    return 0;
}

// Threads that make the children that must end with the program. They never end, so that a
// child's parent-death signal comes with the program's end only; one is added whenever all are
// busy (a start that stalls in the kernel holds its thread, never the others).
class Spawners {
public:
    int spawn(const SpawnRequest& r, pid_t& pid) {
        Job job{&r};
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(&job);
            if (waiting_ >= queue_.size()) {
                work_.notify_one();
            } else {
                std::thread([this] { serve(); }).detach();
            }
        }
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return job.finished; });
        pid = job.pid;
        return job.error;
    }

private:
    struct Job {
        const SpawnRequest* request;
        pid_t pid = -1;
        int error = 0;
        bool finished = false;
    };

    void serve() {
        pthread_setname_np(pthread_self(), "quorvel-spawn");
        std::unique_lock lock(mutex_);
        for (;;) {
            ++waiting_;
            work_.wait(lock, [&] { return !queue_.empty(); });
            --waiting_;
            Job* job = queue_.front();
            queue_.pop_front();
            lock.unlock();
            pid_t pid = -1;
            const int error = spawn_here(*job->request, pid);
            lock.lock();
            job->pid = pid;
            job->error = error;
            job->finished = true;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::deque<Job*> queue_;
    std::size_t waiting_ = 0;
};

Spawners& spawners() {
    // Never destroyed: its threads are the parents of running children until the process ends.
    // A process forked from ours has none of them, and maybe a copy of a held lock: it starts
    // afresh.
    static std::atomic<Spawners*> current{nullptr};
    static std::atomic<pid_t> owner{0};
    static std::mutex made;
    const pid_t self = ::getpid();
    if (owner.load() != self) {
        std::lock_guard lock(made);
        if (owner.load() != self) {
            current.store(new Spawners);
            owner.store(self);
        }
    }
    return *current.load();
}

}  // namespace

int spawn_process(const SpawnRequest& request, pid_t& pid) {
    pid = -1;
    for (int fd : request.stdio)
        if (fd >= 0 && fd < 3) return EINVAL;
    for (int fd : request.passed)
        if (fd < 3 + static_cast<int>(request.passed.size())) return EINVAL;
    return request.ends_with_program && !request.caller_lasts ? spawners().spawn(request, pid) : spawn_here(request, pid);
}

}  // namespace quorvel::platform
