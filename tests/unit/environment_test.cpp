// Setting many environment variables in one step: what getenv, setenv, unsetenv and a child
// process see afterwards is what setting them one by one would have left.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/platform.hpp"
#include "runtime/child.hpp"
#include "test_support.hpp"

using namespace quorvel;

namespace {
using test::env_value;
}  // namespace

TEST(SetEnvironment, NewAndReplacedVariablesAreSeenByGetenvSetenvAndChildren) {
    test::ScopedEnv a("QV_SE_A", "old"), b("QV_SE_B", std::nullopt), c("QV_SE_C", std::nullopt),
        kept("QV_SE_KEPT", "kept");
    platform::set_environment({{"QV_SE_A", "new"}, {"QV_SE_B", "first"}, {"QV_SE_B", "x=y"}, {"QV_SE_C", ""}});
    EXPECT_EQ(env_value("QV_SE_A"), "new");
    EXPECT_EQ(env_value("QV_SE_B"), "x=y") << "a name given twice takes the later value";
    EXPECT_EQ(env_value("QV_SE_C"), "");
    EXPECT_EQ(env_value("QV_SE_KEPT"), "kept");

    rt::ChildSpec spec;
    spec.program = "/usr/bin/env";
    spec.out = rt::Stdio::Pipe;
    auto out = rt::run_blocking(spec);
    ASSERT_TRUE(out) << out.error();
    for (const char* line : {"\nQV_SE_A=new\n", "\nQV_SE_B=x=y\n", "\nQV_SE_C=\n", "\nQV_SE_KEPT=kept\n"})
        EXPECT_NE(("\n" + out->out).find(line), std::string::npos) << line;
    EXPECT_EQ(("\n" + out->out).find("QV_SE_B=first"), std::string::npos);

    // The usual calls go on working on the new table.
    ASSERT_EQ(::setenv("QV_SE_A", "again", 1), 0);
    ASSERT_EQ(::unsetenv("QV_SE_C"), 0);
    ASSERT_EQ(::setenv("QV_SE_D", "d", 1), 0);
    EXPECT_EQ(env_value("QV_SE_A"), "again");
    EXPECT_EQ(env_value("QV_SE_C"), std::nullopt);
    EXPECT_EQ(env_value("QV_SE_D"), "d");
    ::unsetenv("QV_SE_D");
}

// Libraries read the environment from their exit handlers, after the program's own objects are
// gone: the table must still be there then.
TEST(SetEnvironment, TheVariablesOutliveTheProgramsObjectsAtExit) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Registered first, so it runs last, after the destructors of static objects.
        std::atexit([] {
            // Whatever was freed by then is handed out again and written over.
            for (std::size_t size = 16; size <= 4096; size += 16) std::memset(std::malloc(size), 0xff, size);
            const char* v = std::getenv("QV_SE_AT_EXIT");
            ::_exit(v && std::string(v) == "still here" ? 0 : 3);
        });
        platform::set_environment({{"QV_SE_AT_EXIT", "still here"}});
        std::exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
