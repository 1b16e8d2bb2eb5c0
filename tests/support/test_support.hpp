#pragma once
// Shared helpers of the test suites.
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory_sink.hpp"

namespace quorvel::test {

// The sink that receives every record during the tests.
std::shared_ptr<log::MemorySink> log_capture();
void install_log_capture();

// A fresh temporary folder, removed when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& s) const { return path_ / s; }

private:
    std::filesystem::path path_;
};

// Sets (or unsets with nullopt) an environment variable for the object's life.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

// The variable's value, or nullopt when it is unset.
std::optional<std::string> env_value(const char* name);

// Changes the working folder for the object's life.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& p);
    ~ScopedCwd();

private:
    std::filesystem::path old_;
};

// Polls `done` every 10 ms until it holds or `limit` has passed; the result of the last poll.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// For code that runs in a forked copy of the test program (a death test's body), where a test's
// assertions cannot report: each prints its line on standard error and exits at once (no
// handlers, no destructors), 1 with "FAILED: what", 0 with `line` for the test to match.
[[noreturn]] void exit_failed(const std::string& what);
[[noreturn]] void exit_passed(const std::string& line);
inline void check_or_exit(bool ok, const std::string& what) {
    if (!ok) exit_failed(what);
}

// True while the process exists and is not a zombie (an orphan's zombie may never be reaped
// here, so "exists" alone is not "runs").
bool process_alive(pid_t pid);

// What a process's descriptors point at, by number ("socket:[123]", "pipe:[456]", a path).
std::map<int, std::string> open_descriptors(pid_t pid);
// Waits up to 10 s until `pid` is blocked in a read of its descriptor `fd`; false when it never
// is. A program that has started waiting for input is done with its loader's and locale's
// files, so what it has open then is what it was given.
bool wait_blocked_reading(pid_t pid, int fd);

void write_file(const std::filesystem::path& p, const std::string& content);
std::string read_file(const std::filesystem::path& p);
// Writes an executable script (with its #! line) and returns its path.
std::filesystem::path write_script(const std::filesystem::path& p, const std::string& content);
// Everything below `root` by relative path: a file's content, "<dir>" for a folder.
std::map<std::string, std::string> file_tree(const std::filesystem::path& root);

// The regular files below `root` (and below its folders, unless `deep` is false; links are not
// followed) whose bytes hold `secret`. What cannot be read, and files over 64 MiB, are passed over.
std::vector<std::filesystem::path> files_holding(const std::string& secret, const std::filesystem::path& root,
                                                 bool deep = true);

// This month as the capture tool names its folders: "YYYY-MM", local time. Kept apart from the
// program's own helper so that a fault there cannot hide in the tests.
std::string month_name();

// A message as the log records it: line breaks written as "\n" and "\r".
std::string as_record(std::string_view message);

// Another user for tests that need one (they need root to take it): the `n`-th user id from
// 54321 up that has no passwd entry. None when there is no such id.
std::optional<uid_t> other_user(int n = 0);
// Runs `body` in a forked child under `uid` (group id the same) and returns what it answered,
// or "<setuid failed>". The child is a copy of this process with only the calling thread, so
// `body` must not need the runtime's worker threads when the parent has already started them.
std::string run_as(uid_t uid, const std::function<std::string()>& body);

}  // namespace quorvel::test
