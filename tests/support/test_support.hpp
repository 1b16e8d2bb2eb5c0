#pragma once
// Shared helpers of the test suites.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "log/log.hpp"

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

// Changes the working folder for the object's life.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& p);
    ~ScopedCwd();

private:
    std::filesystem::path old_;
};

void write_file(const std::filesystem::path& p, const std::string& content);
std::string read_file(const std::filesystem::path& p);
// Writes an executable script (with its #! line) and returns its path.
std::filesystem::path write_script(const std::filesystem::path& p, const std::string& content);
// Everything below `root` by relative path: a file's content, "<dir>" for a folder.
std::map<std::string, std::string> file_tree(const std::filesystem::path& root);

}  // namespace quorvel::test
