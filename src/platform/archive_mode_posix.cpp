#include <sys/stat.h>

#include "platform/platform.hpp"

namespace quorvel::platform {

void apply_archive_mode(const fs::path& file, std::uint32_t mode) {
    const std::uint32_t type = mode & S_IFMT;
    if (mode == 0 || (type != 0 && type != S_IFREG)) return;
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return;
    // Only the execute bits follow the archive, and only where the file is readable, so an
    // archive cannot widen who may read or write what the user's umask allowed. They are
    // replaced, not added: a file overwritten by a plain entry stops being runnable.
    const mode_t readable = st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
    const mode_t exec = static_cast<mode_t>(mode) & (readable >> 2);
    const mode_t wanted = (st.st_mode & 07777 & ~mode_t{0111}) | exec;
    if (wanted != (st.st_mode & 07777)) ::chmod(file.c_str(), wanted);
}

}  // namespace quorvel::platform
