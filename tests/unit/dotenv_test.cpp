#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>

#include "dotenv.hpp"
#include "platform/platform.hpp"
#include "test_support.hpp"

using namespace quorvel;

namespace {
using test::env_value;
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

// Each case: the text, the variables it gives, and the line that stops it (0: none) with why.
TEST(Dotenv, ParseTable) {
    using Vars = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* what;
        std::string text;
        Vars vars;
        std::size_t error_line;
        std::string error;
    };
    const std::string nul(1, '\0');
    test::ScopedEnv outside("QV_OUTSIDE", "out");
    test::ScopedEnv unset("QV_UNSET", std::nullopt);
    const std::vector<Case> cases = {
        {"a bad line stops the parse there", "A=1\nB=2\nthis is not a pair\nC=3\n", {{"A", "1"}, {"B", "2"}}, 3,
         "expected '=' after key this"},
        {"a chain of substitutions", "A=1\nB=$A$A\nC=${B}-$A\nD=\"<$C>\"\n",
         {{"A", "1"}, {"B", "11"}, {"C", "11-1"}, {"D", "<11-1>"}}, 0, ""},
        {"the latest value of a key is the one substituted", "A=1\nA=2\nB=$A\nA=3\nC=${A}\n",
         {{"A", "1"}, {"A", "2"}, {"B", "2"}, {"A", "3"}, {"C", "3"}}, 0, ""},
        {"the file before the environment, unknown is empty", "QV_OUTSIDE=in\nA=$QV_OUTSIDE.$QV_UNSET.${QV_UNSET}$\n",
         {{"QV_OUTSIDE", "in"}, {"A", "in..$"}}, 0, ""},
        {"the environment when the file has none", "A=$QV_OUTSIDE\n", {{"A", "out"}}, 0, ""},
        {"an unterminated ${", "A=1\nB=${A\n", {{"A", "1"}}, 2, "unterminated ${"},
        // The environment cannot carry a NUL: a value must not be cut short at it in silence.
        {"a NUL in a plain value", "A=1\nB=x" + nul + "y\nC=3\n", {{"A", "1"}}, 2, "NUL byte"},
        {"a NUL in a double-quoted value", "A=1\nB=\"x" + nul + "y\"\n", {{"A", "1"}}, 2, "NUL byte"},
        {"a NUL in a single-quoted value over lines", "A=1\nB='x\n" + nul + "'\n", {{"A", "1"}}, 2, "NUL byte"},
        {"a NUL in a ${name}", "A=1\nB=${A" + nul + "}\n", {{"A", "1"}}, 2, "NUL byte"},
        {"a NUL in a key", "A=1\n" + nul + "B=2\n", {{"A", "1"}}, 2, "NUL byte"},
        {"a NUL in a comment", "A=1\n# x" + nul + "\nB=2\n", {{"A", "1"}}, 2, "NUL byte"},
        {"a NUL after a quoted value", "A='1'" + nul + "\n", {}, 1, "NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = dotenv::parse(c.text);
        EXPECT_EQ(r.vars, c.vars);
        EXPECT_EQ(r.error_line, c.error_line);
        EXPECT_EQ(r.error.value_or(""), c.error);
    }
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
    EXPECT_FALSE(r.file.has_value());  // the bad third line ends the loading
    EXPECT_TRUE(r.report.skipped.empty()) << "a folder of that name is passed by in silence";
    EXPECT_EQ(env_value("QV_FIRST"), "bom-ok");
    EXPECT_EQ(env_value("QV_KEEP"), "from-env");
    EXPECT_EQ(env_value("QV_AFTER"), std::nullopt);
}

// A file over the limit is refused unread, with its size, and ends the search: the one above it
// is not taken in its place. One of exactly the limit loads.
TEST(Dotenv, AFileOverTheSizeLimitIsRefused) {
    test::TempDir root;
    std::filesystem::create_directories(root / "work");
    test::write_file(root / ".env", "QV_FROM=above\n");
    const std::string text = "QV_FROM=work\n#";
    // A larger one is that file grown (sparse, with NUL bytes that must never be read).
    for (const std::uintmax_t size : {dotenv::kMaxBytes, dotenv::kMaxBytes + 1, 400 * dotenv::kMaxBytes}) {
        SCOPED_TRACE(size);
        test::ScopedEnv from("QV_FROM", std::nullopt);
        test::write_file(root / "work" / ".env", text + std::string(dotenv::kMaxBytes - text.size() - 1, '-') + "\n");
        std::filesystem::resize_file(root / "work" / ".env", size);
        const auto r = dotenv::load(root / "work");
        if (size <= dotenv::kMaxBytes) {
            ASSERT_TRUE(r.file.has_value()) << r.file.error();
            EXPECT_EQ(env_value("QV_FROM"), "work");
            EXPECT_TRUE(r.report.skipped.empty());
            continue;
        }
        EXPECT_FALSE(r.file.has_value());
        EXPECT_EQ(env_value("QV_FROM"), std::nullopt);
        ASSERT_EQ(r.report.skipped.size(), 1u);
        EXPECT_EQ(r.report.skipped[0].path, root / "work" / ".env");
        EXPECT_EQ(r.report.skipped[0].reason, "it is larger than 1048576 bytes (" + std::to_string(size) + " bytes)");
        EXPECT_FALSE(r.report.stopped);
    }
}

// A bad line keeps the variables before it and is reported with its number, not its text.
TEST(Dotenv, ALineThatStopsTheLoadingIsReported) {
    test::TempDir root;
    test::write_file(root / ".env", "QV_ONE=1\nQV_SECRET=\"hunter2\n");
    test::ScopedEnv one("QV_ONE", std::nullopt), secret("QV_SECRET", std::nullopt);
    const auto r = dotenv::load(root.path());
    EXPECT_EQ(env_value("QV_ONE"), "1");
    EXPECT_EQ(env_value("QV_SECRET"), std::nullopt);
    ASSERT_TRUE(r.report.stopped);
    EXPECT_EQ(r.report.stopped->path, root / ".env");
    EXPECT_EQ(r.report.stopped->line, 2u);
    EXPECT_EQ(r.report.stopped->why, "unterminated double quote");
}

TEST(Dotenv, InvalidUnicodeInTheEnvironmentIsReplaced) {
    test::TempDir root;
    test::write_file(root.path() / ".env", "QV_BYTES=clean\n");
    test::ScopedEnv bytes("QV_BYTES", std::string("\xFF\xFE"));
    ASSERT_TRUE(dotenv::load(root.path()).file.has_value());
    EXPECT_EQ(env_value("QV_BYTES"), "clean");
}

TEST(Dotenv, NoFileAnywhere) {
    test::TempDir root;
    // Only meaningful when no ancestor of the temp folder holds a .env.
    if (platform::find_trusted_file(root.path().parent_path(), ".env", dotenv::kMaxBytes).found)
        GTEST_SKIP() << "a .env exists above the temp folder";
    EXPECT_FALSE(dotenv::load(root.path()).file.has_value());
}

// A `.env` counts only when the user can trust it: a plain file of theirs or root's that no one
// else may write. Any other is passed over, with the reason kept for the log, and the one above
// it is used. A link is never followed, not even the user's own: its target could be swapped.
TEST(Dotenv, FilesOthersControlArePassedOverWithTheReason) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
    const auto other = test::other_user();
    ASSERT_TRUE(other);
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        std::function<void(const fs::path& env, const fs::path& own_file)> make;
        const char* loaded;
        std::string reason;  // empty: nothing skipped
    };
    const auto write = [](const fs::path& p, fs::perms mode) {
        test::write_file(p, "QV_FROM=shared\n");
        fs::permissions(p, mode);
    };
    const auto rw_r_r = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    const std::vector<Case> cases = {
        {"own", [&](const fs::path& env, const fs::path&) { write(env, rw_r_r); }, "shared", ""},
        {"another user's", [&](const fs::path& env, const fs::path&) {
             write(env, rw_r_r);
             ASSERT_EQ(::chown(env.c_str(), *other, *other), 0);
         }, "top", "it belongs to another user (uid " + std::to_string(*other) + ")"},
        // What a umask of 002 makes: the user's own file, but the group may change it.
        {"group-writable", [&](const fs::path& env, const fs::path&) { write(env, rw_r_r | fs::perms::group_write); },
         "top", "other users may change it (mode 0664)"},
        {"world-writable", [&](const fs::path& env, const fs::path&) { write(env, rw_r_r | fs::perms::others_write); },
         "top", "other users may change it (mode 0646)"},
        {"own link to an own file", [&](const fs::path& env, const fs::path& own) { fs::create_symlink(own, env); },
         "top", "it is a symbolic link"},
        {"another user's link to an own file", [&](const fs::path& env, const fs::path& own) {
             fs::create_symlink(own, env);
             ASSERT_EQ(::lchown(env.c_str(), *other, *other), 0);
         }, "top", "it is a symbolic link"},
        {"a pipe", [&](const fs::path& env, const fs::path&) { ASSERT_EQ(::mkfifo(env.c_str(), 0600), 0); }, "top",
         "it is not a regular file"},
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
        const auto r = dotenv::load(shared / "work");
        ASSERT_TRUE(r.file.has_value()) << r.file.error();
        EXPECT_EQ(env_value("QV_FROM"), c.loaded);
        EXPECT_EQ(*r.file, fs::path(std::string(c.loaded) == "top" ? root / ".env" : shared / ".env"));
        if (c.reason.empty()) {
            EXPECT_TRUE(r.report.skipped.empty());
        } else {
            ASSERT_EQ(r.report.skipped.size(), 1u);
            EXPECT_EQ(r.report.skipped[0].path, shared / ".env");
            EXPECT_EQ(r.report.skipped[0].reason, c.reason);
        }
    }
}

