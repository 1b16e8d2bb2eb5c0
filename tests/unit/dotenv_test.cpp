#include <gtest/gtest.h>

#include "dotenv.hpp"
#include "test_support.hpp"

using namespace quorvel;

namespace {
std::optional<std::string> env(const char* n) {
    const char* v = std::getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
}
}  // namespace

TEST(Dotenv, ParsesTheUsualSyntax) {
    auto r = dotenv::parse(
        "# comment\n"
        "A=1\n"
        "export B = two words  # trailing comment\n"
        "C='single $A # kept'\n"
        "D=\"double\\n$A ${A}\"\n"
        "\n"
        "E=\r\n");
    ASSERT_FALSE(r.error) << *r.error;
    std::vector<std::pair<std::string, std::string>> want{
        {"A", "1"}, {"B", "two words"}, {"C", "single $A # kept"}, {"D", "double\n1 1"}, {"E", ""}};
    EXPECT_EQ(r.vars, want);
}

TEST(Dotenv, BadLineStopsTheParseThere) {
    auto r = dotenv::parse("A=1\nB=2\nthis is not a pair\nC=3\n");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error_line, 3u);
    EXPECT_EQ(r.vars.size(), 2u);
}

TEST(Dotenv, LoadRules) {
    test::TempDir root;
    auto work = root.path() / "a" / "b";
    std::filesystem::create_directories(work / ".env");  // a folder named .env is skipped
    test::write_file(root.path() / "a" / ".env",
                     "\xEF\xBB\xBFQV_FIRST=bom-ok\nQV_KEEP=from-file\nQV_BAD line\nQV_AFTER=never\n");
    test::ScopedEnv keep("QV_KEEP", "from-env");
    test::ScopedEnv first("QV_FIRST", std::nullopt);
    test::ScopedEnv after("QV_AFTER", std::nullopt);
    auto r = dotenv::load(work);
    EXPECT_FALSE(r.has_value());  // the bad third line ends the loading
    EXPECT_EQ(env("QV_FIRST"), "bom-ok");
    EXPECT_EQ(env("QV_KEEP"), "from-env");
    EXPECT_EQ(env("QV_AFTER"), std::nullopt);
}

TEST(Dotenv, InvalidUnicodeInTheEnvironmentIsReplaced) {
    test::TempDir root;
    test::write_file(root.path() / ".env", "QV_BYTES=clean\n");
    test::ScopedEnv bytes("QV_BYTES", std::string("\xFF\xFE"));
    ASSERT_TRUE(dotenv::load(root.path()).has_value());
    EXPECT_EQ(env("QV_BYTES"), "clean");
}

TEST(Dotenv, NoFileAnywhere) {
    test::TempDir root;
    // Only meaningful when no ancestor of the temp folder holds a .env.
    if (dotenv::find_file(root.path().parent_path())) GTEST_SKIP() << "a .env exists above the temp folder";
    EXPECT_FALSE(dotenv::load(root.path()).has_value());
}
