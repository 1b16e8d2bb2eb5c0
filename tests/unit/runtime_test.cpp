/*
 * Exercises the asynchronous runtime: the queueing mutex, spawned tasks and child processes. The
 * child tests run real programs, mostly small shell scripts, and check their output, exit status,
 * descriptors and the processes they leave behind. Where another thread or process has to reach a
 * state first, a test polls with eventually or wait_blocked_reading before it goes on, since a
 * fixed pause would make the outcome depend on machine load. Task errors are read from the shared
 * log capture, which is cleared first.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <span>
#include <sstream>

#include "platform/platform.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/child.hpp"
#include "runtime/task.hpp"
#include "log/log.hpp"
#include "test_support.hpp"

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

using test::eventually;

// How /proc shows a descriptor of the pipe that `fd` is an end of.
std::string pipe_name(int fd) {
    // Both ends of a pipe share one inode, so the name worked out from the parent's end equals
    // what /proc shows for the child's end.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "?";
    return fmt::format("pipe:[{}]", st.st_ino);
}

}  // namespace

TEST(AsyncMutex, ServesWaitersInArrivalOrderAndSurvivesAnAbortedWaiter) {
    rt::AsyncMutex m;
    std::mutex om;
    std::vector<int> order;
    // Holding the lock from the start forces the five workers below to queue instead of running
    // straight through.
    auto first = rt::block_on([&]() -> rt::awaitable<rt::AsyncMutex::Guard> { co_return co_await m.lock(); }());
    std::vector<rt::TaskHandle> tasks;
    for (int i = 0; i < 5; ++i) {
        // The index is captured by value because the loop variable changes while the worker still
        // waits. The inner std::mutex guards the vector itself, so the check does not lean on the
        // lock under test.
        tasks.push_back(rt::spawn("test: worker", [&, i]() -> rt::awaitable<void> {
            auto g = co_await m.lock();
            std::lock_guard l(om);
            order.push_back(i);
        }));
        // The next worker starts once this one is in the queue. Without that wait the arrival
        // order would be up to the scheduler and the expected order meaningless.
        ASSERT_TRUE(eventually([&] { return m.queued() == static_cast<std::size_t>(i + 1); }));
    }
    // Aborts a waiter in the middle of the queue, with others before and after it. It has to leave
    // the queue while the lock is still held, which the drop from 5 to 4 shows.
    tasks[2].abort();
    ASSERT_TRUE(eventually([&] { return m.queued() == 4; }));
    ASSERT_TRUE(eventually([&] { return tasks[2].is_finished(); }));
    first.release();
    for (auto& t : tasks) ASSERT_TRUE(eventually([&] { return t.is_finished(); }));
    // Number 2 is missing because its task ended while waiting, and the ones behind it still got
    // their turn.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
    // Success here proves that the last guard gave the lock back and that no ownership was left
    // with the aborted waiter.
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

TEST(AsyncMutex, TryLockRespectsTheQueue) {
    rt::AsyncMutex m;
    EXPECT_TRUE(m.try_lock());
    // A second attempt by the same thread fails as well: the lock is not recursive, and try_lock
    // reports that instead of blocking.
    EXPECT_FALSE(m.try_lock());
    m.unlock();
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

TEST(Task, AbortEndsASleepingTaskAndJoinReturns) {
    std::atomic<bool> reached_end{false};
    // The flag is captured by reference, so the join below must finish before this test returns.
    auto t = rt::spawn("test: sleeper", [&]() -> rt::awaitable<void> {
        co_await rt::sleep_for(60s);
        reached_end = true;
    });
    // Gives the task time to reach its sleep, so that the abort hits a suspended task rather than
    // one that has not begun.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(t.is_finished());
    t.abort();
    // join returns normally after an abort. If the abort did not cut the sleep short, this would
    // hang for the full 60 seconds.
    rt::block_on([&]() -> rt::awaitable<void> { co_await t.join(); }());
    EXPECT_TRUE(t.is_finished());
    EXPECT_FALSE(reached_end);
}

TEST(Task, AnExceptionThatEndsATaskIsLoggedWithItsNameAndAnAbortIsNot) {
    test::log_capture()->clear();
    auto thrower = rt::spawn("manifest refresh", []() -> rt::awaitable<void> {
        co_await rt::sleep_for(1ms);
        throw std::runtime_error("disk on fire");
    });
    // An int is not a std::exception and has no what(), so the log line can name the task but not
    // the cause.
    auto odd = rt::spawn("odd thrower", []() -> rt::awaitable<void> {
        co_await rt::sleep_for(1ms);
        throw 42;
    });
    auto sleeper = rt::spawn("sleeper", []() -> rt::awaitable<void> { co_await rt::sleep_for(60s); });
    sleeper.abort();
    // Joins all three before reading the log, so that each has ended and the absence of a line for
    // the aborted one means something.
    rt::block_on([&]() -> rt::awaitable<void> {
        co_await thrower.join();
        co_await odd.join();
        co_await sleeper.join();
    }());

    std::vector<std::string> lines;
    for (const auto& r : test::log_capture()->records()) {
        // Other parts of the runtime may log at the same time; the target keeps their records out
        // of the comparison.
        if (r.target != "quorvel_lib::runtime::task") continue;
        EXPECT_EQ(r.level, log::Level::Error) << r.message;
        lines.push_back(r.message);
    }
    // The two throwers sleep equally long and may end in either order.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"task manifest refresh ended with an exception: disk on fire",
                                               "task odd thrower ended with an exception of unknown type"}));
}

TEST(Child, BlockingRunCollectsBothPipesAndTheExitCode) {
    struct Case { std::string script; int code; std::string out, err; };
    // The last case writes 200000 bytes to each pipe, more than a default Linux pipe holds
    // (65536). A reader that drained stdout to its end before touching stderr would hang: the
    // shell would block on the full stderr pipe while still holding stdout open.
    for (auto& c : std::vector<Case>{
             {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
             {"printf '%s' \"$QV_CHILD_VAR\"", 0, "set-by-spec", ""},
             {"head -c 200000 /dev/zero | tr '\\0' a; head -c 200000 /dev/zero | tr '\\0' b >&2", 0,
              std::string(200000, 'a'), std::string(200000, 'b')},
         }) {
        rt::ChildSpec spec{.program = "sh", .args = {"-c", c.script}};
        spec.env["QV_CHILD_VAR"] = "set-by-spec";
        auto r = rt::run_blocking(spec);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->status.code, c.code);
        EXPECT_EQ(r->out, c.out);
        EXPECT_EQ(r->err, c.err);
    }
}

TEST(Child, ExitStatusText) {
    // What a real child's end decodes to, then how records show it.
    struct Case { std::string script; std::string text; };
    // In the last two cases $$ is the shell's own id, so the shell is ended by a signal and has no
    // exit code to show. 255 is the highest code an exit can carry.
    for (const auto& c : std::vector<Case>{
             {"exit 0", "exit status: 0"},
             {"exit 3", "exit status: 3"},
             {"exit 255", "exit status: 255"},
             {"kill -9 $$", "signal: 9 (SIGKILL)"},
             {"kill -TERM $$", "signal: 15 (SIGTERM)"},
         }) {
        auto r = rt::run_blocking({.program = "sh", .args = {"-c", c.script}});
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(rt::exit_status_text(r->status), c.text) << c.script;
    }
    // A signal without a short name still shows its number.
    EXPECT_EQ(rt::exit_status_text({.code = -1, .signal = SIGRTMIN + 1}), fmt::format("signal: {}", SIGRTMIN + 1));
}

TEST(Child, MissingProgramAndWorkingFolderRules) {
    // A program that cannot be started is an error of the call itself, with the system's text, and
    // not a result with a failing exit code.
    auto r = rt::run_blocking({.program = "quorvel-no-such-program"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");

    // A program in the working folder is not found by its bare name.
    test::TempDir dir;
    test::write_script(dir / "qv-local-tool", "#!/bin/sh\necho local\n");
    // Makes the tool's folder the current one, so the failure below cannot be put down to the file
    // being somewhere else.
    test::ScopedCwd cwd(dir.path());
    EXPECT_FALSE(rt::run_blocking({.program = "qv-local-tool"}).has_value());
    // ...but it is when the child's PATH names its folder.
    rt::ChildSpec spec{.program = "qv-local-tool"};
    // The search follows the PATH given in the spec, not the one of this process, which does not
    // contain the folder.
    spec.env["PATH"] = dir.path().string() + ":/usr/bin:/bin";
    auto ok = rt::run_blocking(spec);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->out, "local\n");
}

TEST(Child, AsyncReadKillAndReap) {
    rt::block_on([]() -> rt::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // exec replaces the shell with sleep, so the kill hits the process that holds stdout. A
        // separate sleep would survive it and keep the pipe open, and the last read would not see
        // the end of the stream.
        auto c = rt::Child::start({.program = "sh", .args = {"-c", "echo ready; exec sleep 60"}}, ex);
        EXPECT_TRUE(c.has_value());
        // The ASSERT macros leave with a plain return, which a coroutine does not allow, hence the
        // check and co_return.
        if (!c) co_return;
        auto out = (*c)->take_stdout();
        auto first = co_await rt::read_chunk(*out);
        EXPECT_EQ(first, "ready\n");
        // An empty answer means still running; the call must not block for the 60 seconds of the
        // sleep.
        EXPECT_FALSE((*c)->try_wait().has_value());
        EXPECT_TRUE((*c)->kill().has_value());
        auto st = co_await (*c)->wait();
        EXPECT_EQ(st.signal, SIGKILL);
        EXPECT_TRUE((*c)->reaped());
        EXPECT_FALSE((*c)->kill().has_value());  // already reaped
        auto rest = co_await rt::read_chunk(*out);
        EXPECT_EQ(rest, "");  // end of stream
    }());
}

TEST(Child, AnExitSeenWithoutReapingKeepsTheIdsAndTheGroupKillEndsWhatIsLeft) {
    // The leader exits and leaves a member of its group running.
    rt::ChildSpec spec{.program = "sh", .args = {"-c", "sleep 60 >/dev/null & echo $!; exit 4"}, .err = rt::Stdio::Null};
    auto c = rt::Child::start(spec, rt::executor());
    ASSERT_TRUE(c) << c.error();
    rt::Child& leader = **c;
    const pid_t member = std::stoi(rt::block_on(rt::read_all(*leader.take_stdout())));

    std::optional<rt::ExitStatus> ended;
    // An empty peek means the leader has not ended yet, which is not an error, so polling goes on
    // until a status arrives.
    ASSERT_TRUE(eventually([&] {
        auto peeked = leader.peek_exit();
        EXPECT_TRUE(peeked) << peeked.error();
        if (peeked) ended = *peeked;
        return ended.has_value();
    }));
    EXPECT_EQ(ended->code, 4);
    // Asked again, it says the same: the first answer did not reap it, and its id is still taken.
    auto again = leader.peek_exit();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->code, 4);
    EXPECT_FALSE(leader.reaped());
    // Signal 0 sends nothing and just tests that the id exists. An exited but unreaped process
    // still counts, which keeps its id from being given to another process.
    EXPECT_EQ(::kill(leader.pid(), 0), 0);

    // The group kill ends the member and reports the leader as gone.
    auto killed = leader.kill_tree();
    // The error does not mean that nothing was done: it tells about the leader, which had already
    // exited, while the rest of its group was still signalled.
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error(), "No such process (os error 3)");
    EXPECT_TRUE(eventually([&] { return !test::process_alive(member); }));

    auto reaped = leader.try_wait();
    ASSERT_TRUE(reaped);
    EXPECT_EQ(reaped->code, 4);
    // Once reaped, the id may belong to an unrelated process, so both kinds of kill have to
    // refuse.
    EXPECT_EQ(leader.kill_tree().error(), "No such process (os error 3)");
    EXPECT_EQ(leader.kill().error(), "No such process (os error 3)");
}

TEST(Child, RunAsyncCollectsOutput) {
    auto r = rt::block_on(rt::run_async({.program = "sh", .args = {"-c", "echo a; echo b >&2; exit 7"}}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status.code, 7);
    EXPECT_EQ(r->out, "a\n");
    EXPECT_EQ(r->err, "b\n");
}

TEST(Child, ATimeLimitEndsTheRunsWholeGroup) {
    // A background sleep holds the run's output pipe open, whether the shell waits for it or
    // leaves it behind, as a daemon started by the program could: the limit ends both.
    struct Case {
        const char* name;
        const char* tail;
    };
    for (auto c : std::vector<Case>{{"waits for it", "; wait"}, {"leaves it behind", ""}}) {
        test::TempDir dir;
        const auto pids = dir / "pids";
        // The script writes two ids to the file, the shell's own ($$) and the sleep's ($!), so the
        // test can follow both after the run is over.
        rt::ChildSpec spec{.program = "sh",
                           .args = {"-c", "sleep 60 & echo $$ $! > '" + pids.string() + "'" + c.tail}};
        const auto t0 = std::chrono::steady_clock::now();
        auto r = rt::block_on(rt::run_async(spec, 1s));
        // 20 seconds leaves a slow machine ample room over the 1 second limit but stays well below
        // the 60 second sleep, so waiting for the pipe to close by itself would fail.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << c.name;
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->timed_out) << c.name;

        std::istringstream started(test::read_file(pids));
        std::vector<pid_t> group{std::istream_iterator<pid_t>(started), {}};
        ASSERT_EQ(group.size(), 2u) << c.name;
        // Polls because a signalled process may take a moment to disappear after the run has
        // returned.
        for (pid_t pid : group) EXPECT_TRUE(eventually([&] { return !test::process_alive(pid); })) << c.name << " " << pid;
    }
}

TEST(Child, ARunThatEndsInTimeKeepsItsOutput) {
    // The limit is far above what the script needs, so this shows that having a limit does not
    // alter the code or the output.
    auto r = rt::block_on(rt::run_async({.program = "sh", .args = {"-c", "echo a; echo b >&2; exit 3"}}, 10s));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->status.code, 3);
    EXPECT_EQ(r->out, "a\n");
    EXPECT_EQ(r->err, "b\n");
}

TEST(Child, GetsItsThreeStandardStreamsAndNothingElse) {
    // Descriptors of ours that a library left inheritable: a socket and both ends of a pipe.
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    int pipe_ends[2];
    ASSERT_GE(sock, 0);
    ASSERT_EQ(::pipe(pipe_ends), 0);

    // cat with an open, silent stdin stays alive and blocked, which gives a steady moment to list
    // its descriptors.
    rt::ChildSpec spec{.program = "cat", .in = rt::Stdio::Pipe, .out = rt::Stdio::Pipe, .err = rt::Stdio::Null};
    auto child = rt::Child::start(spec, rt::executor());
    ASSERT_TRUE(child) << child.error();
    auto input = (*child)->take_stdin();
    // A child blocked reading descriptor 0 is past exec, so the listing shows cat's descriptors
    // and not those of the fork before it. The result is asserted after the cleanup, so that a
    // failure leaves no child behind.
    const bool settled = test::wait_blocked_reading((*child)->pid(), 0);
    auto fds = test::open_descriptors((*child)->pid());
    (void)(*child)->kill();
    (void)rt::block_on((*child)->wait());
    ::close(sock);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);

    ASSERT_TRUE(settled) << "the child never waited for its input";
    std::vector<int> numbers;
    for (auto& [fd, target] : fds) numbers.push_back(fd);
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2}));
    // Matches the child's stdin to the parent's end of the same pipe, which tells it apart from
    // the stray pipe opened above.
    EXPECT_EQ(fds[0], pipe_name(input->native_handle()));
    EXPECT_TRUE(fds[1].starts_with("pipe:")) << fds[1];
    EXPECT_EQ(fds[2], "/dev/null");
}

TEST(Child, PassedDescriptorsArriveInOrderFromThreeUp) {
    const auto bytes = [](std::string_view s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
    auto first = platform::memory_file("first", bytes("1"));
    auto last = platform::memory_file("last", bytes("22"));
    ASSERT_TRUE(first && last);
    // The last one handed over under a number that an earlier one is put at in the child:
    // putting that one in place must not overwrite it first.
    platform::UniqueFd low(::fcntl(last->get(), F_DUPFD_CLOEXEC, 3));
    ASSERT_TRUE(low.valid());
    rt::ChildSpec spec{.program = "cat", .in = rt::Stdio::Pipe, .out = rt::Stdio::Null, .err = rt::Stdio::Null};
    // The list has low - 1 entries, placed from 3 up to low + 1. With low = 7 that is six entries
    // for 3 to 8: a copy of the first file is due at 7, where the last one still sits, and the
    // last one itself is due at 8.
    spec.pass_fds.assign(static_cast<std::size_t>(low.get() - 1), first->get());
    spec.pass_fds.back() = low.get();

    auto child = rt::Child::start(spec, rt::executor());
    ASSERT_TRUE(child) << child.error();
    auto input = (*child)->take_stdin();
    const bool settled = test::wait_blocked_reading((*child)->pid(), 0);
    auto fds = test::open_descriptors((*child)->pid());
    (void)(*child)->kill();
    (void)rt::block_on((*child)->wait());

    ASSERT_TRUE(settled) << "the child never waited for its input";
    std::map<int, std::string> expected{{0, pipe_name(input->native_handle())}, {1, "/dev/null"}, {2, "/dev/null"}};
    // Entry i lands at 3 + i, so the final one is at 2 + size and all the slots before it must
    // show the first file.
    for (int fd = 3; fd < 2 + static_cast<int>(spec.pass_fds.size()); ++fd) expected[fd] = "/memfd:first (deleted)";
    expected[2 + static_cast<int>(spec.pass_fds.size())] = "/memfd:last (deleted)";
    EXPECT_EQ(fds, expected);
}

TEST(Child, AMemoryFileIsTheUsersAloneAndReadsFromTheStartAtEveryOpen) {
    const std::string text = "machine h login u password p\n";
    auto file = platform::memory_file("netrc", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(file) << file.error();
    // With sh -c, the argument after the script becomes $0, here the path of descriptor 3, the
    // number the single passed file gets. Reading it twice shows that each open starts at offset
    // 0, and stat -L follows the link to the file's own mode.
    rt::ChildSpec spec{.program = "sh", .args = {"-c", "cat \"$0\"; cat \"$0\"; stat -L -c %a \"$0\"",
                                                 platform::inherited_file_path(3)}};
    spec.pass_fds = {file->get()};
    auto r = rt::run_blocking(spec);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, text + text + "600\n") << r->err;
}