// The observed attack: another user owns a folder above the working folder and keeps swapping
// its `.env` between a file of theirs and a link to a file of the user's. However the swaps fall,
// the loader takes neither: the file above is used every time.
TEST(Dotenv, ALinkSwappedInWhileLoadingIsNeverFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const auto attacker = test::other_user();
    ASSERT_TRUE(attacker);
    namespace fs = std::filesystem;
    test::TempDir root;
    test::write_file(root / ".env", "QV_FROM=top\n");
    test::write_file(root / "secret.env", "QV_FROM=secret\n");
    fs::permissions(root / "secret.env", fs::perms::owner_read | fs::perms::owner_write);
    const fs::path attic = root / "attic";
    fs::create_directories(attic / "work");
    ASSERT_EQ(::chown(attic.c_str(), *attacker, *attacker), 0);

    // The attacker's file and link stand ready; the loop swaps the two names as fast as it can.
    test::write_file(attic / ".env", "QV_FROM=attacker\n");
    fs::create_symlink(root / "secret.env", attic / ".env.other");
    ASSERT_EQ(::lchown((attic / ".env").c_str(), *attacker, *attacker), 0);
    ASSERT_EQ(::lchown((attic / ".env.other").c_str(), *attacker, *attacker), 0);
    const std::string env_name = (attic / ".env").string(), other_name = (attic / ".env.other").string();
    const pid_t swapper = ::fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::setgroups(0, nullptr) != 0 || ::setgid(*attacker) != 0 || ::setuid(*attacker) != 0) ::_exit(1);
        const std::time_t give_up = std::time(nullptr) + 60;
        while (std::time(nullptr) < give_up)
            ::renameat2(AT_FDCWD, env_name.c_str(), AT_FDCWD, other_name.c_str(), RENAME_EXCHANGE);
        ::_exit(0);
    }

    std::map<std::string, int> loaded, reasons;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < deadline; ++i) {
        test::ScopedEnv from("QV_FROM", std::nullopt);
        const auto r = dotenv::load(attic / "work");
        ++loaded[env_value("QV_FROM").value_or("<unset>")];
        for (const auto& s : r.report.skipped) ++reasons[s.reason];
    }
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);

    EXPECT_EQ(loaded.count("secret"), 0u) << "a link was followed " << loaded["secret"] << " times";
    EXPECT_EQ(loaded.count("attacker"), 0u);
    EXPECT_GT(loaded["top"], 0);
    // Both states of the swap were met, or the race was never run.
    EXPECT_GT(reasons["it is a symbolic link"], 0);
    EXPECT_GT(reasons["it belongs to another user (uid " + std::to_string(*attacker) + ")"], 0);
}

