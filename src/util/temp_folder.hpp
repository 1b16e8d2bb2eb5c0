#pragma once
// The program's private temporary folder as the commands use it: the platform's folder, with a
// record of the fresh folder that stands in when the usual one is taken, the files that calls
// keep there for a while, and what is left of both when the program ends, or when a run of the
// program was killed before it could clear up.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "util/result.hpp"

namespace quorvel::temp_folder {

// The folder only the current user can enter (platform::private_temp_folder); the first call
// that has to make a fresh one in place of the usual one records which, and why, at warn.
Result<std::filesystem::path> private_folder();

// A file that a call keeps in the private folder: named there (where the folder should be when
// it cannot serve), and removed whichever way the call ends, a failure or an abort included, or
// by remove_leftovers when the program ends while the call is still under way. What the call
// puts there stays locked while the TempFile holds it, so that no other run takes it for one
// that a killed run left (remove_abandoned).
class TempFile {
public:
    explicit TempFile(std::string_view name);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Puts a copy of `source` at the path that only the user can read (platform::put_private_copy),
    // replacing what has the name. The error text otherwise, the folder's when it cannot serve.
    Status put_copy(const std::filesystem::path& source);
    // Removes the file: the copy this call put, when the name still leads to it (a call of the
    // same second may have put its own over it since); without one, what has the name unless a
    // live run holds it. Nothing is removed from a folder that failed its checks: it is not ours.
    // True when a file was removed.
    bool remove();

private:
    friend void remove_leftovers();
    friend void remove_leftovers_at_end();
    bool remove_now();  // with the registry's lock held

    Result<std::filesystem::path> folder_;
    std::filesystem::path path_;
    platform::FileLock held_;
};

// Removes what the run still keeps in the private folder: the files of the TempFiles alive and
// the fresh folder that stood in for the usual one, once the work that used them has stopped.
// Calls made afterwards keep their copies as before.
void remove_leftovers();

// The same at the program's end, which need not wait for the work to stop (a second termination
// signal ends the program at once, and so does the end's deadline): callable on any thread while
// calls are under way. A copy being put is waited for, for a moment at most, and removed with the
// rest; no copy is kept from then on. Nothing here waits for a child process or for anything
// that starts one.
void remove_leftovers_at_end();

// Removes the files that runs of the program which are gone left in the usual private folder,
// or in a fresh one that stood in for it, while calls of theirs were under way (a run killed
// outright cannot clear up): those whose names `ours` accepts, also while still being put there,
// that no live run holds. A fresh folder whose run is gone goes as a whole, with a record
// (platform::clear_abandoned_fresh_folders). Never makes a folder. The paths of the files removed.
std::vector<std::filesystem::path> remove_abandoned(const std::function<bool(std::string_view name)>& ours);

// From now on the run keeps the record of its children in the private folder (rt::keep_records),
// so that a later run can end what they leave running if this one is killed.
void keep_child_records();

// Ends what runs of the program that are gone left running, as their records in the usual private
// folder and in the fresh folders of this user beside it tell (rt::end_left_behind), with a
// record of each at `target`.
void end_left_behind(const char* target);

}  // namespace quorvel::temp_folder
