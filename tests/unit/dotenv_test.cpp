#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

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

// A `.env` counts only when the user can trust it: theirs or root's, and no one else may write
// it. Any other is passed over like a missing file, so the one above it is used.
TEST(Dotenv, FilesOthersControlArePassedOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
    const auto other = test::other_user();
    ASSERT_TRUE(other);
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        std::function<void(const fs::path& env, const fs::path& own_file)> make;
        const char* loaded;
    };
    const auto write = [](const fs::path& p, fs::perms mode) {
        test::write_file(p, "QV_FROM=shared\n");
        fs::permissions(p, mode);
    };
    const auto rw_r_r = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    const std::vector<Case> cases = {
        {"own", [&](const fs::path& env, const fs::path&) { write(env, rw_r_r); }, "shared"},
        {"another user's", [&](const fs::path& env, const fs::path&) {
             write(env, rw_r_r);
             ASSERT_EQ(::chown(env.c_str(), *other, *other), 0);
         }, "top"},
        {"group-writable", [&](const fs::path& env, const fs::path&) { write(env, rw_r_r | fs::perms::group_write); },
         "top"},
        {"world-writable", [&](const fs::path& env, const fs::path&) { write(env, rw_r_r | fs::perms::others_write); },
         "top"},
        {"own link to an own file", [&](const fs::path& env, const fs::path& own) { fs::create_symlink(own, env); },
         "elsewhere"},
        {"another user's link to an own file", [&](const fs::path& env, const fs::path& own) {
             fs::create_symlink(own, env);
             ASSERT_EQ(::lchown(env.c_str(), *other, *other), 0);
         }, "top"},
        {"a pipe", [&](const fs::path& env, const fs::path&) { ASSERT_EQ(::mkfifo(env.c_str(), 0600), 0); }, "top"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir root;
        test::write_file(root / ".env", "QV_FROM=top\n");
        test::write_file(root / "elsewhere.env", "QV_FROM=elsewhere\n");
        // A shared folder like /tmp: anyone may put entries there, only their owner may change them.
        const fs::path shared = root / "shared";
        fs::create_directories(shared / "work");
        fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
        c.make(shared / ".env", root / "elsewhere.env");
        test::ScopedEnv from("QV_FROM", std::nullopt);
        ASSERT_TRUE(dotenv::load(shared / "work").has_value());
        EXPECT_EQ(env("QV_FROM"), c.loaded);
    }
}

// The same rule seen from an ordinary user: root's file is trusted, another user's is not.
TEST(Dotenv, AnOrdinaryUserTrustsOwnAndRootFilesOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    const auto user = test::other_user(0);
    const auto stranger = test::other_user(1);
    ASSERT_TRUE(user && stranger);
    namespace fs = std::filesystem;
    for (const auto& [owner, loaded] : std::vector<std::pair<uid_t, std::string>>{
             {0, "shared"}, {*user, "shared"}, {*stranger, "top"}}) {
        SCOPED_TRACE(owner);
        test::TempDir root;
        fs::permissions(root.path(), fs::perms::all | fs::perms::sticky_bit);
        test::write_file(root / ".env", "QV_FROM=top\n");
        ASSERT_EQ(::chown((root / ".env").c_str(), *user, *user), 0);
        fs::create_directories(root / "shared" / "work");
        test::write_file(root / "shared" / ".env", "QV_FROM=shared\n");
        ASSERT_EQ(::chown((root / "shared" / ".env").c_str(), owner, owner), 0);
        const std::string got = test::run_as(*user, [&] {
            ::unsetenv("QV_FROM");
            auto r = dotenv::load(root / "shared" / "work");
            const char* v = std::getenv("QV_FROM");
            return r ? std::string(v ? v : "<unset>") : "<" + r.error() + ">";
        });
        EXPECT_EQ(got, loaded);
    }
}
