// The program's end and its children: real processes, each group with a grandchild, in a copy of
// the test program of their own (the end cannot be undone, so the test program itself never
// begins it).
#include <gtest/gtest.h>
#include <unistd.h>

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
#include "runtime/runtime.hpp"

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.empty()) return false;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

[[noreturn]] void failed(const std::string& what) {
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

void check(bool ok, const std::string& what) {
    if (!ok) failed(what);
}

template <class F>
bool within(std::chrono::seconds limit, F cond) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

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
    spec.new_process_group = true;
    return spec;
}

struct Started {
    std::unique_ptr<rt::Child> child;
    pid_t grandchild = -1;
};

Started start(const rt::ChildSpec& spec, const fs::path& pid_file = {}) {
    auto child = rt::Child::start(spec, rt::executor());
    if (!child) failed(spec.program + " did not start: " + child.error());
    Started s{std::move(*child)};
    if (!pid_file.empty()) {
        check(within(10s, [&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }), "the grandchild's id");
        std::ifstream in(pid_file);
        in >> s.grandchild;
    }
    return s;
}

bool ended(Started& s) {
    return within(10s, [&] { return s.child->try_wait().has_value(); }) &&
           (s.grandchild < 0 || within(10s, [&] { return !running(s.grandchild); }));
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
    check(ended(gone), "the reaped child ended");

    const auto interrupted = rt::begin_ending();
    check(pids(interrupted) == pids({{tool.child->pid(), "sh"}, {probe.child->pid(), "sleep"}}),
          "begin_ending names the two tool runs, and only them");
    check(ended(tool), "a tool run goes with its group as the end begins");
    check(ended(probe), "a tool run without a group goes as the end begins");
    check(running(limited.child->pid()) && running(owned.child->pid()) && running(owned.grandchild) &&
              running(viewer.child->pid()),
          "a limited run, an owned child and a viewer stay for their owners");

    check(refusal(rt::AtEnd::Interrupt) == "Operation canceled (os error 125)", "no tool run starts once the end began");
    check(refusal(rt::AtEnd::Owned) == "Operation canceled (os error 125)", "no owned child starts once the end began");
    Started late_limited = start(sleeper(rt::AtEnd::Limited));
    Started late_viewer = start(sleeper(rt::AtEnd::Outlive));

    const auto rest = rt::end_children();
    check(pids(rest) == pids({{limited.child->pid(), ""}, {owned.child->pid(), ""}, {late_limited.child->pid(), ""}}),
          "end_children names every child still running but the viewers");
    check(ended(limited) && ended(owned) && ended(late_limited), "every child but the viewers ends with the program");
    check(running(viewer.child->pid()) && running(late_viewer.child->pid()), "a viewer outlives the program");
    check(refusal(rt::AtEnd::Limited) == "Operation canceled (os error 125)", "nothing but a viewer starts after the end");

    (void)viewer.child->kill();
    (void)late_viewer.child->kill();
    fs::remove_all(folder);
    std::fprintf(stderr, "the end held\n");
    std::fflush(stderr);
    std::_Exit(0);
}

}  // namespace

TEST(ChildrenAtTheEnd, ToolRunsGoFirstOwnedChildrenLastViewersNeverAndNoneStartsLate) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(program_end(), ::testing::ExitedWithCode(0), "the end held");
}
