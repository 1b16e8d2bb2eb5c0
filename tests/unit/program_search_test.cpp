// The search for a child's program never yields the running program's own executable, by
// whatever name and wherever it is met. Here the running program is this test binary: links to
// it stand where a desktop program named like a tool would be found.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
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

TEST_F(ProgramSearch, PassesOverTheOwnExecutableWhereverItIsMet) {
    const fs::path hard_linked = beside.path();
    const std::string own_name = kSelf.filename().string();
    struct Case {
        const char* name;
        std::string program;
        std::optional<std::string> child_path;
        std::string own_path;
        std::optional<fs::path> found;
    };
    const Case cases[] = {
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv path("PATH", c.own_path);
        EXPECT_EQ(platform::find_program(c.program, c.child_path), c.found);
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
