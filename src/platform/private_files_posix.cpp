// Files other users must not reach, on Linux: the per-user temporary folder and the files put
// there, configuration files worth trusting, and the log file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "platform/unique_fd.hpp"

namespace quorvel::platform {

namespace {

constexpr mode_t kGroupOrOthers = S_IRWXG | S_IRWXO;
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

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

constexpr std::string_view kPartSuffix = ".part";
constexpr std::size_t kTagDigits = 16;

// Opens a fresh sibling of `file`, locked, for writing. The random name cannot be guessed ahead,
// and O_EXCL with O_NOFOLLOW refuses anything already there, a link above all. Another process
// that judges abandoned files by their lock may take this one between its creation and the
// lock: the lock then cannot be had, or the file has no name any more; a new name is tried.
Result<std::pair<UniqueFd, fs::path>> open_part(const fs::path& file) {
    std::random_device rd;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::uint64_t tag = (static_cast<std::uint64_t>(rd()) << 32) | rd();
        fs::path part = file.parent_path() / fmt::format(".{}.{:0{}x}{}", file.filename().string(), tag, kTagDigits, kPartSuffix);
        UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) {
            if (errno != EEXIST) return fail(os_error_text(errno));
            continue;
        }
        int locked;
        while ((locked = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        // A file system without locks: nobody can lock the file to judge it either.
        if (locked != 0 && errno != EWOULDBLOCK) return std::pair(std::move(fd), std::move(part));
        struct stat st {};
        if (locked == 0 && ::fstat(fd.get(), &st) == 0 && st.st_nlink > 0) return std::pair(std::move(fd), std::move(part));
    }
    return fail(os_error_text(EEXIST));
}

// Writes a fresh sibling of `file` with `fill` (which answers 0 or an error number) and renames
// it over `file`. The descriptor, still locked, when `keep`.
template <class Fill>
Result<UniqueFd> put(const fs::path& file, bool keep, Fill fill) {
    auto opened = open_part(file);
    if (!opened) return fail(opened.error());
    auto& [fd, part] = *opened;
    int err = fill(fd.get());
    if (!keep && ::close(fd.release()) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(part.c_str(), file.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(part.c_str());
        return fail(os_error_text(err));
    }
    return std::move(fd);
}

}  // namespace

fs::path private_temp_path() {
    if (auto run = runtime_folder()) return *run / "quorvel";
    return system_temp_folder() / fmt::format("quorvel-{}", ::geteuid());
}

namespace {

// Why `dir` cannot serve as the private folder; none when it now does. `create` makes it when
// missing; an own folder with a wider mode is narrowed. Only called for entries of a parent
// where no one else can replace them, so what was examined stays what is used.
std::optional<std::string> unusable(const fs::path& dir, bool create) {
    if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fmt::format("{}: {}", dir.string(), os_error_text(errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fmt::format("{}: {}", dir.string(), os_error_text(errno));
    if (S_ISLNK(st.st_mode)) return fmt::format("{} is a symbolic link", dir.string());
    if (!S_ISDIR(st.st_mode)) return fmt::format("{} is not a folder", dir.string());
    if (st.st_uid != ::geteuid()) return fmt::format("{} belongs to another user (uid {})", dir.string(), st.st_uid);
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return fmt::format("{} can be entered by other users (mode {}): {}", dir.string(), mode_text(st.st_mode),
                           os_error_text(errno));
    return std::nullopt;
}

// The fresh folder that stands in for a usual one that is taken, kept for the rest of the run,
// and the marker in it that the run holds locked for as long as it lives: a later run that can
// lock the marker knows that the folder's run is gone (clear_abandoned_fresh_folders).
std::mutex fresh_mutex;
std::optional<fs::path> fresh_folder;
UniqueFd fresh_marker;
constexpr const char* kFreshMarker = ".run-lock";

// Why entries of `parent` cannot be trusted to stay what they were when checked; none when they
// can. Whoever may rename them could swap the folder for another after it was checked: only the
// parent's owner, root, or anyone when it is writable by others without the sticky bit.
std::optional<std::string> swappable(const fs::path& parent) {
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) return fmt::format("{}: {}", parent.string(), os_error_text(errno));
    if ((st.st_uid != ::geteuid() && st.st_uid != 0) || ((st.st_mode & kWritableByOthers) && !(st.st_mode & S_ISVTX)))
        return fmt::format("{} lets other users replace its entries (owner uid {}, mode {})", parent.string(),
                           st.st_uid, mode_text(st.st_mode));
    return std::nullopt;
}

}  // namespace

Result<PrivateFolder> private_temp_folder() {
    const fs::path dir = private_temp_path();
    const fs::path parent = dir.parent_path();
    if (auto why = swappable(parent)) return fail(std::move(*why));

    std::lock_guard lock(fresh_mutex);
    if (fresh_folder && fresh_folder->parent_path() == parent && !unusable(*fresh_folder, false))
        return PrivateFolder{*fresh_folder, std::nullopt};
    const auto why = unusable(dir, true);
    if (!why) return PrivateFolder{dir, std::nullopt};

    // Someone else holds the name: a name nobody can guess ahead serves instead, so that another
    // user cannot block the program by planting something at the usual one.
    std::string name = (parent / (dir.filename().string() + "-XXXXXX")).string();
    if (!::mkdtemp(name.data())) return fail(fmt::format("{}; {}: {}", *why, name, os_error_text(errno)));
    fresh_folder = fs::path(name);
    // Put locked from its first name on, so that no one ever finds it unlocked while the run
    // lives. Without it the folder still serves; a later run then never removes the folder itself.
    if (auto marker = put(*fresh_folder / kFreshMarker, true, [](int) { return 0; })) fresh_marker = std::move(*marker);
    return PrivateFolder{*fresh_folder, *why};
}

std::optional<fs::path> existing_private_temp_folder() {
    const fs::path dir = private_temp_path();
    struct stat st {};
    if (swappable(dir.parent_path()) || ::lstat(dir.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) return std::nullopt;
    return dir;
}

void remove_fresh_private_folder() {
    std::lock_guard lock(fresh_mutex);
    if (!fresh_folder) return;
    // Checked as when it is handed out: only an own folder that no one else can enter is emptied
    // (what is inside is never followed: a link goes, not what it points to).
    if (!unusable(*fresh_folder, false)) {
        std::error_code ec;
        fs::remove_all(*fresh_folder, ec);
    }
    fresh_folder.reset();
    fresh_marker = {};  // only now: the folder never lies there with its marker free
}

namespace {

// "<usual name>-" and six characters that mkdtemp may choose.
bool fresh_folder_name(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

std::vector<std::string> entry_names(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

// Calls `each(parent, name, folder, dir)` for every fresh folder beside the usual one that is this
// user's alone: "<usual name>-XXXXXX", opened never through a link, owned by us, mode 0700.
// Nothing where others could swap the parent's entries: checked once, what is examined below
// stays what is acted on.
template <class Each>
void for_each_fresh_folder(Each each) {
    const fs::path usual = private_temp_path();
    const fs::path parent = usual.parent_path();
    if (swappable(parent)) return;
    const UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd.valid()) return;
    const std::string prefix = usual.filename().string() + "-";
    for (const std::string& name : entry_names(parent)) {
        if (!fresh_folder_name(name, prefix)) continue;
        const UniqueFd dir(::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!dir.valid() || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700)
            continue;
        each(parent_fd.get(), name, parent / name, dir);
    }
}

}  // namespace

FreshFoldersCleared clear_abandoned_fresh_folders(const std::function<bool(std::string_view name)>& ours) {
    FreshFoldersCleared out;
    for_each_fresh_folder([&](int parent_fd, const std::string& name, const fs::path& folder, const UniqueFd& dir) {
        // The marker's lock free: the run that made the folder is gone, and all of it was that
        // run's. Held: a live run's (this one's included), left to it. Missing: a run may be
        // about to put it there, so only the copies that no one holds go.
        const UniqueFd marker(::openat(dir.get(), kFreshMarker, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        bool gone_run = false;
        if (marker.valid()) {
            int locked;
            while ((locked = ::flock(marker.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
            }
            if (locked != 0) return;
            gone_run = true;
        } else if (errno != ENOENT) {
            return;
        }

        for (const std::string& entry : entry_names(folder)) {
            if (entry == kFreshMarker) continue;
            const bool copy = ours(name_being_put(entry));
            if (!copy && !gone_run) continue;
            struct stat est {};
            if (::fstatat(dir.get(), entry.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(est.st_mode)) continue;
            if (S_ISREG(est.st_mode)) {
                if (auto removed = remove_unless_locked(folder / entry); removed && *removed && copy)
                    out.files.push_back(folder / entry);
            } else {
                (void)::unlinkat(dir.get(), entry.c_str(), 0);  // a link goes, never what it leads to
            }
        }
        if (gone_run && ::unlinkat(dir.get(), kFreshMarker, 0) == 0 &&
            ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0)
            out.folders.push_back(folder);
    });
    return out;
}

std::vector<fs::path> fresh_private_folders() {
    std::vector<fs::path> out;
    for_each_fresh_folder([&](int, const std::string&, const fs::path& folder, const UniqueFd&) { out.push_back(folder); });
    return out;
}

Status put_private_file(const fs::path& file, std::span<const std::uint8_t> bytes) {
    auto put_in = put(file, false, [bytes](int fd) {
        return write_all(fd, reinterpret_cast<const char*>(bytes.data()), bytes.size());
    });
    if (!put_in) return fail(put_in.error());
    return {};
}

Result<FileLock> put_private_copy(const fs::path& file, const fs::path& source) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return fail(os_error_text(errno));
    auto put_in = put(file, true, [&in](int fd) {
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
    if (!put_in) return fail(put_in.error());
    return FileLock(put_in->release());
}

std::string_view name_being_put(std::string_view entry) {
    // "." + name + "." + tag + ".part", the tag in lower-case hex digits
    constexpr std::size_t kTail = 1 + kTagDigits + kPartSuffix.size();
    if (entry.size() <= 1 + kTail || entry.front() != '.' || !entry.ends_with(kPartSuffix)) return entry;
    const std::string_view tail = entry.substr(entry.size() - kTail);
    const std::string_view tag = tail.substr(1, kTagDigits);
    if (tail.front() != '.' || tag.find_first_not_of("0123456789abcdef") != std::string_view::npos) return entry;
    return entry.substr(1, entry.size() - 1 - kTail);
}

bool is_private_file(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & kWritableByOthers) == 0;
}

namespace {

// Reads until the end or until more than `limit` bytes are in `out`. 0 or the error number.
int read_up_to(int fd, std::size_t limit, std::string& out) {
    char buf[16384];
    while (out.size() <= limit) {
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit + 1 - out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

TrustedSearch find_trusted_file(const fs::path& start, const std::string& name, std::size_t max_bytes) {
    TrustedSearch out;
    const uid_t me = ::geteuid();
    // The name shown for each folder; the folders themselves are reached through descriptors.
    std::error_code ec;
    fs::path shown = fs::weakly_canonical(fs::absolute(start, ec), ec);
    if (ec) shown = start;
    UniqueFd dir(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return out;

    for (;;) {
        const fs::path candidate = shown / name;
        const auto pass_over = [&](std::string reason) { out.passed_over.push_back({candidate, std::move(reason)}); };
        // Never through a link: its target could be swapped between any check and the read. A
        // FIFO must not hold up the start.
        UniqueFd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (!file.valid()) {
            if (errno == ELOOP) {
                pass_over("it is a symbolic link");
            } else if (errno != ENOENT) {
                pass_over("it cannot be read: " + os_error_text(errno));
                return out;
            }
        } else if (::fstat(file.get(), &st) != 0) {
            pass_over("it cannot be read: " + os_error_text(errno));
            return out;
        } else if (S_ISDIR(st.st_mode)) {
            // A folder of that name is no settings file: on to the parent without a word.
        } else if (!S_ISREG(st.st_mode)) {
            pass_over("it is not a regular file");
        } else if (st.st_uid != me && st.st_uid != 0) {
            pass_over(fmt::format("it belongs to another user (uid {})", st.st_uid));
        } else if (st.st_mode & kWritableByOthers) {
            pass_over(fmt::format("other users may change it (mode {})", mode_text(st.st_mode)));
        } else if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
            pass_over(fmt::format("it is larger than {} bytes ({} bytes)", max_bytes, st.st_size));
            return out;
        } else {
            std::string content;
            if (int err = read_up_to(file.get(), max_bytes, content)) {
                pass_over("it cannot be read: " + os_error_text(err));
                return out;
            }
            if (content.size() > max_bytes) {  // it grew since it was measured
                pass_over(fmt::format("it is larger than {} bytes (it grew while it was read)", max_bytes));
                return out;
            }
            out.found = FoundFile{candidate, std::move(content)};
            return out;
        }

        // The parent of the folder actually searched, whatever its name leads to by now.
        UniqueFd up(::openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat here {}, above {};
        if (!up.valid() || ::fstat(dir.get(), &here) != 0 || ::fstat(up.get(), &above) != 0) return out;
        if (here.st_dev == above.st_dev && here.st_ino == above.st_ino) return out;  // the root
        dir = std::move(up);
        shown = shown.parent_path();
    }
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
