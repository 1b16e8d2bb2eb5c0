#pragma once
// A sandbox for extraction runs: the destination sits a few folders deep inside a private
// root that also holds the archive and a sentinel file, so that an entry that climbs out of
// the destination by up to four levels lands somewhere the check sees.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "fuzz_support.hpp"

namespace quorvel::fuzz {

class ZipSandbox {
public:
    ZipSandbox() {
        namespace fs = std::filesystem;
        root_ = fs::temp_directory_path() / ("quorvel-fuzz-zip-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "a" / "b" / "jail");
        write(root_ / "a" / "b" / "jail" / "sentinel", "keep");
    }
    ~ZipSandbox() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    std::filesystem::path archive() const { return root_ / "in.zip"; }
    std::filesystem::path dest() const { return root_ / "a" / "b" / "jail" / "dest"; }

    // A fresh, empty destination and the archive's bytes in place.
    void prepare(std::string_view archive_bytes) {
        std::error_code ec;
        std::filesystem::remove_all(dest(), ec);
        std::filesystem::create_directories(dest());
        write(archive(), archive_bytes);
    }

    // Nothing outside the destination appeared, vanished or changed; inside it there are only
    // plain files and folders, none with a set-id or sticky bit.
    void check_contained() const {
        namespace fs = std::filesystem;
        const std::set<fs::path> expected = {root_ / "in.zip", root_ / "a", root_ / "a" / "b",
                                             root_ / "a" / "b" / "jail", root_ / "a" / "b" / "jail" / "sentinel",
                                             dest()};
        std::set<fs::path> found;
        for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
            const fs::path p = it->path();
            if (p == dest()) {
                it.disable_recursion_pending();
                found.insert(p);
                check_inside(p);
                continue;
            }
            found.insert(p);
        }
        for (const auto& p : found) FUZZ_CHECK(expected.contains(p), "written outside the destination: " + p.string());
        for (const auto& p : expected) FUZZ_CHECK(found.contains(p), "removed outside the destination: " + p.string());
        FUZZ_CHECK(read(root_ / "a" / "b" / "jail" / "sentinel") == "keep", "sentinel changed");
    }

    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    static void write(const std::filesystem::path& p, std::string_view bytes) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        FUZZ_CHECK(out.good(), "cannot write " + p.string());
    }

    static void check_inside(const std::filesystem::path& dest) {
        namespace fs = std::filesystem;
        for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
            struct stat st{};
            FUZZ_CHECK(::lstat(it->path().c_str(), &st) == 0);
            FUZZ_CHECK(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode), "not a plain file or folder: " + it->path().string());
            FUZZ_CHECK((st.st_mode & 07000) == 0, "set-id or sticky bit on " + it->path().string());
        }
    }

    std::filesystem::path root_;
};

// The failure texts of the extraction, by step.
inline bool known_extract_failure(const std::string& e) {
    for (const char* prefix : {"打开 zip 文件失败: ", "读取 zip 文件失败: ", "磁盘空间不足: ", "读取 zip 条目失败: ",
                               "创建目录失败: ", "创建父目录失败: ", "创建文件失败: ", "写入文件失败: "})
        if (e.rfind(prefix, 0) == 0) return true;
    return false;
}

}  // namespace quorvel::fuzz
