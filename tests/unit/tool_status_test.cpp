#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "server/install/tools.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

TEST(ToolVersion, ParsesTheSecondWordOfTheFirstQualifyingLine) {
    struct Case { const char* name; std::string output; std::optional<std::string> version; };
    const Case cases[] = {
        {"lower-case line skipped", "tool version 1.0\nVersion 2.3.4 extra\n", "2.3.4"},
        {"one-word line skipped", "Version\nVersion 9", "9"},
        {"tab separates", "Version\t1.2.3", "1.2.3"},
        {"runs of blanks", "   Version    7   \n", "7"},
        {"no-break and ideographic spaces", "Version\u00a01.0\u30002.0", "1.0"},
        {"CRLF endings", "header\r\nVersion 35.0.2-12147458\r\n", "35.0.2-12147458"},
        {"word containing Version", "adbVersion: 41", "41"},
        {"first qualifying line wins", "Version 1\nVersion 2", "1"},
        {"upper case does not count", "VERSION 1\nversion 2\n", std::nullopt},
        {"no Version at all", "uv 0.5.1 (abc 2024-11-08)\n", std::nullopt},
        {"Version alone", "Version\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server::parse_tool_version(c.output), c.version) << c.name;
    }
}

TEST(ToolStatus, JsonKeepsFieldOrderAndWritesAbsentValuesAsNull) {
    server::ToolStatus missing;
    missing.platform = "linux";
    EXPECT_EQ(dump_compact(missing.to_json()),
              R"({"is_installed":false,"version":null,"install_path":null,"platform":"linux"})");

    server::AdbStatus adb;
    adb.is_installed = true;
    adb.version = "29.0.6-debian";
    adb.install_path = "/usr/bin/adb";
    adb.platform = "linux";
    adb.in_path = true;
    EXPECT_EQ(dump_compact(adb.to_json()),
              R"({"is_installed":true,"version":"29.0.6-debian","install_path":"/usr/bin/adb","platform":"linux","in_path":true})");
}

// One lookup serves the status check and the capture commands alike.
TEST(LocateShareX, PortableCopyFirstThenInstalledInOrder) {
    test::TempDir dir;
    const fs::path tools = dir / "quorvel";
    const fs::path portable = tools / "sharex" / "ShareX";
    const fs::path first = dir / "a" / "ShareX", second = dir / "b" / "ShareX";
    struct Case {
        const char* name;
        bool with_tools;
        std::vector<fs::path> present;
        std::optional<fs::path> found;
        bool portable;
    };
    const Case cases[] = {
        {"portable before installed", true, {portable, first}, portable, true},
        {"installed ones in order", true, {first, second}, first, false},
        {"a later installed one", true, {second}, second, false},
        {"without a tools folder its copy is not looked at", false, {portable, second}, second, false},
        {"nowhere", true, {}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* sub : {"quorvel", "a", "b"}) fs::remove_all(dir / sub);
        for (const auto& p : c.present) test::write_file(p, "");
        const auto got = server::locate_sharex(c.with_tools ? std::optional(tools) : std::nullopt, {first, second});
        ASSERT_EQ(got.has_value(), c.found.has_value());
        if (!got) continue;
        EXPECT_EQ(got->path, *c.found);
        EXPECT_EQ(got->portable, c.portable);
    }
}

}  // namespace