// The same rule seen from an ordinary user: root's file is trusted, another user's is not, and
// one the user may not read ends the search (it is recorded too).
TEST(Dotenv, AnOrdinaryUserTrustsOwnAndRootFilesOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    const auto user = test::other_user(0);
    const auto stranger = test::other_user(1);
    ASSERT_TRUE(user && stranger);
    namespace fs = std::filesystem;
    struct Case {
        uid_t owner;
        fs::perms mode;
        std::string got;
    };
    const auto rw_r_r = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    const auto rw = fs::perms::owner_read | fs::perms::owner_write;
    for (const auto& c : std::vector<Case>{
             {0, rw_r_r, "shared"},
             {*user, rw_r_r, "shared"},
             {*stranger, rw_r_r, "top; skipped: it belongs to another user (uid " + std::to_string(*stranger) + ")"},
             {0, rw, "<.env not found>; skipped: it cannot be read: Permission denied (os error 13)"}}) {
        SCOPED_TRACE(c.got);
        test::TempDir root;
        fs::permissions(root.path(), fs::perms::all | fs::perms::sticky_bit);
        test::write_file(root / ".env", "QV_FROM=top\n");
        ASSERT_EQ(::chown((root / ".env").c_str(), *user, *user), 0);
        fs::create_directories(root / "shared" / "work");
        test::write_file(root / "shared" / ".env", "QV_FROM=shared\n");
        fs::permissions(root / "shared" / ".env", c.mode);
        ASSERT_EQ(::chown((root / "shared" / ".env").c_str(), c.owner, c.owner), 0);
        const std::string got = test::run_as(*user, [&] {
            ::unsetenv("QV_FROM");
            auto r = dotenv::load(root / "shared" / "work");
            const char* v = std::getenv("QV_FROM");
            std::string out = r.file ? std::string(v ? v : "<unset>") : "<" + r.file.error() + ">";
            for (const auto& skipped : r.report.skipped) {
                if (skipped.path != root / "shared" / ".env") return "skipped " + skipped.path.string();
                out += "; skipped: " + skipped.reason;
            }
            return out;
        });
        EXPECT_EQ(got, c.got);
    }
}
