// Only a stored name ending in "/" makes a folder. Names ending in "\" and entries whose
// recorded Unix type is a folder, a pipe or a link are file entries and keep their content;
// the fuzzers once found such entries written empty, or failing the whole extraction.
#include <gtest/gtest.h>

#include <string>

#include "server/install/extract.hpp"
#include "test_support.hpp"
#include "zip_fixture.hpp"

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;
using test::ZipItem;

TEST(ZipEntryType, FileEntriesKeepTheirContentWhateverTheirNameEndOrRecordedType) {
    struct Case {
        const char* what;
        ZipItem item;
        std::string path;  // where the content lands, relative
    };
    const Case cases[] = {
        {"trailing backslash", {"t\\", "hello", 0}, "t"},
        {"trailing backslash, deflated", {"a\\b\\", "hello", 8}, "a/b"},
        {"trailing backslash, empty", {"e\\", "", 0}, "e"},
        {"backslash after a slash", {"x/t\\", "hello", 0}, "x/t"},
        {"inner backslash", {"y\\z", "hello", 0}, "y/z"},
        {"folder type in the stored mode", {"d", "hello", 0, 040755}, "d"},
        {"pipe type in the stored mode", {"p", "hello", 0, 010644}, "p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir tmp;
        const fs::path zip = tmp / "a.zip", dest = tmp / "out";
        test::write_file(zip, test::make_zip({c.item}));
        const auto r = extract_zip(zip, dest);
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(fs::is_regular_file(dest / c.path));
        EXPECT_EQ(test::read_file(dest / c.path), c.item.data);
    }
}

TEST(ZipEntryType, ABackslashNamedFileAmongOthersLeavesTheRestIntact) {
    test::TempDir tmp;
    const fs::path zip = tmp / "a.zip", dest = tmp / "out";
    test::write_file(zip, test::make_zip({{"first.txt", "one", 8}, {"tools\\run\\", "two", 8}, {"after.txt", "three", 8}}));
    const auto r = extract_zip(zip, dest);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::read_file(dest / "first.txt"), "one");
    EXPECT_EQ(test::read_file(dest / "tools/run"), "two");
    EXPECT_EQ(test::read_file(dest / "after.txt"), "three");
}

}  // namespace
}  // namespace quorvel::server
