// The program's temporary files against another user of the same machine, who plants folders,
// files and links in the shared temporary folder (the kernel's protected_symlinks left as it
// is): the per-user folder, the extracted jar and the capture copy, through the real commands.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "memory_host.hpp"
#include "commands/table.hpp"
#include "platform/platform.hpp"
#include "runtime/runtime.hpp"
#include "scrcpy/adb.hpp"
#include "scrcpy/manager.hpp"
#include "loopback_http.hpp"
#include "state.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

const std::string kShot = std::string("\x89PNG\r\n\x1a\nprivate picture", 23);

struct Entry {
    bool exists = false;
    bool link = false;
    bool dir = false;
    uid_t uid = 0;
    mode_t mode = 0;
};

Entry entry(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return {};
    return {true, S_ISLNK(st.st_mode), S_ISDIR(st.st_mode), st.st_uid, st.st_mode & 07777};
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    return out;
}

std::string errno_name(int err) { return err == 0 ? "ok" : platform::os_error_text(err); }

class PrivateFiles : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
        auto other = test::other_user();
        ASSERT_TRUE(other);
        other_ = *other;
        // The shared temporary folder, as /tmp is: anyone may add entries, only their owner may
        // remove or rename them.
        fs::permissions(tmp_.path(), fs::perms::all | fs::perms::sticky_bit);
        fs::permissions(home_.path(), fs::perms::all);
        test::write_file(precious_, "the user's own file");
        test::log_capture()->clear();
    }

    // The folder the program must use: "quorvel-<uid>" in the shared folder. (Not to be called
    // as the other user: it would name theirs.)
    fs::path own() const { return tmp_ / fmt::format("quorvel-{}", ::geteuid()); }

    // Runs `body` as the other user; it answers "" or what went wrong.
    void as_other(const std::function<std::string()>& body) {
        EXPECT_EQ(test::run_as(other_, body), "") << "the other user's part";
    }

    // The other user's plants: links at every name the capture copy can take from now on.
    void plant_links(const fs::path& dir, const fs::path& target) {
        as_other([dir, target] {
            const auto now = static_cast<long long>(std::time(nullptr));
            for (long long t = now - 1; t < now + 30; ++t) {
                const fs::path link = dir / fmt::format("quorvel_{}.png", t);
                if (::symlink(target.c_str(), link.c_str()) != 0) return "symlink: " + errno_name(errno);
            }
            return std::string();
        });
    }

    commands::Answer call(const std::string& name, Json args) {
        commands::CallContext ctx;
        ctx.app = host_;
        ctx.state = state_;
        return rt::block_on(commands::call_command(name, std::move(args), ctx));
    }

    // The stand-in capture tool at the portable tool's place, dropping `kShot`.
    void install_capture_tool() {
        const fs::path tool = home_ / "quorvel/sharex/ShareX";
        fs::create_directories(tool.parent_path());
        fs::copy_file(fs::path(QUORVEL_TEST_FAKES) / "sharex_standin.sh", tool);
        fs::permissions(tool, fs::perms::owner_all);
        test::write_file(home_ / "shot.png", kShot);
    }
    fs::path month() const { return home_ / "quorvel/sharex/Screenshots" / test::month_name(); }

    uid_t other_ = 0;
    test::TempDir tmp_, home_;
    test::ScopedEnv tmp_env_{"TMPDIR", tmp_.path().string()};
    test::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", std::nullopt};
    test::ScopedEnv home_env_{"HOME", home_.path().string()};
    test::ScopedEnv shot_env_{"FAKE_SHAREX_PNG", (home_ / "shot.png").string()};
    fs::path precious_ = home_ / "precious.txt";
    std::shared_ptr<MemoryHost> host_ = std::make_shared<MemoryHost>();
    std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
};

