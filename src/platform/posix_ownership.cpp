/*
 * Answers whether a path passes ownership checks, from a single lstat.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.hpp"

namespace quorvel::platform {

bool is_private_to_user(const fs::path& p) {
    struct stat st {};
    // With stat, a link would be followed and never refused below.
    if (::lstat(p.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return false;
    return st.st_uid == ::geteuid() && (st.st_mode & S_IWOTH) == 0;
}

}  // namespace quorvel::platform
