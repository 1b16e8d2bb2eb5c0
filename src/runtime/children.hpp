#pragma once
// Every child the program started and has not reaped yet, so that its end takes them along. A
// child is known by a pidfd of its own here, and it is forgotten before it is reaped: nothing
// that is signalled from here can be a process that was given a reaped child's id.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace quorvel::rt {

// What the program's end does with a child.
enum class AtEnd {
    // A run that the program waits on and that has no time limit of its own (uv, the tool probes,
    // the capture tool): ended as soon as the program begins to end, and none starts after that.
    Interrupt,
    // A run with a short time limit of its own (adb): it may still start while the program ends,
    // since the mirroring stop needs it; ended with the program if it still runs.
    Limited,
    // A long-lived child that its owner stops during the shutdown (the search service, adb running
    // the mirroring server): none starts once the program begins to end; ended with the program if
    // it still runs.
    Owned,
    // Handed over to the user (the log viewer): never ended by the program, and not kept here.
    Outlive,
};

struct KnownChild {
    pid_t pid = -1;
    std::string program;  // the file name of what runs
};

namespace children {

// The start of a child. No lock is held while it starts: a start that stalls in the kernel holds
// nothing that the program's end needs.
class Starting {
public:
    explicit Starting(AtEnd at_end);
    Starting(const Starting&) = delete;
    Starting& operator=(const Starting&) = delete;
    // False once the program has begun to end and the child may not start.
    bool allowed() const { return allowed_; }
    // Keeps the started child: `pidfd` is duplicated, the caller keeps its own; -1 when there is
    // none (then it is signalled by id, which stays sound since it is forgotten before its reaping).
    // False when the program began to end while it started and it may no longer run: it has been
    // ended (with its group when it leads one), is not kept, and is the caller's to reap.
    bool add(pid_t pid, int pidfd, bool leads_group, std::string program);

private:
    AtEnd at_end_;
    bool allowed_;
};

// Forgets the child before it is reaped: call it once it has exited, right before waitpid.
void forget(pid_t pid);

}  // namespace children

// The program begins to end: the children marked Interrupt are ended at once (with their process
// group when they lead one), and neither they nor Owned ones start from now on. Returns those it
// ended. Never undone: the process is on its way out.
std::vector<KnownChild> begin_ending();

// Whether the program has begun to end (begin_ending or end_children was called): a child that
// failed to start or was ended from then on may have been refused or cut short by the end.
bool ending();

// Ends every child still known (Interrupt, Limited and Owned), each with its process group when it
// leads one, and starts no more. Returns those it signalled. The run's record (keep_records) goes:
// nothing is left behind.
std::vector<KnownChild> end_children();

// From now on the run writes down its children in a file of its own in `folder`, locked for as
// long as the run lives, so that when it goes without its end (killed outright, a crash) a later
// run can end what its children left running (end_left_behind). The children themselves end with
// the program whichever way it goes (platform::SpawnRequest::ends_with_program); what they started
// in their groups does not. The error text when the record cannot be made; the run goes on
// without one. Once per run.
Status keep_records(const std::filesystem::path& folder);

// What runs that are gone left running, as their records in `folder` tell: every process still in
// the group of one of their children, in the session it had. Ends those and removes the records;
// a live run's record (its lock is held) is never touched, nor one from before the machine's boot.
std::vector<KnownChild> end_left_behind(const std::filesystem::path& folder);

}  // namespace quorvel::rt
