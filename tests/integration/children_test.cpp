// The program's end and its children: real processes, each group with a grandchild, in a copy of
// the test program of their own (the end cannot be undone, so the test program itself never
// begins it).
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/child.hpp"
#include "runtime/children.hpp"
#include "platform/platform.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

using test::check_or_exit;
using test::eventually;
using test::exit_failed;
using test::process_alive;

namespace fs = std::filesystem;

rt::ChildSpec sleeper(rt::AtEnd at_end) {
    rt::ChildSpec spec;
    spec.program = "sleep";
    spec.args = {"60"};
    spec.out = spec.err = rt::Stdio::Null;
    spec.at_end = at_end;
    return spec;
}

// A shell leading a group of its own, with a sleep of its own whose id it writes to `pid_file`.
rt::ChildSpec group_with_grandchild(rt::AtEnd at_end, const fs::path& pid_file) {
    rt::ChildSpec spec = sleeper(at_end);
    spec.program = "sh";
    spec.args = {"-c", "sleep 60 & echo $! > '" + pid_file.string() + "'; wait"};
    return spec;
}

struct Started {
    std::unique_ptr<rt::Child> child;
    pid_t grandchild = -1;
};

Started start(const rt::ChildSpec& spec, const fs::path& pid_file = {}) {
    auto child = rt::Child::start(spec, rt::executor());
    if (!child) exit_failed(spec.program + " did not start: " + child.error());
    Started s{std::move(*child)};
    if (!pid_file.empty()) {
        check_or_exit(eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }, 10s),
                      "the grandchild's id");
        std::ifstream in(pid_file);
        in >> s.grandchild;
    }
    return s;
}

bool ended(Started& s) {
    return eventually([&] { return s.child->try_wait().has_value(); }, 10s) &&
           (s.grandchild < 0 || eventually([&] { return !process_alive(s.grandchild); }, 10s));
}

std::vector<pid_t> pids(const std::vector<rt::KnownChild>& known) {
    std::vector<pid_t> out;
    for (const auto& k : known) out.push_back(k.pid);
    std::sort(out.begin(), out.end());
    return out;
}

std::string refusal(rt::AtEnd at_end) {
    auto refused = rt::Child::start(sleeper(at_end), rt::executor());
    if (refused) {
        (void)(*refused)->kill();
        return "started";
    }
    return refused.error();
}

// The whole life of the program's children, from its start to past its end.
[[noreturn]] void program_end() {
    const fs::path folder = fs::temp_directory_path() / ("quorvel-children-" + std::to_string(::getpid()));
    fs::create_directories(folder);

    Started tool = start(group_with_grandchild(rt::AtEnd::Interrupt, folder / "tool"), folder / "tool");
    Started probe = start(sleeper(rt::AtEnd::Interrupt));
    Started limited = start(sleeper(rt::AtEnd::Limited));
    Started owned = start(group_with_grandchild(rt::AtEnd::Owned, folder / "owned"), folder / "owned");
    Started viewer = start(sleeper(rt::AtEnd::Outlive));
    // One that ended and was reaped before the end: it is never signalled, whoever has its id now.
    Started gone = start(sleeper(rt::AtEnd::Interrupt));
    (void)gone.child->kill();
    check_or_exit(ended(gone), "the reaped child ended");

    const auto interrupted = rt::begin_ending();
    check_or_exit(pids(interrupted) == pids({{tool.child->pid(), "sh"}, {probe.child->pid(), "sleep"}}),
                  "begin_ending names the two tool runs, and only them");
    check_or_exit(ended(tool), "a tool run goes with its group as the end begins");
    check_or_exit(ended(probe), "a tool run without a group goes as the end begins");
    check_or_exit(process_alive(limited.child->pid()) && process_alive(owned.child->pid()) &&
                      process_alive(owned.grandchild) && process_alive(viewer.child->pid()),
                  "a limited run, an owned child and a viewer stay for their owners");

    check_or_exit(refusal(rt::AtEnd::Interrupt) == "Operation canceled (os error 125)",
                  "no tool run starts once the end began");
    check_or_exit(refusal(rt::AtEnd::Owned) == "Operation canceled (os error 125)",
                  "no owned child starts once the end began");
    Started late_limited = start(sleeper(rt::AtEnd::Limited));
    Started late_viewer = start(sleeper(rt::AtEnd::Outlive));

    const auto rest = rt::end_children();
    check_or_exit(
        pids(rest) == pids({{limited.child->pid(), ""}, {owned.child->pid(), ""}, {late_limited.child->pid(), ""}}),
        "end_children names every child still running but the viewers");
    check_or_exit(ended(limited) && ended(owned) && ended(late_limited),
                  "every child but the viewers ends with the program");
    check_or_exit(process_alive(viewer.child->pid()) && process_alive(late_viewer.child->pid()),
                  "a viewer outlives the program");
    check_or_exit(refusal(rt::AtEnd::Limited) == "Operation canceled (os error 125)",
                  "nothing but a viewer starts after the end");

    (void)viewer.child->kill();
    (void)late_viewer.child->kill();
    fs::remove_all(folder);
    test::exit_passed("the end held");
}

}  // namespace

