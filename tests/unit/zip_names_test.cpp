/*
 * Runs a table of path names through enclosed_name and checks each result: either a normalised
 * path with forward slashes, or an empty optional for a name that is refused.
 */
#include <gtest/gtest.h>

#include "server/install/download.hpp"
#include "server/install/extract.hpp"

namespace quorvel::server {
namespace {

TEST(EnclosedName, KeepsNamesInsideAndRefusesEveryWayOut) {
    using namespace std::string_literals;
    struct Case {
        // Held as std::string so the NUL case keeps all three characters; a plain C string would
        // end at "a" and look valid.
        std::string name;
        // nullopt means the name must be refused.
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"a.txt", "a.txt"},
        {"dir/sub/a.txt", "dir/sub/a.txt"},
        {"dir\\sub\\a.txt", "dir/sub/a.txt"},  // both separators split
        {"./a/./b", "a/b"},
        {"a/../b", "b"},                        // climbs back but stays inside
        {"a//b", "a/b"},
        {"dir/", "dir"},
        {"../a", std::nullopt},
        {"a/../../b", std::nullopt},
        {"..\\a", std::nullopt},
        {"a\\..\\..\\b", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"\\root.txt", std::nullopt},
        {"\\\\server\\share\\x", std::nullopt},
        {"C:/x", std::nullopt},
        {"c:x", std::nullopt},
        {"C:\\x", std::nullopt},
        {"a\0b"s, std::nullopt},
        {"a/C:/b", "a/C:/b"},                   // a drive only counts at the start
    };
    for (const auto& c : cases) {
        auto got = enclosed_name(c.name);
        if (!c.expected) {
            // The streamed operands run only when the expectation fails, so got holds a value
            // whenever it is dereferenced here.
            EXPECT_FALSE(got) << c.name << " -> " << got->string();
        } else {
            // ASSERT leaves the test on an empty result, before the dereference below; later cases
            // then don't run.
            ASSERT_TRUE(got) << c.name;
            EXPECT_EQ(got->string(), *c.expected) << c.name;
        }
    }
}

}  // namespace
}  // namespace quorvel::server
