#include "util/temp_folder.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "log/log.hpp"
#include "runtime/children.hpp"

namespace quorvel::temp_folder {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "quorvel_lib::util::temp_folder";

// The TempFiles alive, and what each holds. Held for moments only, never across a put or
// anything that waits for a child.
std::mutex live_mutex;
std::set<TempFile*> live_files;
// The puts under way, and their ends; once `closed` (remove_leftovers_at_end), no copy is kept.
int putting = 0;
std::condition_variable put_done;
bool closed = false;
// How long the end waits for the puts under way (a copy of a picture takes milliseconds).
constexpr auto kPutWait = std::chrono::seconds(2);

}  // namespace

Result<fs::path> private_folder() {
    auto folder = platform::private_temp_folder();
    if (!folder) return fail(folder.error());
    if (folder->replaced)
        log::warn(kTarget, "{}; using the fresh private folder {} instead", *folder->replaced, folder->path.string());
    return std::move(folder->path);
}

TempFile::TempFile(std::string_view name)
    : folder_(private_folder()), path_((folder_ ? *folder_ : platform::private_temp_path()) / std::string(name)) {
    std::lock_guard lock(live_mutex);
    live_files.insert(this);
}

TempFile::~TempFile() {
    std::lock_guard lock(live_mutex);
    remove_now();
    live_files.erase(this);
}

Status TempFile::put_copy(const fs::path& source) {
    if (!folder_) return fail(folder_.error());
    {
        std::lock_guard lock(live_mutex);
        if (closed) return fail(platform::os_error_text(ECANCELED));
        ++putting;
    }
    auto copy = platform::put_private_copy(path_, source);
    std::lock_guard lock(live_mutex);
    --putting;
    put_done.notify_all();
    if (!copy) return fail(copy.error());
    held_ = std::move(*copy);  // one put before by this TempFile is no longer its own to remove
    if (closed) {
        // The end came while the copy was put: it stays no longer than the put.
        remove_now();
        return fail(platform::os_error_text(ECANCELED));
    }
    return {};
}

bool TempFile::remove() {
    std::lock_guard lock(live_mutex);
    return remove_now();
}

bool TempFile::remove_now() {
    if (!folder_) return false;
    if (!held_.held()) return platform::remove_unless_locked(path_).value_or(false);
    std::error_code ec;
    const bool removed = held_.names(path_) && fs::remove(path_, ec);
    held_ = {};  // released once the name is gone: no other run sees the file unheld
    return removed;
}

void remove_leftovers() {
    {
        std::lock_guard lock(live_mutex);
        for (TempFile* file : live_files) file->remove_now();
    }
    platform::remove_fresh_private_folder();
}

void remove_leftovers_at_end() {
    {
        std::unique_lock lock(live_mutex);
        closed = true;
        for (TempFile* file : live_files) file->remove_now();
        // A put under way removes its copy itself once it is in place; the process may be gone
        // by then unless it waits. One that stalls longer leaves its file to the next run's
        // clearing (in the usual folder; a fresh folder goes below with all it holds).
        put_done.wait_for(lock, kPutWait, [] { return putting == 0; });
    }
    platform::remove_fresh_private_folder();
}

std::vector<fs::path> remove_abandoned(const std::function<bool(std::string_view name)>& ours) {
    std::vector<fs::path> removed;
    if (const auto folder = platform::existing_private_temp_folder()) {
        std::error_code ec;
        for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!ours(platform::name_being_put(name))) continue;
            if (auto gone = platform::remove_unless_locked(it->path()); gone && *gone) removed.push_back(it->path());
        }
    }
    // A run that found the usual folder taken kept its copies in a fresh one, which is gone too
    // once that run is.
    auto fresh = platform::clear_abandoned_fresh_folders(ours);
    for (const auto& folder : fresh.folders)
        log::info(kTarget, "removed the private folder {} that a run which is gone left", folder.string());
    removed.insert(removed.end(), fresh.files.begin(), fresh.files.end());
    return removed;
}

void keep_child_records() {
    auto folder = private_folder();
    auto kept = folder ? rt::keep_records(*folder) : Status(fail(folder.error()));
    if (!kept) log::warn(kTarget, "no record of the children is kept: a run killed outright may leave some running: {}", kept.error());
}

void end_left_behind(const char* target) {
    // A run whose usual folder was taken kept its record in a fresh folder of its own.
    std::vector<fs::path> folders = platform::fresh_private_folders();
    if (auto usual = platform::existing_private_temp_folder()) folders.insert(folders.begin(), *usual);
    for (const fs::path& folder : folders)
        for (const rt::KnownChild& child : rt::end_left_behind(folder))
            log::info(target, "ended pid {} of the {} group, left running by a run of the program that is gone",
                      child.pid, child.program);
}

}  // namespace quorvel::temp_folder
