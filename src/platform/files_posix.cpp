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

}  // namespace quorvel::platform
