#include <sys/stat.h>

#include "platform/platform.hpp"

namespace quorvel::platform {

void apply_archive_mode(const fs::path& file, std::uint32_t mode) {
    const std::uint32_t type = mode & S_IFMT;
    if (type != 0 && type != S_IFREG) return;
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return;
    // Only execute bits are taken over, and only where the created file is readable, so the
    // archive cannot widen who may write or read what the user's umask allowed.
    const mode_t readable = st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
    const mode_t exec = static_cast<mode_t>(mode) & (readable >> 2);
    if ((st.st_mode & exec) == exec) return;
    ::chmod(file.c_str(), (st.st_mode & 07777) | exec);
}

}  // namespace quorvel::platform
