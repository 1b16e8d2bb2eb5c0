#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace quorvel::platform {

Result<bool> exchange_folders(const fs::path& a, const fs::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
    // File systems without the swap (some network and FUSE ones) refuse it as unsupported.
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return false;
    return fail(os_error_text(errno));
}

namespace {

Status sync_path(const fs::path& p, int flags) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | flags);
    if (fd < 0) return fail(os_error_text(errno));
    const int r = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (r != 0) return fail(os_error_text(err));
    return {};
}

}  // namespace

std::optional<std::uint64_t> free_space(const fs::path& p) {
    fs::path at = p;
    std::error_code ec;
    while (!fs::exists(at, ec) && at.has_relative_path()) at = at.parent_path();
    if (at.empty()) at = ".";
    struct statvfs st{};
    if (::statvfs(at.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// As package managers do: writeback of every file is started first, so that the disk works on
// all of them at once, and only then is each one waited for; folders last, deepest first.
Status sync_tree(const fs::path& root) {
    std::vector<fs::path> files, folders{root};
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::file_status kind = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_directory(kind)) {
            folders.push_back(it->path());
        } else if (fs::is_regular_file(kind)) {
            files.push_back(it->path());
        }
    }
    if (ec) return fail(os_error_text(ec.value()));
    for (const fs::path& f : files) {
        const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;  // the wait below reports it
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        ::close(fd);
    }
    for (const fs::path& f : files)
        if (auto s = sync_path(f, 0); !s) return s;
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
        if (auto s = sync_path(*it, O_DIRECTORY); !s) return s;
    return {};
}

Status sync_folder(const fs::path& folder) { return sync_path(folder, O_DIRECTORY); }

Result<std::optional<FileLock>> lock_file(const fs::path& file, bool wait) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(os_error_text(errno));
    FileLock lock(fd);
    for (;;) {
        if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return std::optional<FileLock>(std::move(lock));
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::optional<FileLock>();
        return fail(os_error_text(errno));
    }
}

}  // namespace quorvel::platform
