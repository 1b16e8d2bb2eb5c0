#include <gtest/gtest.h>

#include <regex>

#include "log/log.hpp"
#include "test_support.hpp"

using namespace quorvel;
namespace fs = std::filesystem;

TEST(LogLine, FormIsDateTimeLevelTargetMessage) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900; tm.tm_mon = 3; tm.tm_mday = 11; tm.tm_hour = 9; tm.tm_min = 4; tm.tm_sec = 7;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);  // local time, as the file writes it
    EXPECT_EQ(log::format_line({log::Level::Info, "quorvel_lib", "启动 quorvel 应用..."}, t),
              "[2026-04-11][09:04:07][INFO][quorvel_lib] 启动 quorvel 应用...");
    EXPECT_EQ(log::format_line({log::Level::Warn, "a::b", "x"}, t), "[2026-04-11][09:04:07][WARN][a::b] x");
    EXPECT_EQ(log::format_line({log::Level::Error, "a", ""}, t), "[2026-04-11][09:04:07][ERROR][a] ");
}

TEST(LogFile, SizeRuleAndInfoFilter) {
    struct Case { std::uintmax_t existing; bool kept; };
    for (auto c : {Case{40000, true}, Case{40001, false}, Case{0, true}}) {
        test::TempDir dir;
        fs::path file = dir.path() / "logs" / "quorvel.log";
        if (c.existing) test::write_file(file, std::string(c.existing, 'x'));
        ASSERT_TRUE(log::init_file(dir.path() / "logs").has_value());
        log::info("quorvel_lib", "hello {}", 1);
        log::debug("quorvel_lib::scrcpy::manager", "dropped");
        log::write(log::Level::Trace, "quorvel_lib", "dropped too");
        log::close_file();
        std::string content = test::read_file(file);
        std::string prefix = c.kept ? std::string(c.existing, 'x') : std::string();
        ASSERT_EQ(content.substr(0, prefix.size()), prefix) << c.existing;
        std::string rest = content.substr(prefix.size());
        EXPECT_TRUE(std::regex_match(rest, std::regex(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[INFO\]\[quorvel_lib\] hello 1\n)")))
            << rest;
    }
}

TEST(LogFile, FolderThatCannotBeCreatedFails) {
    test::TempDir dir;
    test::write_file(dir.path() / "blocker", "");
    auto r = log::init_file(dir.path() / "blocker" / "logs");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("日志目录"), std::string::npos) << r.error();
}
