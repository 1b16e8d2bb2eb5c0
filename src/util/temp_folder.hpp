#pragma once
// The program's private temporary folder as the commands use it: the platform's folder, with a
// record of the fresh folder that stands in when the usual one is taken, the files that calls
// keep there for a while, and what is left of both when the program ends.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quorvel::temp_folder {

// The folder only the current user can enter (platform::private_temp_folder); the first call
// that has to make a fresh one in place of the usual one records which, and why, at warn.
Result<std::filesystem::path> private_folder();

// A file that a call keeps in the private folder: named there (where the folder should be when
// it cannot serve), and removed whichever way the call ends, a failure or an abort included, or
// by remove_leftovers when the program ends while the call is still under way.
class TempFile {
public:
    explicit TempFile(std::string_view name);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Nothing is removed from a folder that failed its checks: it is not ours. True when a file
    // was removed.
    bool remove() const;
    // Why the folder cannot hold it, when it cannot.
    std::optional<std::string> unusable() const;

private:
    Result<std::filesystem::path> folder_;
    std::filesystem::path path_;
};

// Removes what the run still keeps in the private folder: the files of the TempFiles alive and
// the fresh folder that stood in for the usual one. For the program's normal end, once the
// work that used them has stopped.
void remove_leftovers();

}  // namespace quorvel::temp_folder
