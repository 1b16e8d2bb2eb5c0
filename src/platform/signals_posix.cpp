// The requests to end that come as signals (SIGTERM, SIGINT, SIGHUP), turned into calls that may
// do anything. A signal handler may safely do next to nothing: it writes the signal's number into
// a pipe, and a thread of its own reads it there and calls the program back.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace quorvel::platform {

namespace {

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Set once, before the first handler is installed, and never closed.
int signal_pipe_in = -1;
// The process that set up the watch. A child forked without exec (GLib forks one for dbus-launch)
// keeps the handler and the pipe: a signal meant for that child must end it, not the program.
pid_t watcher = 0;

extern "C" void forward_signal(int signal) {
    if (::getpid() != watcher) end_by_signal(signal);
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    // Non-blocking: a flood of signals that fills the pipe loses the surplus, never stalls a thread.
    (void)!::write(signal_pipe_in, &byte, 1);
    errno = saved;
}

}  // namespace

Status watch_termination_signals(std::function<void(int signal)> on_signal) {
    static std::mutex once;
    std::lock_guard lock(once);
    if (signal_pipe_in >= 0) return fail("the termination signals are watched already");

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    if (::fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        return fail(os_error_text(err));
    }
    signal_pipe_in = ends[1];
    watcher = ::getpid();

    std::thread([out = ends[0], on_signal = std::move(on_signal)] {
        pthread_setname_np(pthread_self(), "quorvel-signals");
        for (;;) {
            unsigned char byte = 0;
            const ssize_t n = ::read(out, &byte, 1);
            if (n == 1) {
                on_signal(byte);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return;
            }
        }
    }).detach();

    struct sigaction action {};
    action.sa_handler = forward_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // the program's blocking calls go on as if nothing happened
    for (const int signal : kTerminationSignals) {
        // A signal ignored from the start stays so: whoever started the program asked for that
        // (nohup for SIGHUP, a shell's background job for SIGINT).
        struct sigaction inherited {};
        if (::sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        if (::sigaction(signal, &action, nullptr) != 0) return fail(os_error_text(errno));
    }
    return {};
}

std::string signal_name(int signal) {
    const char* abbreviation = ::sigabbrev_np(signal);
    return abbreviation ? fmt::format("SIG{}", abbreviation) : fmt::format("signal {}", signal);
}

void end_by_signal(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    std::_Exit(128 + signal);  // a signal whose default is not to end the process
}

}  // namespace quorvel::platform
