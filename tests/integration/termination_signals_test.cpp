// The termination signals as the platform hands them over: real signals to a forked copy of the
// test program that watches them as the program does (the test program itself keeps its own).
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/platform.hpp"

using namespace quorvel;

namespace {

// What reached the watch's callback, one line a call, in order.
class Seen {
public:
    void add(std::string line) {
        std::lock_guard lock(m_);
        lines_.push_back(std::move(line));
        cv_.notify_all();
    }
    // Sends `signal` to this process and waits (10 s at most) for the callback it makes.
    void send_and_wait(int signal) {
        std::unique_lock lock(m_);
        const auto before = lines_.size();
        ::kill(::getpid(), signal);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return lines_.size() > before; });
    }
    std::string text() {
        std::lock_guard lock(m_);
        std::string out;
        for (const auto& line : lines_) out += line + "\n";
        return out;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

void report_and_close(int report, const std::string& out) {
    (void)!::write(report, out.data(), out.size());
    ::close(report);
}

// In the child, started with SIGHUP ignored (as under nohup): what reached the callback, one
// signal after another; then ends as `last` would.
[[noreturn]] void watch_then_end(int report, int last) {
    ::signal(SIGHUP, SIG_IGN);
    const pthread_t main_thread = ::pthread_self();
    Seen seen;
    auto watched = platform::watch_termination_signals([&](int signal) {
        seen.add(platform::signal_name(signal) + (::pthread_equal(::pthread_self(), main_thread) ? " on main" : ""));
    });
    std::string out = watched ? "" : "not watched: " + watched.error() + "\n";
    for (const int signal : {SIGTERM, SIGINT}) seen.send_and_wait(signal);
    out += seen.text();
    struct sigaction hangup {};
    ::sigaction(SIGHUP, nullptr, &hangup);
    out += hangup.sa_handler == SIG_IGN ? "SIGHUP still ignored\n" : "SIGHUP taken over\n";
    if (platform::watch_termination_signals([](int) {})) out += "watched twice\n";
    report_and_close(report, out);
    platform::end_by_signal(last);
}

// In the child: the watch, then a process forked from it without exec, as GLib forks one for
// dbus-launch, which SIGTERM reaches; then SIGTERM and SIGINT to the watching process itself.
[[noreturn]] void watch_then_fork(int report) {
    Seen seen;
    auto watched = platform::watch_termination_signals([&](int signal) { seen.add(platform::signal_name(signal)); });
    std::string out = watched ? "" : "not watched: " + watched.error() + "\n";
    const pid_t forked = ::fork();
    if (forked == 0) {
        ::sleep(10);  // bounded: a handler that swallows the signal must not hang the test
        ::_exit(0);
    }
    ::kill(forked, SIGTERM);
    int status = 0;
    ::waitpid(forked, &status, 0);
    out += WIFSIGNALED(status) ? "forked ended by " + platform::signal_name(WTERMSIG(status)) + "\n"
                               : fmt::format("forked exited with {}\n", WEXITSTATUS(status));
    // The pipe is read in order: what the forked process may have put in it is seen before these.
    for (const int signal : {SIGTERM, SIGINT}) seen.send_and_wait(signal);
    report_and_close(report, out + seen.text());
    ::_exit(0);
}

// Runs `body` in a forked copy of the test program: what it reported, and how it ended.
std::pair<std::string, int> in_child(const std::function<void(int report)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return {"pipe failed", -1};
    const pid_t pid = ::fork();
    if (pid < 0) return {"fork failed", -1};
    if (pid == 0) {
        ::close(fds[0]);
        body(fds[1]);
        ::_exit(1);
    }
    ::close(fds[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {report, status};
}

}  // namespace

TEST(TerminationSignals, EachOneReachesTheCallbackAndTheProcessEndsOnlyWhenAsked) {
    const auto [report, status] = in_child([](int report) { watch_then_end(report, SIGINT); });

    EXPECT_EQ(report, "SIGTERM\nSIGINT\nSIGHUP still ignored\n") << "each in turn, on the watch's own thread, none fatal";
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT) << "ended as the signal ends a process nobody handles it in";
}

TEST(TerminationSignals, AProcessForkedWithoutExecEndsByTheSignalAndTheProgramIsNotAsked) {
    const auto [report, status] = in_child(watch_then_fork);

    EXPECT_EQ(report, "forked ended by SIGTERM\nSIGTERM\nSIGINT\n")
        << "the forked process ends as without the watch; only the signals of the watching process reach the callback";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status;
}
