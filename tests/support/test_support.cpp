/*
 * Gives tests controlled surroundings (folders, environment, working folder, another user) and
 * lets them observe processes and files from outside. The scoped objects save the old state when
 * built and put it back when destroyed, so overlapping ones must end in reverse order. Environment
 * and working folder belong to the whole process, so threads running meanwhile see the change too.
 * The process checks read Linux's /proc, and each answer is only a snapshot.
 */
#include "test_support.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

namespace quorvel::test {

std::shared_ptr<log::MemorySink> log_capture() {
    // Built on the first call and shared by every caller, so records of one test stay visible to
    // the next until someone clears them.
    static auto sink = std::make_shared<log::MemorySink>();
    return sink;
}

void install_log_capture() { log::add_sink(log_capture()); }

TempDir::TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto p = base / ("quorvel-test-" + std::to_string(rd()));
        // The result is false when a folder of that name already exists; the loop then draws
        // another number, so no two objects share a folder.
        if (std::filesystem::create_directory(p)) { path_ = p; break; }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last poll after the deadline counts a condition that came true during the final sleep,
    // and makes a limit of zero still poll once.
    return done();
}

void exit_failed(const std::string& what) {
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    // _Exit need not flush stdio buffers, so the line is pushed out first.
    std::fflush(stderr);
    std::_Exit(1);
}

void exit_passed(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    std::_Exit(0);
}

bool process_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    if (!std::getline(stat, content)) return false;
    // The state letter follows the parenthesised command name.
    const auto close = content.rfind(')');
    // The command name may itself hold parentheses, hence the search from the end: in "42 (a) b) S
    // 1" the last ')' is at index 8 and the state letter S at 10.
    return close != std::string::npos && close + 2 < content.size() && content[close + 2] != 'Z' &&
           content[close + 2] != 'X';
}

std::map<int, std::string> open_descriptors(pid_t pid) {
    std::map<int, std::string> out;
    std::error_code ec;
    // A process that is gone gives an empty map, since a failed open yields the end iterator. When
    // pid is the caller itself, the descriptor used for this listing appears as well.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        auto target = std::filesystem::read_symlink(entry.path(), link_ec);
        // A descriptor may close between the listing and the link read; it is then kept as "?".
        out[std::stoi(entry.path().filename().string())] = link_ec ? "?" : target.string();
    }
    return out;
}

bool wait_blocked_reading(pid_t pid, int fd) {
    const std::string file = "/proc/" + std::to_string(pid) + "/syscall";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        // "<number> <first argument in hex> ..." while in a system call; "running" otherwise.
        std::ifstream in(file);
        long number = -1;
        unsigned long first = 0;
        // On x86-64, where SYS_read is 0, "0 0x3 ..." matches descriptor 3. The stream must be
        // tested first: for "running" the failed extraction stores 0 in number, which would pass
        // for a read of descriptor 0.
        if (in >> number >> std::hex >> first && number == SYS_read && first == static_cast<unsigned long>(fd))
            return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied into a string at once, because the setenv below may invalidate the pointer from
    // getenv.
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value) setenv(name_.c_str(), value->c_str(), 1); else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1); else unsetenv(name_.c_str());
}

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

ScopedCwd::ScopedCwd(const std::filesystem::path& p) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(p);
}

ScopedCwd::~ScopedCwd() { std::filesystem::current_path(old_); }

void write_file(const std::filesystem::path& p, const std::string& content) {
    // A bare file name has an empty parent path, which create_directories must not be given.
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::filesystem::path write_script(const std::filesystem::path& p, const std::string& content) {
    write_file(p, content);
    // Replaces whatever mode the umask left with exactly 0755.
    std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                        std::filesystem::perms::others_exec);
    return p;
}

std::map<std::string, std::string> file_tree(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const auto rel = e.path().lexically_relative(root).string();
        // A link to a folder also shows as "<dir>", but the walk does not enter it, so nothing
        // below it is listed.
        out[rel] = e.is_directory() ? "<dir>" : read_file(e.path());
    }
    return out;
}

std::vector<std::filesystem::path> files_holding(const std::string& secret, const std::filesystem::path& root,
                                                 bool deep) {
    namespace fs = std::filesystem;
    std::vector<fs::path> out;
    std::error_code ec;
    const auto check = [&](const fs::directory_entry& e) {
        std::error_code kind_ec;
        // is_regular_file looks through a link at its target, so links need their own test.
        if (!e.is_regular_file(kind_ec) || e.is_symlink(kind_ec)) return;
        // A file of exactly 67108864 bytes is still read. A failed file_size returns the largest
        // value and so is passed over here too.
        if (e.file_size(kind_ec) > (std::uintmax_t{64} << 20)) return;  // no one's secrets: an archive, an image
        std::ifstream f(e.path(), std::ios::binary);
        const std::string content{std::istreambuf_iterator<char>(f), {}};
        if (content.find(secret) != std::string::npos) out.push_back(e.path());
    };
    if (deep) {
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec))
            check(*it);
    } else {
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) check(*it);
    }
    return out;
}

std::string month_name() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m", &local);
    return buf;
}

std::string as_record(std::string_view message) {
    std::string out;
    for (char c : message) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out.push_back(c);
    }
    return out;
}

std::optional<uid_t> other_user(int n) {
    for (uid_t u = 54321; u < 54421; ++u)
        if (!::getpwuid(u) && n-- == 0) return u;
    return std::nullopt;
}

std::string run_as(uid_t uid, const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "<setup failed>";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        // The user id goes last: once it is given up, the process may no longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) out = "<setuid failed>";
        else out = body();
        for (std::size_t off = 0; off < out.size();) {
            // A pipe may take only part of the data, so the rest is sent from off onwards.
            const ssize_t n = ::write(fds[1], out.data() + off, out.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // Read to the end before waiting: a child with more output than the pipe holds would otherwise
    // block forever. The end shows only because the parent has closed its own write end.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

}  // namespace quorvel::test
