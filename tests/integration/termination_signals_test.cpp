// The termination signals as the platform hands them over: real signals to a forked copy of the
// test program that watches them as the program does (the test program itself keeps its own).
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.hpp"

using namespace quorvel;

namespace {

// In the child, started with SIGHUP ignored (as under nohup): what reached the callback, one
// signal after another; then ends as `last` would.
[[noreturn]] void watch_then_end(int report, int last) {
    ::signal(SIGHUP, SIG_IGN);
    const pthread_t main_thread = ::pthread_self();
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> seen;
    auto watched = platform::watch_termination_signals([&](int signal) {
        std::lock_guard lock(m);
        seen.push_back(platform::signal_name(signal) + (::pthread_equal(::pthread_self(), main_thread) ? " on main" : ""));
        cv.notify_all();
    });
    std::string out = watched ? "" : "not watched: " + watched.error() + "\n";
    for (const int signal : {SIGTERM, SIGINT}) {
        std::unique_lock lock(m);
        const auto before = seen.size();
        ::kill(::getpid(), signal);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() > before; });
    }
    {
        std::lock_guard lock(m);
        for (const auto& s : seen) out += s + "\n";
    }
    struct sigaction hangup {};
    ::sigaction(SIGHUP, nullptr, &hangup);
    out += hangup.sa_handler == SIG_IGN ? "SIGHUP still ignored\n" : "SIGHUP taken over\n";
    if (platform::watch_termination_signals([](int) {})) out += "watched twice\n";
    (void)!::write(report, out.data(), out.size());
    ::close(report);
    platform::end_by_signal(last);
}

}  // namespace

TEST(TerminationSignals, EachOneReachesTheCallbackAndTheProcessEndsOnlyWhenAsked) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        watch_then_end(fds[1], SIGINT);
    }
    ::close(fds[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    EXPECT_EQ(report, "SIGTERM\nSIGINT\nSIGHUP still ignored\n") << "each in turn, on the watch's own thread, none fatal";
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT) << "ended as the signal ends a process nobody handles it in";
}
