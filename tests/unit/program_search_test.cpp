// The search for a child's program never yields the running program's own executable, by
// whatever name and wherever it is met. Here the running program is this test binary: links to
// it and copies of it stand where a desktop program named like a tool would be found.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/platform.hpp"
#include "runtime/child.hpp"
#include "test_support.hpp"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

const fs::path kSelf = fs::read_symlink("/proc/self/exe");

// A folder beside this binary, on its file system, so that a hard link to it can be made.
class FolderBesideSelf {
public:
    FolderBesideSelf() {
        std::string name = (kSelf.parent_path() / "program-search-XXXXXX").string();
        if (::mkdtemp(name.data())) path_ = name;
    }
    ~FolderBesideSelf() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class ProgramSearch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(beside.path().empty()) << std::strerror(errno);
        fs::create_directories(symlinked);
        fs::create_directories(tool);
        fs::create_directories(other_tool);
        fs::create_symlink(kSelf, symlinked / "quorvel");
        ASSERT_EQ(::link(kSelf.c_str(), (beside.path() / "quorvel").c_str()), 0) << std::strerror(errno);
        for (const auto& folder : {tool, other_tool}) {
            test::write_script(folder / "quorvel", "#!/bin/sh\necho stand-in " + folder.filename().string() + "\n");
            test::write_script(folder / kSelf.filename().string(), "#!/bin/sh\necho stand-in\n");
        }
    }

    static std::string joined(std::initializer_list<fs::path> folders) {
        std::string out;
        for (const auto& f : folders) out += (out.empty() ? "" : ":") + f.string();
        return out;
    }

    test::TempDir dir;
    FolderBesideSelf beside;
    const fs::path symlinked = dir / "symlinked";
    const fs::path tool = dir / "tool";
    const fs::path other_tool = dir / "other-tool";
};

// A copy of this binary in `folder` named "quorvel"; with `flip_at`, the byte there differs.
void copy_self(const fs::path& folder, std::optional<std::uintmax_t> flip_at = std::nullopt) {
    fs::create_directories(folder);
    const fs::path copy = folder / "quorvel";
    fs::copy_file(kSelf, copy);
    if (!flip_at) return;
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(*flip_at));
    const char c = static_cast<char>(f.get());
    f.seekp(static_cast<std::streamoff>(*flip_at));
    f.put(static_cast<char>(c ^ 0x01));
}

// One search: the name asked for, the child's PATH, the program's own PATH, and what is found.
struct SearchCase {
    const char* name;
    std::string program;
    std::optional<std::string> child_path;
    std::string own_path;
    std::optional<fs::path> found;
};

TEST_F(ProgramSearch, PassesOverTheOwnExecutableWhereverItIsMet) {
    const fs::path hard_linked = beside.path();
    const std::string own_name = kSelf.filename().string();
    // Copies: the same bytes under another inode, as a packager's copy of the program; and a
    // program of the very same size that differs in one byte, which is another program.
    const fs::path copied = dir / "copied";
    const fs::path altered = dir / "altered";
    copy_self(copied);
    copy_self(altered, fs::file_size(kSelf) / 2);
    const SearchCase cases[] = {
        {"a link to it first on the child's PATH", "quorvel", joined({symlinked, tool}), "", tool / "quorvel"},
        {"a hard link to it first on the child's PATH", "quorvel", joined({hard_linked, tool}), "", tool / "quorvel"},
        // The desktop program's folder comes between the child's PATH and the program's own.
        {"itself in its own folder", own_name, std::nullopt, joined({tool}), tool / own_name},
        {"a link to it first on its own PATH", "quorvel", std::nullopt, joined({symlinked, hard_linked, other_tool}),
         other_tool / "quorvel"},
        {"a link on the child's PATH, the tool on the own PATH", "quorvel", joined({symlinked}), joined({tool}),
         tool / "quorvel"},
        {"nowhere else", "quorvel", joined({symlinked}), joined({hard_linked}), std::nullopt},
        {"named by a path through a link", (symlinked / "quorvel").string(), std::nullopt, "", std::nullopt},
        {"named by a hard link's path", (hard_linked / "quorvel").string(), std::nullopt, "", std::nullopt},
        {"named by its own path", kSelf.string(), std::nullopt, "", std::nullopt},
        {"named by /proc/self/exe", "/proc/self/exe", std::nullopt, "", std::nullopt},
        {"another program named by its path", (tool / "quorvel").string(), joined({symlinked}), "", tool / "quorvel"},
        {"a copy of it first on the child's PATH", "quorvel", joined({copied, tool}), "", tool / "quorvel"},
        {"a copy of it first on its own PATH", "quorvel", std::nullopt, joined({copied, other_tool}),
         other_tool / "quorvel"},
        {"named by a copy's path", (copied / "quorvel").string(), std::nullopt, "", std::nullopt},
        {"a program of its size that differs in one byte", "quorvel", joined({altered, tool}), "",
         altered / "quorvel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv path("PATH", c.own_path);
        EXPECT_EQ(platform::find_program(c.program, c.child_path), c.found);
    }
}

// An upgrade renames a new file over the program while it runs: /proc/self/exe then names the
// old file, gone from every folder, and the new one at the program's path is another inode with
// other bytes. The running program here is the probe, started from a copy in `installed`, which
// replaces that copy with the new file itself and then searches.
TEST_F(ProgramSearch, PassesOverWhatAnUpgradePutInPlaceOfTheRunningProgram) {
    const fs::path installed = dir / "installed";
    const fs::path linked = dir / "linked";
    fs::create_directory_symlink(installed, linked);
    const fs::path program = installed / "quorvel";
    const SearchCase cases[] = {
        // The desktop program's folder comes between the child's PATH and the program's own.
        {"in its own folder", "quorvel", std::nullopt, joined({tool}), tool / "quorvel"},
        {"first on the child's PATH", "quorvel", joined({installed, tool}), "", tool / "quorvel"},
        {"through a link to its folder", "quorvel", joined({linked}), joined({other_tool}), other_tool / "quorvel"},
        {"nowhere else", "quorvel", joined({installed}), "", std::nullopt},
        {"named by its path", program.string(), std::nullopt, "", std::nullopt},
        {"named through the link", (linked / "quorvel").string(), std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(installed);
        fs::create_directories(installed);
        fs::copy_file(QUORVEL_PROGRAM_SEARCH_PROBE, program);
        const fs::path upgrade = test::write_script(installed / ".quorvel.new", "#!/bin/sh\necho upgraded\n");

        rt::ChildSpec spec{.program = program.string(), .args = {upgrade.string(), c.program}};
        if (c.child_path) spec.args.push_back(*c.child_path);
        spec.env["PATH"] = c.own_path;
        auto out = rt::run_blocking(spec);
        ASSERT_TRUE(out) << out.error();
        ASSERT_TRUE(out->status.success()) << out->err;
        EXPECT_EQ(out->out, program.string() + " (deleted)\n" + (c.found ? c.found->string() : "none") + "\n");
    }
}

TEST_F(ProgramSearch, AChildNamedLikeTheProgramRunsTheToolNotTheProgram) {
    rt::ChildSpec spec{.program = "quorvel"};
    spec.env["PATH"] = joined({symlinked, beside.path(), tool});
    // Were this binary started after all, it would run none of its tests.
    spec.env["GTEST_FILTER"] = "-*";
    auto out = rt::run_blocking(spec);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->out, "stand-in tool\n");

    spec.program = (symlinked / "quorvel").string();
    auto refused = rt::run_blocking(spec);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "No such file or directory (os error 2)");
}

}  // namespace
