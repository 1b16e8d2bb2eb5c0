// Archives the fuzzers turned up: file entries that the archive reader takes for folders or
// special files and whose content it would not hand out.
#include <gtest/gtest.h>

#include <string>

#include "server/extract.hpp"
#include "test_support.hpp"
#include "zip_fixture.hpp"

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;
using test::ZipItem;

TEST(ZipEntryType, FileEntriesTheReaderTakesForFoldersKeepTheirContentOrFail) {
    struct Case {
        const char* what;
        ZipItem item;
        std::string outcome;  // where the content lands, relative, or the failure's first words
    };
    const Case cases[] = {
        // A name without "/" that ends in "\": the reader turns the "\" into "/" and sees a
        // folder, whose data it does not hand out.
        {"trailing backslash", {"t\\", "hello", 0}, "写入文件失败: "},
        {"trailing backslash, deflated", {"a\\b\\", "hello", 8}, "写入文件失败: "},
        // The reader names a folder-typed entry with a "/" added, which no longer matches.
        {"folder type in the stored mode", {"d", "hello", 0, 040755}, "读取 zip 条目失败: "},
        // Nothing lost: the empty entry is the empty file the name asks for.
        {"trailing backslash, empty", {"e\\", "", 0}, "e"},
        // With a "/" in the name the reader keeps the "\" and the entry regular.
        {"backslash after a slash", {"x/t\\", "hello", 0}, "x/t"},
        {"inner backslash", {"y\\z", "hello", 0}, "y/z"},
        // Other types in the stored mode are read as plain files.
        {"pipe type in the stored mode", {"p", "hello", 0, 010644}, "p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir tmp;
        const fs::path zip = tmp / "a.zip", dest = tmp / "out";
        test::write_file(zip, test::make_zip({c.item}));
        const auto r = extract_zip(zip, dest);
        if (c.outcome.ends_with(": ")) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().rfind(c.outcome, 0), 0u) << r.error();
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(test::read_file(dest / c.outcome), c.item.data);
    }
}

TEST(ZipEntryType, EntriesBeforeTheLostOneStayAndNothingIsWrittenForIt) {
    test::TempDir tmp;
    const fs::path zip = tmp / "a.zip", dest = tmp / "out";
    test::write_file(zip, test::make_zip({{"first.txt", "one", 8}, {"lost\\", "two", 8}, {"after.txt", "three", 8}}));
    const auto r = extract_zip(zip, dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(test::read_file(dest / "first.txt"), "one");
    EXPECT_FALSE(fs::exists(dest / "lost"));
    EXPECT_FALSE(fs::exists(dest / "after.txt"));
}

}  // namespace
}  // namespace quorvel::server
