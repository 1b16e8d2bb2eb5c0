// The program itself, started with arguments: the search service's command line, which shares
// the program's name, must end it at once, before it loads, records or opens anything. Run
// without a display and with a fresh home, so that any step further would show: GTK would fail
// with words of its own, and the log file would appear.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runtime/child.hpp"
#include "test_support.hpp"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage = "usage: quorvel (the desktop program takes no arguments)\n";

TEST(CommandLine, ArgumentsEndTheProgramBeforeItStartsAnything) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"the service's start", {"start", "--app", "zuoyebang", "8000"}, 2, "",
         std::string("quorvel: unexpected argument 'start'\n") + kUsage},
        {"an unknown option", {"--port=8000"}, 2, "",
         std::string("quorvel: unexpected argument '--port=8000'\n") + kUsage},
        {"an empty argument", {""}, 2, "", std::string("quorvel: unexpected argument ''\n") + kUsage},
        {"an option some programs answer", {"--version"}, 2, "",
         std::string("quorvel: unexpected argument '--version'\n") + kUsage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path home = dir / "home";
        fs::create_directories(home);
        rt::ChildSpec spec{.program = QUORVEL_PROGRAM, .args = c.args, .cwd = dir.path()};
        spec.env = {{"HOME", home.string()},
                    {"XDG_DATA_HOME", (home / "data").string()},
                    {"DISPLAY", std::nullopt},
                    {"WAYLAND_DISPLAY", std::nullopt}};
        auto ran = rt::run_blocking(spec);
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(ran->status.code, c.code);
        EXPECT_EQ(ran->out, c.out);
        EXPECT_EQ(ran->err, c.err);
        EXPECT_EQ(test::file_tree(home), (std::map<std::string, std::string>{})) << "the program wrote into its home";
    }
}

}  // namespace
