#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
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

std::optional<std::uint64_t> free_space(const fs::path& p) {
    fs::path at = p;
    std::error_code ec;
    while (!fs::exists(at, ec) && at.has_relative_path()) at = at.parent_path();
    if (at.empty()) at = ".";
    struct statvfs st{};
    if (::statvfs(at.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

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

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when `p` names the file open at `fd`, not through a link.
bool names_open_file(const fs::path& p, int fd) {
    struct stat named {}, open {};
    return ::lstat(p.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && same_file(named, open);
}

}  // namespace

bool FileLock::names(const fs::path& p) const { return held() && names_open_file(p, handle_.get()); }

Result<bool> remove_unless_locked(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        return fail(os_error_text(errno));
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT || errno == ELOOP) return false;  // gone or replaced meanwhile
        return fail(os_error_text(errno));
    }
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return false;
        return fail(os_error_text(errno));
    }
    // Whoever puts a file there puts it locked: the name still leading to the file just locked
    // means it is nobody's. Only a file put over the name between this look and the unlink
    // could be lost, which needs one of the same name within microseconds.
    if (!names_open_file(file, fd.get())) return false;
    if (::unlink(file.c_str()) != 0) {
        if (errno == ENOENT) return false;
        return fail(os_error_text(errno));
    }
    return true;
}

}  // namespace quorvel::platform
