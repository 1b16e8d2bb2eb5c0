#include "util/temp_folder.hpp"

#include <mutex>
#include <set>

#include "log/log.hpp"
#include "platform/platform.hpp"

namespace quorvel::temp_folder {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "quorvel_lib::util::temp_folder";

// The files of the TempFiles alive. Two calls of the same second share a name: a multiset.
std::mutex live_mutex;
std::multiset<fs::path> live_files;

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
    if (!folder_) return;
    std::lock_guard lock(live_mutex);
    live_files.insert(path_);
}

TempFile::~TempFile() {
    remove();
    if (!folder_) return;
    std::lock_guard lock(live_mutex);
    if (auto it = live_files.find(path_); it != live_files.end()) live_files.erase(it);
}

bool TempFile::remove() const {
    std::error_code ec;
    return folder_ && fs::remove(path_, ec);
}

std::optional<std::string> TempFile::unusable() const {
    if (folder_) return std::nullopt;
    return folder_.error();
}

void remove_leftovers() {
    {
        std::lock_guard lock(live_mutex);
        std::error_code ec;
        for (const auto& file : live_files) fs::remove(file, ec);
    }
    platform::remove_fresh_private_folder();
}

}  // namespace quorvel::temp_folder
