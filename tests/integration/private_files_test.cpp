// The program's temporary files against another user of the same machine, who plants folders,
// files and links in the shared temporary folder (the kernel's protected_symlinks left as it
// is): the per-user folder (and the fresh one that stands in when the usual one is taken), the
// extracted jar and the capture copy, through the real commands.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <tuple>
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
#include "util/temp_folder.hpp"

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
    EXPECT_EQ(dir->path, own());
    EXPECT_EQ(dir->replaced, std::nullopt);
    const Entry made = entry(own());
    EXPECT_TRUE(made.dir && !made.link);
    EXPECT_EQ(made.uid, ::geteuid());
    EXPECT_EQ(made.mode, 0700u);

    // The other user can neither look in nor put anything there.
    as_other([d = dir->path] {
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

// The observed block: another user who takes "quorvel-<uid>" first. A user's code, run as that
// user, gets a fresh folder of its own beside it (and keeps it for the run), records which, and
// leaves the plant alone.
TEST_F(PrivateFiles, WhatAnotherUserPlantsInItsPlaceIsLeftAloneAndAFreshFolderServes) {
    const auto victim_id = test::other_user(1);
    ASSERT_TRUE(victim_id);
    const uid_t victim = *victim_id;
    const fs::path usual = tmp_ / fmt::format("quorvel-{}", victim);
    // A folder of the victim's that a link may point at; nothing may land in it.
    const fs::path target = home_ / "target";
    struct Case {
        const char* what;
        std::function<std::string(const fs::path&)> plant;  // as the other user, unless `by_root`
        std::string fault;
        bool by_root = false;
    };
    const std::string other = std::to_string(other_);
    const std::vector<Case> cases = {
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
        {"root's folder", [](const fs::path& p) { return ::mkdir(p.c_str(), 0755) == 0 ? "" : errno_name(errno); },
         " belongs to another user (uid 0)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(target);
        ASSERT_EQ(::chown(target.c_str(), victim, victim), 0);
        if (c.by_root) {
            ASSERT_EQ(c.plant(usual), "");
        } else {
            as_other([&c, usual] { return c.plant(usual); });
        }
        const Entry planted = entry(usual);

        // The victim's run: the folder twice, then the jar, as mirroring takes it.
        const std::string report = test::run_as(victim, [] {
            test::log_capture()->clear();
            auto first = temp_folder::private_folder();
            if (!first) return "refused: " + first.error();
            auto again = temp_folder::private_folder();
            auto jar = scrcpy::locate_server_jar(nullptr);
            if (!jar) return "no jar: " + jar.error();
            const Entry dir = entry(*first), file = entry(*jar);
            std::string out = fmt::format("{}\n{} {:o} {}\n{} {:o}\n", first->string(), dir.uid, dir.mode,
                                          again && *again == *first ? "kept" : "changed", file.uid, file.mode);
            out += jar->parent_path() == *first ? "jar inside\n" : "jar elsewhere: " + jar->string() + "\n";
            for (const auto& r : test::log_capture()->records())
                if (r.level == log::Level::Warn) out += r.target + ": " + r.message + "\n";
            return out;
        });

        std::vector<std::string> lines;
        for (std::size_t at = 0, nl; (nl = report.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(report.substr(at, nl - at));
        ASSERT_EQ(lines.size(), 5u) << report;
        const fs::path fresh = lines[0];
        EXPECT_EQ(fresh.parent_path(), tmp_.path());
        EXPECT_EQ(fresh.filename().string().rfind(fmt::format("quorvel-{}-", victim), 0), 0u) << fresh;
        EXPECT_EQ(lines[1], fmt::format("{} 700 kept", victim));
        EXPECT_EQ(lines[2], fmt::format("{} 600", victim)) << "the jar is the victim's alone";
        EXPECT_EQ(lines[3], "jar inside");
        EXPECT_EQ(lines[4], fmt::format("quorvel_lib::util::temp_folder: {}{}; using the fresh private folder {} "
                                        "instead", usual.string(), c.fault, fresh.string()))
            << "said once, for the first call";

        // The plant is as it was, and nothing went into it or through it.
        const Entry after = entry(usual);
        EXPECT_EQ(std::tie(after.exists, after.link, after.dir, after.uid, after.mode),
                  std::tie(planted.exists, planted.link, planted.dir, planted.uid, planted.mode));
        EXPECT_TRUE(names_in(target).empty());
        if (after.dir) {
            EXPECT_TRUE(names_in(usual).empty());
        }
        fs::remove_all(usual);  // a link goes, not what it points to
        fs::remove_all(fresh);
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
        EXPECT_EQ(dir->path, expected);
        EXPECT_EQ(entry(expected).mode, 0700u);
        fs::remove_all(run);
        fs::remove_all(own());
    }
}

TEST_F(PrivateFiles, AnOrdinaryUserGetsAFolderNamedForThem) {
    const std::string out = test::run_as(other_, [] {
        auto first = platform::private_temp_folder();
        if (!first) return "first: " + first.error();
        const Entry e = entry(first->path);
        return fmt::format("{} {} {:o}", first->path.filename().string(), e.uid, e.mode);
    });
    EXPECT_EQ(out, fmt::format("quorvel-{} {} 700", other_, other_));
}

TEST_F(PrivateFiles, TheJarIsPutInPlaceWholeAndForTheUserOnly) {
    auto jar = scrcpy::locate_server_jar(host_);
    ASSERT_TRUE(jar) << jar.error();
    EXPECT_EQ(*jar, own() / "scrcpy-server.jar");
    EXPECT_EQ(entry(*jar).mode, 0600u);
    EXPECT_EQ(names_in(own()), std::vector<std::string>{"scrcpy-server.jar"}) << "no part file stays behind";

    // A planted folder no longer stops mirroring: the jar pushed to the phone comes from a fresh
    // folder of the user's. (The stand-in adb refuses the tunnel, which ends the start there.)
    const std::string jar_bytes = test::read_file(*jar);
    fs::remove_all(own());
    as_other([p = own()] { return ::mkdir(p.c_str(), 0755) == 0 ? "" : errno_name(errno); });
    const fs::path adb_log = home_ / "adb.log";
    test::write_script(home_ / "quorvel/adb/platform-tools/adb",
                       "#!/bin/sh\necho \"$*\" >> '" + adb_log.string() + "'\n"
                       "[ \"$1\" = version ] && printf 'Android Debug Bridge version 1.0.41\\n"
                       "Version 35.0.2-test\\n'\n[ \"$1\" = reverse ] && exit 1\nexit 0\n");
    state_->scrcpy_manager = std::make_shared<rt::Mutex<scrcpy::ScrcpyManager>>();
    const auto answer = call("start_scrcpy_stream", {{"onFrame", "__CHANNEL__:1"}});
    ASSERT_TRUE(answer.ok) << answer.body;
    EXPECT_EQ(Json::parse(answer.body)["success"], false);
    EXPECT_TRUE(names_in(own()).empty()) << "nothing was put into the other user's folder";

    std::string pushed;
    for (std::size_t at = 0, nl; (nl = test::read_file(adb_log).find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = test::read_file(adb_log).substr(at, nl - at);
        if (line.rfind("push ", 0) == 0) pushed = line;
    }
    ASSERT_FALSE(pushed.empty()) << test::read_file(adb_log);
    const fs::path sent = pushed.substr(5, pushed.find(' ', 5) - 5);
    EXPECT_EQ(sent.filename(), "scrcpy-server.jar");
    EXPECT_EQ(sent.parent_path().parent_path(), tmp_.path());
    EXPECT_NE(sent.parent_path(), own());
    EXPECT_EQ(entry(sent.parent_path()).mode, 0700u);
    EXPECT_EQ(entry(sent).mode, 0600u);
    EXPECT_EQ(test::read_file(sent), jar_bytes) << "the same jar as ever";
    fs::remove_all(sent.parent_path());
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

TEST_F(PrivateFiles, AFolderAnotherUserPlantedDoesNotStopTheCapture) {
    install_capture_tool();
    as_other([p = own()] { return ::mkdir(p.c_str(), 0777) == 0 && ::chmod(p.c_str(), 0777) == 0 ? "" : errno_name(errno); });
    plant_links(own(), precious_);
    std::vector<std::string> seen;
    fs::path fresh;
    test::LoopbackHttpServer server([&](const test::LoopbackHttpServer::Request&) {
        for (const auto& name : names_in(tmp_.path()))
            if (name.rfind(fmt::format("quorvel-{}-", ::geteuid()), 0) == 0) fresh = tmp_ / name;
        const Entry dir = entry(fresh);
        seen.push_back(fmt::format("folder {:o} uid {}", dir.mode, dir.uid));
        for (const auto& name : names_in(fresh)) {
            if (name == ".run-lock") continue;  // the run's marker, below
            const Entry f = entry(fresh / name);
            seen.push_back(fmt::format("{} {:o} uid {} {}", name.substr(0, 8), f.mode, f.uid,
                                       test::read_file(fresh / name) == kShot ? "the picture" : "something else"));
        }
        return test::json_reply("{}");
    });

    const auto answer = call("capture_and_search", {{"port", server.port()}});

    ASSERT_TRUE(answer.ok) << answer.body;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(seen, (std::vector<std::string>{"folder 700 uid 0", "quorvel_ 600 uid 0 the picture"}));
    EXPECT_EQ(test::read_file(precious_), "the user's own file");
    // The copy is gone; the marker that tells other runs that this one lives stays as long as it does.
    EXPECT_EQ(names_in(fresh), std::vector<std::string>{".run-lock"});
    EXPECT_EQ(entry(fresh / ".run-lock").mode, 0600u);
    EXPECT_FALSE(fs::exists(month() / "capture.png")) << "the screenshot left its folder";
    EXPECT_EQ(names_in(own()).size(), 31u) << "the other user's links are left alone";
    fs::remove_all(fresh);
}

// At the program's end what the run keeps in the temporary folder goes: the copy of a call still
// under way, and the fresh folder made when the usual one was taken, with all it holds. What is
// not the run's stays.
TEST_F(PrivateFiles, TheRunsLeftoversGoAtItsEnd) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(kShot.data()), kShot.size());
    {
        // The usual folder, which another run of the program shares.
        const temp_folder::TempFile pending("quorvel_1.png");
        ASSERT_EQ(pending.path().parent_path(), own());
        ASSERT_TRUE(platform::put_private_file(pending.path(), bytes));
        test::write_file(own() / "quorvel_2.png", "another run's capture");
        temp_folder::remove_leftovers();
        EXPECT_EQ(names_in(own()), std::vector<std::string>{"quorvel_2.png"});
    }

    fs::remove_all(own());
    as_other([p = own()] { return ::mkdir(p.c_str(), 0755) == 0 ? "" : errno_name(errno); });
    const temp_folder::TempFile pending("quorvel_3.png");
    const fs::path fresh = pending.path().parent_path();
    ASSERT_NE(fresh, own());
    ASSERT_TRUE(platform::put_private_file(pending.path(), bytes));
    const auto jar = scrcpy::locate_server_jar(nullptr);
    ASSERT_TRUE(jar) << jar.error();
    ASSERT_EQ(jar->parent_path(), fresh);

    temp_folder::remove_leftovers();
    EXPECT_FALSE(entry(fresh).exists);
    EXPECT_EQ(names_in(tmp_.path()), std::vector<std::string>{own().filename().string()});
    EXPECT_EQ(entry(own()).uid, other_) << "the other user's folder is left as it was";
    EXPECT_TRUE(names_in(own()).empty());
}

}  // namespace
