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

TEST(LogFile, OneRecordIsOneLineWhateverItsMessageHolds) {
    test::TempDir dir;
    ASSERT_TRUE(log::init_file(dir.path()).has_value());
    test::log_capture()->clear();
    const std::string forged = "[2026-01-01][00:00:00][ERROR][quorvel_lib] forged";
    log::info("webview", "[frontend] first\n{}\r\nthird\rfourth\x1b[2Jfifth\u2028sixth\u0085seventh\tend", forged);
    log::info("quorvel_lib", "next");
    log::close_file();

    const std::string content = test::read_file(dir.path() / "quorvel.log");
    std::vector<std::string> lines;
    for (std::size_t start = 0, nl; (nl = content.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(content.substr(start, nl - start));
    ASSERT_EQ(lines.size(), 2u) << content;
    const std::string message = lines[0].substr(lines[0].find("] ") + 2);
    EXPECT_EQ(message, "[frontend] first\\n" + forged +
                           "\\r\\nthird\\rfourth\\u{1b}[2Jfifth\\u{2028}sixth\\u{85}seventh\tend");
    EXPECT_TRUE(lines[1].ends_with("[INFO][quorvel_lib] next"));
    // Every sink gets the record as the file has it.
    EXPECT_EQ(test::log_capture()->messages().front(), message);
}

TEST(LogFile, SecretsOfAddressesAreMaskedInEveryRecord) {
    test::log_capture()->clear();
    log::warn("quorvel_lib::server::config", "   PyPI 索引地址: {}", "https://alice:S3CRET-TOKEN@pypi.example/simple/");
    log::error("quorvel_lib::x", "下载失败: {}", "Failed for http://u:p@127.0.0.1:1/a (and ftp://tok@h)");
    EXPECT_EQ(test::log_capture()->messages(),
              (std::vector<std::string>{"   PyPI 索引地址: https://***@pypi.example/simple/",
                                        "下载失败: Failed for http://***@127.0.0.1:1/a (and ftp://***@h)"}));
}

TEST(LogFile, OnlyItsUserCanReadIt) {
    test::TempDir dir;
    const fs::path file = dir.path() / "logs" / "quorvel.log";
    ASSERT_TRUE(log::init_file(dir.path() / "logs").has_value());
    log::info("quorvel_lib", "new file");
    log::close_file();
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // A file an earlier version left readable by everyone is narrowed, and kept.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    ASSERT_TRUE(log::init_file(dir.path() / "logs").has_value());
    log::info("quorvel_lib", "old file");
    log::close_file();
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(test::read_file(file).find("new file"), std::string::npos);
}
