// Files other users must not reach, on Linux: the per-user temporary folder and the files put
// there, configuration files worth trusting, and the log file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace quorvel::platform {

namespace {

constexpr mode_t kGroupOrOthers = S_IRWXG | S_IRWXO;
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string mode_text(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

fs::path system_temp_folder() {
    std::error_code ec;
    auto p = fs::temp_directory_path(ec);  // $TMPDIR, else /tmp
    return ec ? fs::path("/tmp") : p;
}

// The session's runtime folder counts only when it is what it promises to be: an absolute path
// to a real folder of this user that no one else can enter.
std::optional<fs::path> runtime_folder() {
    const char* v = std::getenv("XDG_RUNTIME_DIR");
    if (!v || *v != '/') return std::nullopt;
    struct stat st {};
    if (::lstat(v, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & kGroupOrOthers))
        return std::nullopt;
    return fs::path(v);
}

// 0 or the error number.
int write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Writes a fresh sibling of `file` with `fill` (which answers 0 or an error number) and renames
// it over `file`. The sibling's random name cannot be guessed ahead, and O_EXCL with O_NOFOLLOW
// refuses anything already there, a link above all.
template <class Fill>
Status put(const fs::path& file, Fill fill) {
    std::random_device rd;
    fs::path part;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        const std::uint64_t tag = (static_cast<std::uint64_t>(rd()) << 32) | rd();
        part = file.parent_path() / fmt::format(".{}.{:016x}.part", file.filename().string(), tag);
        fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return fail(os_error_text(errno));
    }
    if (fd < 0) return fail(os_error_text(EEXIST));
    int err = fill(fd);
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(part.c_str(), file.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(part.c_str());
        return fail(os_error_text(err));
    }
    return {};
}

}  // namespace

fs::path private_temp_path() {
    if (auto run = runtime_folder()) return *run / "quorvel";
    return system_temp_folder() / fmt::format("quorvel-{}", ::geteuid());
}

Result<fs::path> private_temp_folder() {
    const fs::path dir = private_temp_path();
    const fs::path parent = dir.parent_path();
    const uid_t me = ::geteuid();
    struct stat st {};

    // Whoever may rename entries of the parent could swap the folder for another after it was
    // checked: only its owner, root, or anyone when it is writable by others without the
    // sticky bit.
    if (::stat(parent.c_str(), &st) != 0) return fail(fmt::format("{}: {}", parent.string(), os_error_text(errno)));
    if ((st.st_uid != me && st.st_uid != 0) || ((st.st_mode & kWritableByOthers) && !(st.st_mode & S_ISVTX)))
        return fail(fmt::format("{} lets other users replace its entries (owner uid {}, mode {})", parent.string(),
                                st.st_uid, mode_text(st.st_mode)));

    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("{}: {}", dir.string(), os_error_text(errno)));
    if (::lstat(dir.c_str(), &st) != 0) return fail(fmt::format("{}: {}", dir.string(), os_error_text(errno)));
    if (S_ISLNK(st.st_mode)) return fail(fmt::format("{} is a symbolic link", dir.string()));
    if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", dir.string()));
    if (st.st_uid != me) return fail(fmt::format("{} belongs to another user (uid {})", dir.string(), st.st_uid));
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return fail(fmt::format("{} can be entered by other users (mode {}): {}", dir.string(), mode_text(st.st_mode),
                                os_error_text(errno)));
    return dir;
}

Status put_private_file(const fs::path& file, std::span<const std::uint8_t> bytes) {
    return put(file, [bytes](int fd) {
        return write_all(fd, reinterpret_cast<const char*>(bytes.data()), bytes.size());
    });
}

Status put_private_copy(const fs::path& file, const fs::path& source) {
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return fail(os_error_text(errno));
    return put(file, [&in](int fd) {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(in.get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (n == 0) return 0;
            if (int err = write_all(fd, buf, static_cast<std::size_t>(n))) return err;
        }
    });
}

bool is_private_file(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & kWritableByOthers) == 0;
}

Result<std::optional<std::string>> read_trusted_file(const fs::path& file) {
    const uid_t me = ::geteuid();
    const auto trusted_owner = [me](uid_t owner) { return owner == me || owner == 0; };
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        return fail(os_error_text(errno));
    }
    // A link is followed only when it is trusted itself (else its owner picks what is read);
    // anything else that is not a plain file is not opened at all.
    if (S_ISLNK(st.st_mode) ? !trusted_owner(st.st_uid) : !S_ISREG(st.st_mode)) return std::nullopt;

    // Judged by what was opened, so nothing can be swapped in between; a FIFO behind a link
    // must not hold up the start.
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;  // a dangling link
        return fail(os_error_text(errno));
    }
    if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode) || !trusted_owner(st.st_uid) || (st.st_mode & kWritableByOthers)) return std::nullopt;

    std::string content;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    return content;
}

Result<std::FILE*> open_log_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(os_error_text(errno));
    // A file from an earlier version may have been created readable by everyone.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & kGroupOrOthers))
        (void)::fchmod(fd, st.st_mode & S_IRWXU);
    std::FILE* f = ::fdopen(fd, "ab");
    if (!f) {
        const int err = errno;
        ::close(fd);
        return fail(os_error_text(err));
    }
    return f;
}

}  // namespace quorvel::platform
