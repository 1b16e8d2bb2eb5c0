#include "runtime/children.hpp"

#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <mutex>

#include "platform/platform.hpp"
#include "platform/unique_fd.hpp"

namespace quorvel::rt {

namespace {

enum class Stage { Running, Ending, Ended };

struct Entry {
    pid_t pid;
    platform::UniqueFd pidfd;
    bool leads_group;
    AtEnd at_end;
    std::string program;
};

struct Registry {
    // Held across a child's start and its entry, across every signal sent from here, and across
    // forgetting one: a child is never signalled between its forgetting and its reaping.
    std::mutex mutex;
    Stage stage = Stage::Running;
    std::vector<Entry> entries;
};

Registry& registry() {
    // Never destroyed: children may be reaped by detached threads while the process exits.
    static auto* r = new Registry;
    return *r;
}

bool may_start(Stage stage, AtEnd at_end) {
    switch (stage) {
    case Stage::Running: return true;
    case Stage::Ending: return at_end == AtEnd::Limited || at_end == AtEnd::Outlive;
    case Stage::Ended: return at_end == AtEnd::Outlive;
    }
    return false;
}

// Whether the child has exited (and waits to be reaped), without reaping it.
bool has_exited(const Entry& e) {
    siginfo_t info{};
    const int rc = e.pidfd.valid() ? ::waitid(P_PIDFD, static_cast<id_t>(e.pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT)
                                   : ::waitid(P_PID, static_cast<id_t>(e.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    return rc != 0 || info.si_pid != 0;
}

// Ends the entries that `which` picks, with the registry locked; they stay known until reaped.
// A group goes as a whole even when its leader has exited: what it started may still run.
template <class Pick>
std::vector<KnownChild> end_locked(Registry& r, Pick which) {
    std::vector<KnownChild> ended;
    for (const Entry& e : r.entries) {
        if (!which(e)) continue;
        const bool running = !has_exited(e);
        const Status sent = e.leads_group ? platform::kill_process_tree(e.pidfd.get(), e.pid)
                                          : (running ? platform::kill_process(e.pidfd.get(), e.pid) : Status{});
        if (sent && running) ended.push_back({e.pid, e.program});
    }
    return ended;
}

}  // namespace

namespace children {

Starting::Starting(AtEnd at_end) : at_end_(at_end) {
    Registry& r = registry();
    r.mutex.lock();
    allowed_ = may_start(r.stage, at_end);
}

Starting::~Starting() { registry().mutex.unlock(); }

void Starting::add(pid_t pid, int pidfd, bool leads_group, std::string program) {
    if (at_end_ == AtEnd::Outlive) return;
    platform::UniqueFd own(pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0) : -1);
    registry().entries.push_back({pid, std::move(own), leads_group, at_end_, std::move(program)});
}

void forget(pid_t pid) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.entries, [pid](const Entry& e) { return e.pid == pid; });
}

}  // namespace children

std::vector<KnownChild> begin_ending() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.stage == Stage::Running) r.stage = Stage::Ending;
    return end_locked(r, [](const Entry& e) { return e.at_end == AtEnd::Interrupt; });
}

bool ending() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.stage != Stage::Running;
}

std::vector<KnownChild> end_children() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.stage = Stage::Ended;
    return end_locked(r, [](const Entry&) { return true; });
}

}  // namespace quorvel::rt
