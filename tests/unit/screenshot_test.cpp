/*
 * Checks newest_png and find_sharex on temporary folders. The newest_png tests create entries, set
 * their write times by hand and compare the chosen path, so the outcome does not depend on how
 * fast the files are written. The find_sharex test points HOME at a temporary folder and watches
 * both the returned path and the captured log line.
 */
#include "commands/screenshot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

struct Entry {
    std::string name;
    int age_s;  // seconds before now
    bool folder = false;
};

struct NewestCase {
    const char* name;
    std::vector<Entry> entries;
    std::optional<std::string> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const NewestCase& c, std::ostream* os) { *os << c.name; }

class NewestPng : public ::testing::TestWithParam<NewestCase> {};

TEST_P(NewestPng, PicksLatestPngByLastWriteTime) {
    const auto& c = GetParam();
    test::TempDir dir;
    // One reading of the clock serves all entries, so the distances between their times are
    // exactly the listed ages.
    const auto now = fs::file_time_type::clock::now();
    for (const auto& e : c.entries) {
        const fs::path p = dir / e.name;
        if (e.folder) {
            fs::create_directory(p);
        } else {
            test::write_file(p, "x");
        }
        // Must follow the creation, which itself sets a fresh write time.
        fs::last_write_time(p, now - std::chrono::seconds(e.age_s));
    }
    const auto found = commands::newest_png(dir.path());
    if (c.expected) {
        ASSERT_TRUE(found.has_value()) << c.name;
        EXPECT_EQ(found->filename().string(), *c.expected) << c.name;
    } else {
        EXPECT_FALSE(found.has_value()) << c.name;
    }
}

// In NamesThatOnlyLookLikePngs the four decoys are newer than b.png, yet none has the extension
// .png; in the file called .png the leading dot belongs to the stem. Case names become test names,
// so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, NewestPng,
    ::testing::Values(
        NewestCase{"LaterOfSeveral", {{"old.png", 60}, {"new.png", 5}, {"mid.png", 30}}, "new.png"},
        NewestCase{"ExtensionInAnyCaseOtherPicturesIgnored",
                   {{"a.png", 60}, {"SHOT.PNG", 10}, {"shot.jpg", 0}, {"b.Png", 20}},
                   "SHOT.PNG"},
        NewestCase{"NamesThatOnlyLookLikePngs",
                   {{"b.png", 50}, {".png", 0}, {"png", 0}, {"c.png.part", 0}, {"d.pngx", 0}},
                   "b.png"},
        NewestCase{"FolderNamedLikePngCounts", {{"a.png", 50}, {"dir.png", 1, true}}, "dir.png"},
        NewestCase{"NoPngAtAll", {{"shot.jpg", 0}, {"notes.txt", 0}}, std::nullopt},
        NewestCase{"EmptyFolder", {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NewestPngTies, FirstListedWinsOnEqualTimes) {
    test::TempDir dir;
    const auto t = fs::file_time_type::clock::now() - std::chrono::seconds(10);
    for (const char* name : {"a.png", "b.png", "c.png", "d.png"}) {
        test::write_file(dir / name, "x");
        fs::last_write_time(dir / name, t);
    }
    fs::path first;
    // The iteration order is unspecified, so the expected winner is read from the folder itself;
    // an equally new later entry must not replace it.
    for (const auto& e : fs::directory_iterator(dir.path())) {
        first = e.path();
        break;
    }
    const auto found = commands::newest_png(dir.path());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, first);
}

TEST(NewestPngTies, MissingFolderHoldsNone) {
    test::TempDir dir;
    EXPECT_FALSE(commands::newest_png(dir / "2031-02").has_value());
}

std::vector<std::string> screenshot_messages() {
    return test::log_capture()->messages("quorvel_lib::commands::screenshot");
}

TEST(FindSharex, PortableCopyInToolsFolder) {
    test::TempDir home;
    test::ScopedEnv env("HOME", home.path().string());
    EXPECT_FALSE(commands::find_sharex().has_value());
    EXPECT_TRUE(screenshot_messages().empty());

    // Anything at the path counts, a folder too: the start reports what is wrong with it.
    const fs::path portable = home / "quorvel/sharex/ShareX";
    fs::create_directories(portable);
    const auto found = commands::find_sharex();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, portable);
    // One line in all: the lookup before the folder existed added none.
    EXPECT_EQ(screenshot_messages(),
              std::vector<std::string>{"检测到 Quorvel 内置 ShareX 便携版: " + portable.string()});
}

}  // namespace
