#include <gtest/gtest.h>

#include "server/install/tools.hpp"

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

}  // namespace