TEST(ChildrenAtTheEnd, ToolRunsGoFirstOwnedChildrenLastViewersNeverAndNoneStartsLate) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(program_end(), ::testing::ExitedWithCode(0), "the end held");
}

// ---------------------------------------------------------------------------------------------
// A run that goes without its end: its children go with it, what they started goes at the next
// start, and a live run's children are never touched.

namespace {

// One run of the program in a process of its own: it keeps its record in `folder`, starts a
// group with a grandchild and a plain tool run, both from a thread that has ended by the time it
// reports their ids (leader, grandchild, tool) into `report`, then waits to be killed.
[[noreturn]] void a_run(const fs::path& folder, const fs::path& report) {
    auto kept = rt::keep_records(folder);
    check_or_exit(kept.has_value(), "the record is kept");
    const fs::path grandchild = report.string() + ".grandchild";
    Started group, tool;
    std::thread([&] {
        group = start(group_with_grandchild(rt::AtEnd::Owned, grandchild), grandchild);
        tool = start(sleeper(rt::AtEnd::Interrupt));
    }).join();
    std::ofstream(report.string() + ".part") << group.child->pid() << ' ' << group.grandchild << ' '
                                              << tool.child->pid() << '\n';
    fs::rename(report.string() + ".part", report);
    for (;;) ::pause();
}

struct RunIds {
    pid_t process = -1;
    pid_t leader = -1, grandchild = -1, tool = -1;
};

RunIds start_run(const fs::path& folder, const fs::path& report) {
    RunIds ids;
    ids.process = ::fork();
    if (ids.process == 0) a_run(folder, report);
    EXPECT_TRUE(eventually([&] { return fs::exists(report); }, 20s)) << "the run reported its children";
    std::ifstream(report) >> ids.leader >> ids.grandchild >> ids.tool;
    return ids;
}

void kill_run(const RunIds& run) {
    ::kill(run.process, SIGKILL);
    int st = 0;
    ::waitpid(run.process, &st, 0);
}

std::vector<pid_t> sorted(std::vector<pid_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

TEST(ChildrenLeftBehind, AKilledRunsChildrenGoWithItWhatTheyStartedGoesAtTheNextStartALiveRunsStay) {
    const fs::path folder = fs::temp_directory_path() / ("quorvel-left-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const RunIds live = start_run(folder, folder / "live");
    const RunIds dead = start_run(folder, folder / "dead");
    ASSERT_GT(dead.tool, 0);
    // The thread that started them has ended: they run on all the same.
    EXPECT_TRUE(process_alive(dead.leader) && process_alive(dead.tool) && process_alive(dead.grandchild));

    kill_run(dead);
    EXPECT_TRUE(eventually([&] { return !process_alive(dead.leader) && !process_alive(dead.tool); }, 10s))
        << "the run's own children end with it";
    EXPECT_TRUE(process_alive(dead.grandchild)) << "what a child started is not reached by that";

    const auto ended = rt::end_left_behind(folder);
    std::vector<pid_t> ended_pids;
    for (const auto& e : ended) ended_pids.push_back(e.pid);
    EXPECT_EQ(sorted(ended_pids), std::vector<pid_t>{dead.grandchild});
    EXPECT_TRUE(eventually([&] { return !process_alive(dead.grandchild); }, 10s))
        << "the next start ends what was left";
    EXPECT_TRUE(process_alive(live.leader) && process_alive(live.grandchild) && process_alive(live.tool))
        << "a live run's children are never touched";
    EXPECT_TRUE(rt::end_left_behind(folder).empty()) << "a record is acted on once";

    kill_run(live);
    EXPECT_TRUE(eventually([&] { return !process_alive(live.leader) && !process_alive(live.tool); }, 10s));
    (void)rt::end_left_behind(folder);
    EXPECT_TRUE(eventually([&] { return !process_alive(live.grandchild); }, 10s));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().starts_with("children-")) left.push_back(e.path().filename());
    EXPECT_TRUE(left.empty()) << "records of gone runs are removed";
    fs::remove_all(folder);
}

TEST(ChildrenLeftBehind, AnIdGivenAgainIsNeverTakenForALeftChild) {
    // A record naming a group whose leader's id now belongs to a process with another start: a
    // process of the test's own that leads a group, with a start it never had. Never the test's
    // own group: its leader may be gone, and then nothing would tell the group from a left one.
    const pid_t other = ::fork();
    if (other == 0) {
        ::setpgid(0, 0);
        for (;;) ::pause();
    }
    ASSERT_TRUE(eventually([&] { return ::getpgid(other) == other; }, 10s));
    const auto stamp = platform::process_stamp(other);
    ASSERT_TRUE(stamp.has_value());
    const fs::path folder = fs::temp_directory_path() / ("quorvel-reused-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "children-gone") << "boot " << platform::boot_id() << "\nsession " << ::getsid(0)
                                            << "\nchild " << other << ' ' << stamp->start - 1 << " quorvel\n";
    std::ofstream(folder / "children-before-boot") << "boot another-boot\nsession " << ::getsid(0) << "\nchild "
                                                   << other << ' ' << stamp->start << " quorvel\n";
    EXPECT_TRUE(rt::end_left_behind(folder).empty());
    EXPECT_TRUE(process_alive(other)) << "a process whose id was given again is not touched";
    EXPECT_FALSE(fs::exists(folder / "children-gone"));
    EXPECT_FALSE(fs::exists(folder / "children-before-boot"));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    fs::remove_all(folder);
}

// ---------------------------------------------------------------------------------------------
// A kernel that can open a pidfd but not wait on one (Linux 5.3): exits are still seen.

namespace {

// From here on waitid(P_PIDFD, ...) fails with EINVAL in every thread of the process.
void refuse_waiting_on_pidfds() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_waitid, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, P_PIDFD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    check_or_exit(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0, "no new privileges");
    check_or_exit(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) == 0, "the filter");
    siginfo_t info{};
    check_or_exit(::waitid(P_PIDFD, 0, &info, WEXITED | WNOHANG) != 0 && errno == EINVAL,
                  "waitid on a pidfd is refused");
}

[[noreturn]] void without_pidfd_waits() {
    ::alarm(30);  // a wait that never sees the exit ends the test here
    refuse_waiting_on_pidfds();
    auto child = rt::Child::start(sleeper(rt::AtEnd::Interrupt), rt::executor());
    check_or_exit(child.has_value(), "the child starts");
    auto running_now = (*child)->peek_exit();
    check_or_exit(running_now && !*running_now, "a running child is seen running, not failed");

    auto quick = rt::Child::start(sleeper(rt::AtEnd::Limited), rt::executor());
    check_or_exit(quick.has_value(), "the second child starts");
    check_or_exit((*quick)->kill().has_value(), "it is killed");
    const rt::ExitStatus status = rt::block_on((*quick)->wait());
    check_or_exit(status.signal == SIGKILL, "its exit is awaited and reaped");

    const auto ended = rt::begin_ending();
    check_or_exit(ended.size() == 1 && ended[0].pid == (*child)->pid(), "the end signals the running child");
    check_or_exit(eventually([&] { return (*child)->try_wait().has_value(); }, 10s), "and sees it go");
    test::exit_passed("exits seen");
}

}  // namespace

TEST(ChildrenAtTheEnd, ExitsAreSeenWhereTheKernelCannotWaitOnAPidfd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(without_pidfd_waits(), ::testing::ExitedWithCode(0), "exits seen");
}
