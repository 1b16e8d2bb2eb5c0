// Files with no name on any file system, for what must never reach a disk (the passwords handed
// to a child): a memfd lives in memory and goes with the last descriptor that refers to it, so
// no crash or kill of any process can leave it behind. Linux only.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace quorvel::platform {

Result<UniqueFd> memory_file(const std::string& name, std::span<const std::uint8_t> bytes) {
    UniqueFd fd(::memfd_create(name.c_str(), MFD_CLOEXEC));
    if (!fd.valid()) return fail(os_error_text(errno));
    // The mode is what a reopen through /proc checks; others cannot reach /proc/<pid>/fd anyway.
    if (::fchmod(fd.get(), 0600) != 0) return fail(os_error_text(errno));
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(os_error_text(n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
    }
    return fd;
}

// Each open of this path is a new reading from the start, whatever the child's other readers did.
std::string inherited_file_path(int child_fd) { return fmt::format("/proc/self/fd/{}", child_fd); }

}  // namespace quorvel::platform
