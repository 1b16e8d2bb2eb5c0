#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/platform.hpp"

namespace quorvel::platform {

Result<bool> exchange_folders(const fs::path& a, const fs::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
    // File systems without the swap (some network and FUSE ones) refuse it as unsupported.
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return false;
    return fail(os_error_text(errno));
}

namespace {

// Opens `p` without following a link and runs `sync` on it: the error text of either.
Status sync_opened(const fs::path& p, int (*sync)(int)) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(os_error_text(errno));
    const int r = sync(fd);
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

// One syncfs of the file system instead of an fsync of each file and folder: on ext4 each of
// those waits for a journal commit of its own, about eleven times the whole install for an
// archive of 4,000 small files, against under one and a half times for the syncfs.
Status sync_tree(const fs::path& root) { return sync_opened(root, ::syncfs); }

Status sync_folder(const fs::path& folder) { return sync_opened(folder, ::fsync); }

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