TEST_F(PrivateFiles, TheFolderIsTheUsersAlone) {
    auto dir = platform::private_temp_folder();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, own());
    const Entry made = entry(own());
    EXPECT_TRUE(made.dir && !made.link);
    EXPECT_EQ(made.uid, ::geteuid());
    EXPECT_EQ(made.mode, 0700u);

    // The other user can neither look in nor put anything there.
    as_other([d = *dir] {
        const int fd = ::open((d / "planted").c_str(), O_WRONLY | O_CREAT, 0666);
        if (fd >= 0) return std::string("created a file inside");
        if (errno != EACCES) return "create: " + errno_name(errno);
        if (::open(d.c_str(), O_RDONLY | O_DIRECTORY) >= 0) return std::string("listed the folder");
        return std::string();
    });

    // An own folder left wider (by hand, or an earlier version) is narrowed again.
    fs::permissions(own(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    ASSERT_TRUE(platform::private_temp_folder());
    EXPECT_EQ(entry(own()).mode, 0700u);
}

TEST_F(PrivateFiles, WhatAnotherUserPlantsInItsPlaceIsRefusedAndLeftAlone) {
    const fs::path target = home_ / "target";
    struct Case {
        const char* what;
        std::function<std::string(const fs::path&)> plant;  // as the other user
        std::string fault;
    };
    const std::string other = std::to_string(other_);
    const std::vector<Case> cases = {
        // The observed case: a folder of theirs, 0755, was reported as "writable by other users".
        {"their folder", [](const fs::path& p) { return ::mkdir(p.c_str(), 0755) == 0 ? "" : errno_name(errno); },
         " belongs to another user (uid " + other + ")"},
        {"their open folder", [](const fs::path& p) {
             if (::mkdir(p.c_str(), 0777) != 0 || ::chmod(p.c_str(), 0777) != 0) return errno_name(errno);
             return std::string();
         }, " belongs to another user (uid " + other + ")"},
        {"a link to the user's folder", [&target](const fs::path& p) {
             return ::symlink(target.c_str(), p.c_str()) == 0 ? "" : errno_name(errno);
         }, " is a symbolic link"},
        {"a file", [](const fs::path& p) {
             const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
             if (fd < 0) return errno_name(errno);
             ::close(fd);
             return std::string();
         }, " is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(target);
        as_other([&c, place = own()] { return c.plant(place); });

        auto dir = platform::private_temp_folder();
        ASSERT_FALSE(dir);
        EXPECT_EQ(dir.error(), own().string() + c.fault);
        auto jar = scrcpy::locate_server_jar(host_);
        ASSERT_FALSE(jar);
        EXPECT_EQ(jar.error(), "create temp dir failed: " + own().string() + c.fault);

        // Nothing was written into the plant or through it.
        EXPECT_TRUE(names_in(target).empty());
        if (entry(own()).dir) {
            EXPECT_TRUE(names_in(own()).empty());
        }
        fs::remove_all(own());  // a link goes, not what it points to
        fs::remove_all(target);
    }
}

TEST_F(PrivateFiles, AParentWhereOthersCanSwapTheFolderIsRefused) {
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string fault;
    };
    const std::vector<Case> cases = {
        {"writable by all without the sticky bit", [&] { fs::permissions(tmp_.path(), fs::perms::all); },
         " lets other users replace its entries (owner uid 0, mode 0777)"},
        {"another user's", [&] {
             fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
             ASSERT_EQ(::chown(tmp_.path().c_str(), other_, other_), 0);
         }, fmt::format(" lets other users replace its entries (owner uid {}, mode 0755)", other_)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        auto dir = platform::private_temp_folder();
        ASSERT_FALSE(dir);
        EXPECT_EQ(dir.error(), tmp_.path().string() + c.fault);
        EXPECT_FALSE(entry(own()).exists);
    }
}

TEST_F(PrivateFiles, ASoundSessionRuntimeFolderComesFirst) {
    const fs::path run = home_ / "run";
    struct Case {
        const char* what;
        std::function<void()> make;
        std::optional<std::string> value;  // none: the folder's path
        bool used;
    };
    const std::vector<Case> cases = {
        {"the user's, 0700", [&] { fs::create_directory(run); fs::permissions(run, fs::perms::owner_all); },
         std::nullopt, true},
        {"open to others", [&] { fs::create_directory(run); fs::permissions(run, fs::perms::all); }, std::nullopt,
         false},
        {"another user's", [&] {
             fs::create_directory(run);
             fs::permissions(run, fs::perms::owner_all);
             ASSERT_EQ(::chown(run.c_str(), other_, other_), 0);
         }, std::nullopt, false},
        {"missing", [] {}, std::nullopt, false},
        {"relative", [] {}, std::string("run"), false},
        {"empty", [] {}, std::string(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        test::ScopedEnv xdg("XDG_RUNTIME_DIR", c.value ? *c.value : run.string());
        const fs::path expected = c.used ? run / "quorvel" : own();
        EXPECT_EQ(platform::private_temp_path(), expected);
        auto dir = platform::private_temp_folder();
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(*dir, expected);
        EXPECT_EQ(entry(expected).mode, 0700u);
        fs::remove_all(run);
        fs::remove_all(own());
    }
}

TEST_F(PrivateFiles, AnOrdinaryUserGetsAFolderNamedForThemAndRefusesRoots) {
    const std::string out = test::run_as(other_, [] {
        auto first = platform::private_temp_folder();
        if (!first) return "first: " + first.error();
        const Entry e = entry(*first);
        return fmt::format("{} {} {:o}", first->filename().string(), e.uid, e.mode);
    });
    EXPECT_EQ(out, fmt::format("quorvel-{} {} 700", other_, other_));

    // Root's folder in that place is not theirs either.
    fs::remove_all(tmp_ / fmt::format("quorvel-{}", other_));
    fs::create_directory(tmp_ / fmt::format("quorvel-{}", other_));
    const std::string refused = test::run_as(other_, [] {
        auto dir = platform::private_temp_folder();
        return dir ? std::string("accepted") : dir.error();
    });
    EXPECT_EQ(refused, (tmp_ / fmt::format("quorvel-{}", other_)).string() + " belongs to another user (uid 0)");
}

TEST_F(PrivateFiles, TheJarIsPutInPlaceWholeAndForTheUserOnly) {
    auto jar = scrcpy::locate_server_jar(host_);
    ASSERT_TRUE(jar) << jar.error();
    EXPECT_EQ(*jar, own() / "scrcpy-server.jar");
    EXPECT_EQ(entry(*jar).mode, 0600u);
    EXPECT_EQ(names_in(own()), std::vector<std::string>{"scrcpy-server.jar"}) << "no part file stays behind";

    // Mirroring through the command refuses a planted folder with the right text.
    fs::remove_all(own());
    as_other([p = own()] { return ::mkdir(p.c_str(), 0755) == 0 ? "" : errno_name(errno); });
    test::write_script(home_ / "quorvel/adb/platform-tools/adb",
                       "#!/bin/sh\n[ \"$1\" = version ] && printf 'Android Debug Bridge version 1.0.41\\n"
                       "Version 35.0.2-test\\n'\nexit 0\n");
    state_->scrcpy_manager = std::make_shared<rt::Mutex<scrcpy::ScrcpyManager>>();
    const auto answer = call("start_scrcpy_stream", {{"onFrame", "__CHANNEL__:1"}});
    ASSERT_TRUE(answer.ok) << answer.body;
    const Json body = Json::parse(answer.body);
    EXPECT_EQ(body["success"], false);
    EXPECT_EQ(body["message"], fmt::format("create temp dir failed: {} belongs to another user (uid {})",
                                           own().string(), other_));
    EXPECT_TRUE(names_in(own()).empty());
}

TEST_F(PrivateFiles, LinksAtThePredictableCaptureNamesReachNothing) {
    install_capture_tool();
    // The observed attack: links at /tmp/quorvel_<unix-seconds>.png into a file of the user.
    plant_links(tmp_.path(), precious_);

    // While the search runs, the copy is in the user's folder and only the user can read it.
    std::vector<std::string> seen;
    test::LoopbackHttpServer server([&](const test::LoopbackHttpServer::Request&) {
        const Entry dir = entry(own());
        seen.push_back(fmt::format("folder {:o} uid {}", dir.mode, dir.uid));
        for (const auto& name : names_in(own())) {
            const Entry f = entry(own() / name);
            seen.push_back(fmt::format("{} {:o} uid {} {}", name.substr(0, 8), f.mode, f.uid,
                                       test::read_file(own() / name) == kShot ? "the picture" : "something else"));
        }
        return test::json_reply("{}");
    });

    const auto answer = call("capture_and_search", {{"port", server.port()}});

    ASSERT_TRUE(answer.ok) << answer.body;
    EXPECT_EQ(seen, (std::vector<std::string>{"folder 700 uid 0", "quorvel_ 600 uid 0 the picture"}));
    EXPECT_EQ(test::read_file(precious_), "the user's own file");
    EXPECT_TRUE(names_in(own()).empty()) << "the copy is gone";
}

TEST_F(PrivateFiles, AFolderAnotherUserPlantedStopsTheCopyNotTheCapture) {
    install_capture_tool();
    as_other([p = own()] { return ::mkdir(p.c_str(), 0777) == 0 && ::chmod(p.c_str(), 0777) == 0 ? "" : errno_name(errno); });
    plant_links(own(), precious_);
    test::LoopbackHttpServer server(test::json_reply("{}"));

    const auto answer = call("capture_and_search", {{"port", server.port()}});

    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.body,
              fmt::format("复制截图文件失败: {} belongs to another user (uid {})", own().string(), other_));
    EXPECT_EQ(test::read_file(precious_), "the user's own file");
    EXPECT_EQ(test::read_file(month() / "capture.png"), kShot) << "the screenshot stays where the tool put it";
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(names_in(own()).size(), 31u) << "the other user's links are left alone";
}

}  // namespace
