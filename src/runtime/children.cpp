#include "runtime/children.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "platform/unique_fd.hpp"

namespace quorvel::rt {

namespace fs = std::filesystem;

namespace {

enum class Stage { Running, Ending, Ended };

struct Entry {
    pid_t pid;
    platform::UniqueFd pidfd;
    bool leads_group;
    AtEnd at_end;
    std::string program;
    unsigned long long start;  // as the process table shows it; 0 when it could not be read
};

// The run's record of its children: a file only this run holds locked, rewritten whenever a
// child comes or goes. Lines: "boot ID", "session SID", then "child PID START PROGRAM" for each
// child that leads a group (every one the program may end does).
struct Record {
    fs::path path;
    platform::UniqueFd file;  // holds the lock; never inherited by a child
    std::string boot;         // read once: it never changes while the run lives
};

struct Registry {
    // Never held across a child's start, nor across anything that can wait: only across the
    // register's own changes, every signal sent from here, and the record's small writes. A child
    // is never signalled between its forgetting and its reaping.
    std::mutex mutex;
    Stage stage = Stage::Running;
    std::vector<Entry> entries;
    std::optional<Record> record;
    pid_t session = ::getsid(0);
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

// Whether the child has exited (and waits to be reaped), without reaping it. Asked by id where
// the kernel refuses to wait on a pidfd (before Linux 5.4), which is sound while it is unreaped.
bool has_exited(const Entry& e) {
    siginfo_t info{};
    int rc = -1;
    if (e.pidfd.valid()) rc = ::waitid(P_PIDFD, static_cast<id_t>(e.pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc != 0) rc = ::waitid(P_PID, static_cast<id_t>(e.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    return rc == 0 && info.si_pid != 0;
}

// Ends one child: its whole group when it leads one, even when it has exited itself (what it
// started may still run). Ok when a signal went out.
Status end_one(int pidfd, pid_t pid, bool leads_group) {
    return leads_group ? platform::kill_process_tree(pidfd, pid) : platform::kill_process(pidfd, pid);
}

std::string record_text(const Registry& r) {
    std::string out = fmt::format("boot {}\nsession {}\n", r.record->boot, r.session);
    for (const Entry& e : r.entries) {
        if (e.start == 0 || !e.leads_group) continue;
        out += fmt::format("child {} {} {}\n", e.pid, e.start, e.program);
    }
    return out;
}

void write_record(Registry& r) {
    if (!r.record) return;
    const std::string text = record_text(r);
    // Written over in place, then cut: a run killed in between leaves old lines after the new
    // ones, which the reader checks against the process table like any other.
    if (::pwrite(r.record->file.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
        (void)::ftruncate(r.record->file.get(), static_cast<off_t>(text.size()));
}

// Ends the entries that `which` picks, with the registry locked; they stay known until reaped.
template <class Pick>
std::vector<KnownChild> end_locked(Registry& r, Pick which) {
    std::vector<KnownChild> ended;
    for (const Entry& e : r.entries) {
        if (!which(e)) continue;
        const bool running = !has_exited(e);
        const Status sent = e.leads_group || running ? end_one(e.pidfd.get(), e.pid, e.leads_group) : Status{};
        if (sent && running) ended.push_back({e.pid, e.program});
    }
    return ended;
}

constexpr std::string_view kRecordPrefix = "children-";

struct RecordedChild {
    pid_t pid = -1;
    unsigned long long start = 0;
    std::string program;
};

struct RecordContent {
    std::string boot;
    pid_t session = -1;
    std::vector<RecordedChild> children;
};

template <class T>
bool parse_number(std::string_view text, T& out) {
    return !text.empty() && std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc{};
}

// Lines it cannot read are passed over: a record may end in the remains of a longer one.
RecordContent parse_record(const std::string& text) {
    RecordContent c;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, a, b;
        words >> kind;
        if (kind == "boot") {
            words >> c.boot;
        } else if (kind == "session") {
            words >> a;
            (void)parse_number(a, c.session);
        } else if (kind == "child") {
            RecordedChild child;
            words >> a >> b;
            std::getline(words >> std::ws, child.program);
            if (parse_number(a, child.pid) && parse_number(b, child.start)) c.children.push_back(std::move(child));
        }
    }
    return c;
}

}  // namespace

namespace children {

Starting::Starting(AtEnd at_end) : at_end_(at_end) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    allowed_ = may_start(r.stage, at_end);
}

bool Starting::add(pid_t pid, int pidfd, bool leads_group, std::string program) {
    if (at_end_ == AtEnd::Outlive) return true;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (!may_start(r.stage, at_end_)) {
        // Its start was under way when the end came: it goes as soon as it exists.
        (void)end_one(pidfd, pid, leads_group);
        return false;
    }
    platform::UniqueFd own(pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0) : -1);
    const auto stamp = platform::process_stamp(pid);
    r.entries.push_back({pid, std::move(own), leads_group, at_end_, std::move(program), stamp ? stamp->start : 0});
    write_record(r);
    return true;
}

void forget(pid_t pid) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto erased = std::erase_if(r.entries, [pid](const Entry& e) { return e.pid == pid; });
    if (erased) write_record(r);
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
    auto ended = end_locked(r, [](const Entry&) { return true; });
    if (r.record) {
        std::error_code ec;
        fs::remove(r.record->path, ec);
        r.record.reset();
    }
    return ended;
}

Status keep_records(const fs::path& folder) {
    // Made under a name no reader looks at, locked, then given its name: no other run ever sees
    // it unlocked and takes it for a record left behind.
    std::random_device rd;
    const std::string id = fmt::format("{}-{:08x}", ::getpid(), rd());
    const fs::path staged = folder / fmt::format(".{}{}.new", kRecordPrefix, id);
    const fs::path path = folder / fmt::format("{}{}", kRecordPrefix, id);
    platform::UniqueFd file(::open(staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return fail(platform::os_error_text(errno));
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0 || ::rename(staged.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(staged.c_str());
        return fail(platform::os_error_text(err));
    }
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.record || r.stage == Stage::Ended) {
        ::unlink(path.c_str());
        return r.record ? Status{} : fail(platform::os_error_text(ECANCELED));
    }
    r.record = Record{path, std::move(file), platform::boot_id()};
    write_record(r);
    return {};
}

std::vector<KnownChild> end_left_behind(const fs::path& folder) {
    std::vector<KnownChild> ended;
    std::string own;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        if (r.record) own = r.record->path.filename().string();
    }
    const std::string boot = platform::boot_id();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kRecordPrefix) || name == own) continue;
        platform::UniqueFd file(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) continue;
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its run is alive
        const RecordContent content = parse_record(platform::read_to_end(file.get()).value_or(std::string()));
        // Session 0 is what a run sees when its session's leader lies outside its process
        // namespace (a container's): still a session its children share, so still a match.
        if (!content.boot.empty() && content.boot == boot && content.session >= 0) {
            for (const RecordedChild& child : content.children)
                for (pid_t pid : platform::end_group_left_behind(child.pid, content.session, child.start))
                    ended.push_back({pid, child.program});
        }
        ::unlink(it->path().c_str());
    }
    return ended;
}

}  // namespace quorvel::rt
