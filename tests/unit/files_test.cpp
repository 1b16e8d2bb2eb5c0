#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "test_support.hpp"
#include "util/files.hpp"

using namespace quorvel;
namespace fs = std::filesystem;

TEST(PathExists, AnswersWithoutThrowing) {
    test::TempDir dir;
    const fs::path file = dir.path() / "file";
    std::ofstream(file) << "x";
    fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
    struct Case { fs::path p; bool exists; };
    for (const auto& c : std::vector<Case>{
             {file, true},
             {dir.path(), true},
             {dir.path() / "missing", false},
             {dir.path() / "dangling", false},  // a link counts by what it points to
             {file / "below-a-file", false},    // ENOTDIR, not an exception
             {fs::path(std::string(5000, 'a')), false},  // ENAMETOOLONG
         })
        EXPECT_EQ(files::path_exists(c.p), c.exists) << c.p;
}
