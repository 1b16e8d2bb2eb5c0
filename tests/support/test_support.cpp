#include "test_support.hpp"

#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

namespace quorvel::test {

std::shared_ptr<log::MemorySink> log_capture() {
    static auto sink = std::make_shared<log::MemorySink>();
    return sink;
}

void install_log_capture() { log::add_sink(log_capture()); }

TempDir::TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto p = base / ("quorvel-test-" + std::to_string(rd()));
        if (std::filesystem::create_directory(p)) { path_ = p; break; }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

bool process_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    if (!std::getline(stat, content)) return false;
    // The state letter follows the parenthesised command name.
    const auto close = content.rfind(')');
    return close != std::string::npos && close + 2 < content.size() && content[close + 2] != 'Z' &&
           content[close + 2] != 'X';
}

std::map<int, std::string> open_descriptors(pid_t pid) {
    std::map<int, std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        auto target = std::filesystem::read_symlink(entry.path(), link_ec);
        out[std::stoi(entry.path().filename().string())] = link_ec ? "?" : target.string();
    }
    return out;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value) setenv(name_.c_str(), value->c_str(), 1); else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1); else unsetenv(name_.c_str());
}

ScopedCwd::ScopedCwd(const std::filesystem::path& p) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(p);
}

ScopedCwd::~ScopedCwd() { std::filesystem::current_path(old_); }

void write_file(const std::filesystem::path& p, const std::string& content) {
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
    std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                        std::filesystem::perms::others_exec);
    return p;
}

std::map<std::string, std::string> file_tree(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const auto rel = e.path().lexically_relative(root).string();
        out[rel] = e.is_directory() ? "<dir>" : read_file(e.path());
    }
    return out;
}

}  // namespace quorvel::test
