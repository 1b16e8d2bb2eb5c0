/*
 * Builds zip archives with make_zip or with packaged tools, unpacks them with extract_zip and
 * compares the resulting folder with what the entries should give. Together the tests fix an order
 * of events: the directory is read and the space checked before anything is written, then entries
 * are handled in directory order, and the first failure stops the run with earlier files left in
 * place. Names that lead outside the target are passed over without an error. unpack() does not
 * clear dest, so tests that unpack repeatedly remove it themselves where leftovers would matter.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "runtime/child.hpp"
#include "server/install/extract.hpp"
#include "test_support.hpp"
#include "zip_fixture.hpp"

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;
using test::make_zip;
using test::ZipItem;

// A linear congruential generator whose 32-bit state wraps by definition, so the same n and seed
// give the same content and a test can call it again for the expected value. About one byte in
// seven is arbitrary and the rest are letters from a to f, which compresses, but not to almost
// nothing. Seed 1 gives x = 1103527590 first; 16838 % 7 is 3, so the byte is 'a' + 1052 % 6, a
// 'c'.
std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>((x >> 16) % 7 == 0 ? (x >> 8) : 'a' + (x >> 20) % 6);
    }
    return s;
}

// Looks at the owner's execute bit alone and follows links. A missing file also gives false, so a
// false result does not prove that the file is there.
bool owner_can_run(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
}

class ExtractTest : public ::testing::Test {
protected:
    // Declared first because the two paths below are made from it.
    test::TempDir tmp;
    fs::path zip = tmp / "a.zip";
    fs::path dest = tmp / "out";

    // Replaces the archive on each call but leaves dest as it is, so a second call unpacks over
    // the results of the first.
    Status unpack(const std::vector<ZipItem>& items) {
        test::write_file(zip, make_zip(items));
        return extract_zip(zip, dest);
    }
};

// The third field is the zip method: 0 stored, 8 deflate, 12 bzip2, 93 zstd. The fourth is the
// Unix mode with its file type, so 0100755 is a regular file with rwxr-xr-x.
TEST_F(ExtractTest, AllFourMethodsFoldersAndMissingParents) {
    const std::string big = pattern(300000, 1);
    ASSERT_TRUE(unpack({
        {"stored.txt", "plain", 0},
        {"deflate.bin", big, 8},
        {"bzip2.bin", pattern(70000, 2), 12},
        {"zstd.bin", pattern(90000, 3), 93},
        ZipItem::dir("empty/"),
        ZipItem::dir("tools/"),
        {"tools/run", "#!/bin/sh\necho hi\n", 8, 0100755},
        {"deep/er/nested.txt", "no folder entries above me", 93},
    }));
    // The whole tree is compared, so a file too many fails as well as one missing. "deep" and
    // "deep/er" have no entries of their own and must be created for the file below them.
    EXPECT_EQ(test::file_tree(dest), (std::map<std::string, std::string>{
                              {"stored.txt", "plain"},
                              {"deflate.bin", big},
                              {"bzip2.bin", pattern(70000, 2)},
                              {"zstd.bin", pattern(90000, 3)},
                              {"empty", "<dir>"},
                              {"tools", "<dir>"},
                              {"tools/run", "#!/bin/sh\necho hi\n"},
                              {"deep", "<dir>"},
                              {"deep/er", "<dir>"},
                              {"deep/er/nested.txt", "no folder entries above me"},
                          }));
}

TEST_F(ExtractTest, StoredExecuteBitsAreRestoredSoUnpackedToolsRun) {
    // 0104755 adds the setuid bit to 0755. That bit must be gone after unpacking, while the
    // execute bits of bin/tool stay.
    ASSERT_TRUE(unpack({
        {"bin/tool", "#!/bin/sh\necho unpacked-ok\n", 8, 0100755},
        {"bin/data.txt", "not a program", 8, 0100644},
        {"bin/setuid", "#!/bin/sh\n", 0, 0104755},
    }));
    EXPECT_TRUE(owner_can_run(dest / "bin/tool"));
    EXPECT_FALSE(owner_can_run(dest / "bin/data.txt"));
    struct stat st{};
    ASSERT_EQ(::stat((dest / "bin/setuid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_ISUID, 0u) << "only execute bits are taken over";

    // Starting the file proves more than its mode does: the content must be complete and the
    // system must accept it as a program.
    auto run = rt::run_blocking({.program = (dest / "bin/tool").string()});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->out, "unpacked-ok\n");

    // Unpacked again from an archive that stores it as a plain file, it is no program any more.
    ASSERT_TRUE(unpack({{"bin/tool", "now data", 8, 0100644}}));
    EXPECT_FALSE(owner_can_run(dest / "bin/tool"));
}

TEST_F(ExtractTest, UnsafeNamesAreSkippedAndNothingLandsOutside) {
    using namespace std::string_literals;
    // Names are judged by where they lead, counting a backslash as a separator.
    // "a/../../escape2.txt" goes one level down and two up, so it leaves the target and is
    // skipped; "a/../inside.txt" comes back to the top and is written there, without a folder "a".
    // A drive letter is refused with or without a slash after it. The s suffix keeps the
    // characters behind the NUL, where a plain literal would end the name.
    ASSERT_TRUE(unpack({
        {"../escape1.txt", "x"},
        {"a/../../escape2.txt", "x"},
        {"..\\escape3.txt", "x"},
        {"/tmp-escape4.txt", "x"},
        {"\\escape5.txt", "x"},
        {"C:/escape6.txt", "x"},
        {"c:escape7.txt", "x"},
        {"nul\0byte.txt"s, "x"},
        {"win\\style\\path.txt", "backslashes split"},
        {"a/../inside.txt", "stays inside"},
        {"keep.txt", "kept"},
    }));
    EXPECT_EQ(test::file_tree(dest), (std::map<std::string, std::string>{
                              {"win", "<dir>"},
                              {"win/style", "<dir>"},
                              {"win/style/path.txt", "backslashes split"},
                              {"inside.txt", "stays inside"},
                              {"keep.txt", "kept"},
                          }));
    // Names with a single step up would land directly beside the target, so the folder around it
    // may hold only the archive and the target itself.
    std::set<std::string> beside;
    for (const auto& e : fs::directory_iterator(tmp.path())) beside.insert(e.path().filename().string());
    EXPECT_EQ(beside, (std::set<std::string>{"a.zip", "out"}));
    EXPECT_FALSE(fs::exists("/tmp-escape4.txt"));
}

TEST_F(ExtractTest, SecondRunOverwritesWhatTheFirstWrote) {
    const std::vector<ZipItem> items = {{"dir/a.txt", "first content"}, {"b.txt", "b"}};
    ASSERT_TRUE(unpack(items));
    // The entry has 13 bytes. If the old file were opened without being truncated, the other 99987
    // bytes would remain behind them.
    test::write_file(dest / "dir/a.txt", std::string(100000, 'z'));  // longer than the entry
    // Belongs to no entry, and shows that extraction does not empty the folder first.
    test::write_file(dest / "extra.txt", "left alone");
    ASSERT_TRUE(unpack(items));
    EXPECT_EQ(test::read_file(dest / "dir/a.txt"), "first content");
    EXPECT_EQ(test::read_file(dest / "extra.txt"), "left alone");
}

TEST_F(ExtractTest, LinkEntryBecomesAPlainFileWithItsTarget) {
    // 0120777 marks a symbolic link, whose content in a zip is the target path. Written as a plain
    // file it cannot redirect a later entry to another place, and its 0777 does not make it
    // executable.
    ASSERT_TRUE(unpack({{"real.txt", "data"}, {"link.txt", "real.txt", 0, 0120777}}));
    EXPECT_FALSE(fs::is_symlink(dest / "link.txt"));
    EXPECT_EQ(test::read_file(dest / "link.txt"), "real.txt");
    EXPECT_FALSE(owner_can_run(dest / "link.txt"));
}

TEST_F(ExtractTest, CorruptedEntryStopsTheExtractionAndLeavesWhatCameBefore) {
    const std::string good = pattern(50000, 4);
    struct Case {
        const char* what;
        ZipItem bad;
    };
    // The sixth field stores a wrong checksum; the seventh replaces the compressed stream. A
    // deflate stream of 0xFF bytes opens with the reserved block type 3 and cannot be decoded. The
    // bzip2 one has a valid "BZh9" header, so it fails at the first block instead.
    const Case cases[] = {
        {"crc of stored data", {"bad.bin", good, 0, 0100644, false, true}},
        {"crc of deflated data", {"bad.bin", good, 8, 0100644, false, true}},
        {"crc of zstd data", {"bad.bin", good, 93, 0100644, false, true}},
        {"garbage deflate stream", {"bad.bin", good, 8, 0100644, false, false, std::string(4000, '\xff')}},
        {"garbage bzip2 stream", {"bad.bin", good, 12, 0100644, false, false, "BZh9" + std::string(4000, '\x17')}},
    };
    for (const auto& c : cases) {
        // Without this, first.txt and bad.bin of the case before would satisfy the checks on files
        // that should exist.
        fs::remove_all(dest);
        auto r = unpack({{"first.txt", "fine"}, c.bad, {"after.txt", "never written"}});
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().starts_with("写入文件失败: ")) << c.what << ": " << r.error();
        EXPECT_EQ(test::read_file(dest / "first.txt"), "fine") << c.what;
        EXPECT_TRUE(fs::exists(dest / "bad.bin")) << c.what << ": the partial file stays";
        EXPECT_FALSE(fs::exists(dest / "after.txt")) << c.what;
    }
}

TEST_F(ExtractTest, EntriesTheReaderCannotOpenFailTheWholeExtraction) {
    struct Case {
        ZipItem item;
        const char* error;
    };
    // Methods 14, 9 and 95 are LZMA, Deflate64 and XZ, and the fifth field of secret.txt marks it
    // as encrypted.
    const Case cases[] = {
        {{"lzma.bin", "x", 14}, "读取 zip 条目失败: unsupported Zip archive: Compression method not supported"},
        {{"deflate64.bin", "x", 9}, "读取 zip 条目失败: unsupported Zip archive: Compression method not supported"},
        {{"xz.bin", "x", 95}, "读取 zip 条目失败: unsupported Zip archive: Compression method not supported"},
        {{"secret.txt", "x", 0, 0100644, true}, "读取 zip 条目失败: unsupported Zip archive: Password required to decrypt file"},
        // Refused when opened, before its name is looked at.
        {{"../unsafe-lzma.bin", "x", 14}, "读取 zip 条目失败: unsupported Zip archive: Compression method not supported"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dest);
        // The entry in the middle separates two rules: what was listed before it has been written
        // when the error comes, and neither the entry itself nor what follows leaves a file. A
        // corrupted entry differs, since it is opened and leaves a partial file.
        auto r = unpack({{"first.txt", "fine"}, c.item, {"after.txt", "x"}});
        ASSERT_FALSE(r) << c.item.name;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(test::read_file(dest / "first.txt"), "fine");
        EXPECT_FALSE(fs::exists(dest / c.item.name));
        EXPECT_FALSE(fs::exists(dest / "after.txt"));
    }
}

TEST_F(ExtractTest, FolderAndFileCreationFailures) {
    struct Case {
        std::vector<ZipItem> items;
        const char* prefix;
    };
    // Each pair makes the second entry collide with the first. In "a/b/c.txt" the parent "a/b" is
    // missing and cannot be created below a file, whereas in "a/c.txt" the parent path exists, so
    // the failure comes only when the file is opened. The last pair opens a folder as a file.
    const Case cases[] = {
        {{{"a", "a file"}, ZipItem::dir("a/")}, "创建目录失败: "},
        {{{"a", "a file"}, {"a/b/c.txt", "x"}}, "创建父目录失败: "},
        {{{"a", "a file"}, {"a/c.txt", "x"}}, "创建文件失败: "},  // the parent exists, as a file
        {{ZipItem::dir("a/"), {"a", "x"}}, "创建文件失败: "},
    };
    for (const auto& c : cases) {
        fs::remove_all(dest);
        auto r = unpack(c.items);
        ASSERT_FALSE(r) << c.prefix;
        EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
        // The system's text ends in a form such as "(os error 2)"; the number differs between the
        // cases, so only the bracket is checked.
        EXPECT_TRUE(r.error().ends_with(")")) << "carries the system's text: " << r.error();
    }
}

TEST_F(ExtractTest, ArchiveFileFailures) {
    auto missing = extract_zip(tmp / "nope.zip", dest);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "打开 zip 文件失败: No such file or directory (os error 2)");

    // Long enough to hold an end record, so the search for one really runs and finds nothing.
    test::write_file(zip, "this is not a zip archive, just some text that is long enough");
    auto not_zip = extract_zip(zip, dest);
    ASSERT_FALSE(not_zip);
    EXPECT_TRUE(not_zip.error().starts_with("读取 zip 文件失败: ")) << not_zip.error();

    // Two bytes are shorter than the 22 of the smallest end record, so a reader that steps back
    // from the end must not run past the start.
    test::write_file(zip, "PK");
    EXPECT_TRUE(extract_zip(zip, dest).error().starts_with("读取 zip 文件失败: "));
}

// Writes a little-endian value into an archive at a byte offset.
void patch(std::string& z, std::size_t at, std::uint32_t value, int width) {
    // The lowest byte goes first: patch(z, 6, 0x801, 2) stores 01 at offset 6 and 08 at offset 7.
    // Nothing checks the bounds, so at + width must lie within z.
    for (int i = 0; i < width; ++i) z[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

TEST_F(ExtractTest, LocalHeaderIsRefusedOnlyWhereItDescribesOtherContent) {
    // The directory's method, sizes and checksum decide how the content is read; a local
    // header that says otherwise would unpack differently in a reader that walks the local
    // headers. Offsets into the first local header: flags 6, method 8, CRC 14, sizes 18 and 22.
    struct Case {
        const char* what;
        std::function<void(std::string&)> change;
        bool refused;
    };
    // The name is changed only in the local header, where find() meets it first, and the file
    // still unpacks under the directory's name. Flipping one bit with ^= gives a different value
    // whatever was stored, so those cases do not depend on the real checksum or sizes.
    const Case cases[] = {
        {"name", [](std::string& z) { z[z.find("aaa.txt")] = 'x'; }, false},
        {"sizes and checksum deferred to a data descriptor",
         [](std::string& z) {
             // 0x808 sets bit 3, sizes and checksum follow the data, and bit 11, the name is
             // UTF-8. With bit 3 the zeros in the three fields are legal and must not count as a
             // contradiction. 0x801 further down sets bit 0, encryption, instead.
             patch(z, 6, 0x808, 2);
             for (std::size_t at : {14, 18, 22}) patch(z, at, 0, 4);
         },
         false},
        {"method", [](std::string& z) { patch(z, 8, 0, 2); }, true},
        {"encryption", [](std::string& z) { patch(z, 6, 0x801, 2); }, true},
        {"checksum", [](std::string& z) { z[14] ^= 1; }, true},
        {"compressed size", [](std::string& z) { z[18] ^= 1; }, true},
        {"size", [](std::string& z) { z[22] ^= 1; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dest);
        std::string z = make_zip({{"aaa.txt", "one"}, {"bbb.txt", "two"}});
        c.change(z);
        test::write_file(zip, z);
        auto r = extract_zip(zip, dest);
        if (c.refused) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "读取 zip 条目失败: invalid Zip archive: entry does not match the central directory");
            // The comparison comes before the output file is created, so even the first entry
            // leaves nothing.
            EXPECT_FALSE(fs::exists(dest / "aaa.txt"));
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(test::file_tree(dest), (std::map<std::string, std::string>{{"aaa.txt", "one"}, {"bbb.txt", "two"}}));
        }
    }
}

TEST_F(ExtractTest, EntriesFollowTheCentralDirectoryOneAfterTheOther) {
    // The directory lists the entries in another order than their data lies in the file, and
    // two of its names share one data block: each is written, in the directory's order.
    const std::string big = pattern(600000, 7);
    // The last field of copy.bin is the index of the entry whose data it uses, here 0 for
    // late.bin. Its own content is therefore left empty, yet it must unpack to the full 600000
    // bytes.
    const std::vector<ZipItem> items = {
        {"late.bin", big, 8},                                   // data first in the file
        {"early.txt", "listed first"},
        {"copy.bin", "", 8, 0100755, false, false, {}, {}, 0},  // shares late.bin's data
    };
    ASSERT_TRUE(unpack(items));
    EXPECT_EQ(test::file_tree(dest), (std::map<std::string, std::string>{
                              {"late.bin", big}, {"early.txt", "listed first"}, {"copy.bin", big}}));
    EXPECT_FALSE(owner_can_run(dest / "late.bin"));
    EXPECT_TRUE(owner_can_run(dest / "copy.bin")) << "each record keeps its own mode";

    // A failure stops at the entry the directory names next: what it listed before is there,
    // whatever the order of the data, and nothing it lists after.
    fs::remove_all(dest);
    // A copy, because items is const and only this second archive should carry the wrong checksum.
    std::vector<ZipItem> failing = items;
    failing[0].wrong_crc = true;
    // The second argument sets the directory's order by index: early.txt, late.bin, copy.bin. The
    // data of late.bin still lies first in the file, so a reader that followed the data would fail
    // before it wrote early.txt.
    test::write_file(zip, make_zip(failing, {1, 0, 2}));
    auto r = extract_zip(zip, dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "写入文件失败: invalid Zip archive: Invalid checksum");
    EXPECT_EQ(test::read_file(dest / "early.txt"), "listed first");
    // A checksum can be judged only after the last byte, so all 600000 bytes are on disk when the
    // error comes.
    EXPECT_EQ(test::read_file(dest / "late.bin").size(), big.size()) << "the failing entry was written out whole";
    EXPECT_FALSE(fs::exists(dest / "copy.bin"));
}

TEST_F(ExtractTest, ContentMustMatchItsDeclaredSize) {
    const std::string data = pattern(300000, 5);
    struct Case {
        const char* what;
        std::uint16_t method;
        std::uint64_t declared;
        std::string error;
    };
    // The real content has 300000 bytes. Declared sizes below that, down to a single byte less,
    // must stop with the size error; one byte more, 300001, ends as content cut short.
    const Case cases[] = {
        {"deflate grows past", 8, 1000, "写入文件失败: 解压出的数据超过了条目声明的大小 (1000 字节)"},
        {"zstd grows past", 93, 262144, "写入文件失败: 解压出的数据超过了条目声明的大小 (262144 字节)"},
        {"stored grows past", 0, 299999, "写入文件失败: 解压出的数据超过了条目声明的大小 (299999 字节)"},
        {"bzip2 ends short", 12, 300001, "写入文件失败: invalid Zip archive: the entry's content is cut short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dest);
        ZipItem item{"bomb.bin", data, c.method};
        item.declared_size = c.declared;
        auto r = unpack({item, {"after.txt", "never"}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // The limit applies to writing and not just to the final verdict: with 1000 declared, the
        // file may hold at most 1000 bytes of the 300000.
        EXPECT_LE(fs::file_size(dest / "bomb.bin"), c.declared) << "nothing beyond the declared size is written";
        EXPECT_FALSE(fs::exists(dest / "after.txt"));
    }
}

TEST_F(ExtractTest, DeclaredSizesBeyondTheFreeSpaceAreRefusedBeforeWriting) {
    // A petabyte declared in a Zip64 record: more than any disk here holds.
    ZipItem huge{"huge.bin", "tiny in truth", 8};
    // Only the declaration is huge, and the content is a few bytes. The check relies on declared
    // sizes, so it can refuse before it decompresses anything.
    huge.declared_size = std::uint64_t{1} << 50;
    auto r = unpack({{"first.txt", "fine"}, huge});
    ASSERT_FALSE(r);
    // The amounts are matched as digits: the free space changes between runs, and the need is more
    // than the bare sum of the contents.
    EXPECT_TRUE(std::regex_match(r.error(), std::regex("磁盘空间不足: 解压需要 [0-9]+ 字节, 可用 [0-9]+ 字节 \\(至少保留 33554432 字节\\)"))) << r.error();
    EXPECT_FALSE(fs::exists(dest / "first.txt")) << "refused before the first entry";

    // Skipped entries cost nothing: the same size under an unsafe name unpacks.
    fs::remove_all(dest);
    // The entry keeps its declared 2^50 bytes, but a name that leads outside is left out of the
    // sum.
    huge.name = "../huge.bin";
    ASSERT_TRUE(unpack({{"first.txt", "fine"}, huge}));
    EXPECT_EQ(test::read_file(dest / "first.txt"), "fine");

    // The floor counts: with a floor above the free space, four bytes are refused.
    fs::remove_all(dest);
    const auto room = platform::free_space(tmp.path());
    ASSERT_TRUE(room);
    // 2^30 bytes above the measured space, so the floor stays out of reach even if other programs
    // free some space meanwhile.
    const std::uint64_t floor = *room + (std::uint64_t{1} << 30);
    // Uses the archive that the last unpack() left behind, whose only counted entry is the four
    // bytes of first.txt. The need is still given as 8192, so the estimate allows for more than
    // the content itself.
    r = extract_zip(zip, dest, {.keep_free = floor});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("磁盘空间不足: 解压需要 8192 字节, 可用 ")) << r.error();
    EXPECT_TRUE(r.error().ends_with(fmt::format(" 字节 (至少保留 {} 字节)", floor))) << r.error();
    EXPECT_FALSE(fs::exists(dest / "first.txt"));
}

TEST_F(ExtractTest, EmptyArchiveSucceedsAndWritesNothing) {
    ASSERT_TRUE(unpack({}));
    // Both outcomes are accepted, no folder or an empty one. is_empty is reached only when dest
    // exists, as it would throw for a missing path.
    EXPECT_FALSE(fs::exists(dest) && !fs::is_empty(dest));
}

TEST_F(ExtractTest, ArchivesMadeByPackagedToolsUnpack) {
    // Info-ZIP's zip and bsdtar (streamed, with data descriptors), each also with a stub in
    // front as in a self-extracting archive, which shifts every offset.
    const fs::path src = tmp / "src";
    test::write_file(src / "platform-tools/adb", "#!/bin/sh\necho adb\n");
    // Gives mode 0744. Finding the owner's bit again after unpacking shows that the mode survives
    // what each tool stores.
    fs::permissions(src / "platform-tools/adb", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    test::write_file(src / "platform-tools/NOTICE.txt", pattern(200000, 9));
    const std::string piped = pattern(300000, 4);
    test::write_file(src / "piped.bin", piped);

    struct Case {
        const char* what;
        rt::ChildSpec make;
        bool whole_tree;  // else only the piped entry, which zip names "-"
    };
    // The tools run with src as working folder, so entry names start at "platform-tools". After sh
    // -c, the first argument behind the script becomes $0, which hands over the archive path
    // without quoting it into the script text.
    const Case cases[] = {
        {"zip", {.program = "zip", .args = {"-q", "-r", zip.string(), "platform-tools"}, .cwd = src}, true},
        {"bsdtar", {.program = "bsdtar", .args = {"--format", "zip", "-cf", zip.string(), "platform-tools"}, .cwd = src},
         true},
        {"zip to a pipe", {.program = "sh", .args = {"-c", "zip -q -r - platform-tools > \"$0\"", zip.string()}, .cwd = src},
         true},
        // Input from a pipe and forced Zip64 both give a Zip64 end record with small classic
        // fields in front of the end record.
        {"zip from a pipe", {.program = "sh", .args = {"-c", "zip -q - - < piped.bin > \"$0\"", zip.string()}, .cwd = src},
         false},
        {"zip -fz", {.program = "zip", .args = {"-q", "-fz", "-r", zip.string(), "platform-tools"}, .cwd = src}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // zip adds to an archive that already exists, so one left by the case before would be
        // mixed into this one or stop the tool.
        fs::remove(zip);
        auto made = rt::run_blocking(c.make);
        // When the tool could not be started there is no output to read, so the message falls back
        // to the error of the result.
        ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error());
        // Kept in memory because the loop below overwrites the same path with the stubbed version.
        const std::string archive = test::read_file(zip);
        // With 1000 bytes in front, an entry recorded at offset 0 really starts at byte 1000. The
        // reader has to work out this shift, since the recorded offsets are left as they were.
        for (const std::size_t stub : {0, 1000}) {
            fs::remove_all(dest);
            test::write_file(zip, std::string(stub, '#') + archive);
            auto r = extract_zip(zip, dest);
            ASSERT_TRUE(r) << "stub of " << stub << ": " << r.error();
            if (c.whole_tree) {
                EXPECT_EQ(test::read_file(dest / "platform-tools/NOTICE.txt"), pattern(200000, 9));
                EXPECT_TRUE(owner_can_run(dest / "platform-tools/adb"));
            } else {
                EXPECT_EQ(test::file_tree(dest), (std::map<std::string, std::string>{{"-", piped}}));
            }
        }
    }
}

// Patches the entry counts of a classic end record (no comment, so the last 22 bytes).
std::string with_counted_entries(std::string archive, std::uint16_t count) {
    // The end record without a comment is 22 bytes long. It stores the count twice, at 8 for this
    // disk and at 10 in total, and both are set alike so that they do not contradict each other. A
    // count of 4 becomes the bytes 04 00.
    const std::size_t at = archive.size() - 22;
    for (std::size_t field : {at + 8, at + 10}) {
        archive[field] = static_cast<char>(count & 0xFF);
        archive[field + 1] = static_cast<char>(count >> 8);
    }
    return archive;
}

TEST_F(ExtractTest, TheDirectoryCountsNotTheEndRecord) {
    const std::vector<ZipItem> items = {{"a.txt", "first"}, {"sub/b.txt", "second"}, {"c.txt", "third", 0}};
    const std::map<std::string, std::string> whole = {
        {"a.txt", "first"}, {"sub", "<dir>"}, {"sub/b.txt", "second"}, {"c.txt", "third"}};
    // The archive has three entries, so these counts are one too few, one too many, none, and the
    // value that normally points to a Zip64 record, which this archive does not have. Each must
    // still give all three files.
    for (const std::uint16_t count : {2, 4, 0, 0xFFFF}) {
        SCOPED_TRACE(count);
        fs::remove_all(dest);
        test::write_file(zip, with_counted_entries(make_zip(items), count));
        auto r = extract_zip(zip, dest);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(test::file_tree(dest), whole);
    }

    // A directory whose recorded size ends inside an entry is refused, never half unpacked.
    std::string archive = make_zip(items);
    const std::size_t end = archive.size() - 22;
    // Reads the two low bytes of the four-byte size, which is enough for three short entries. The
    // casts to an unsigned byte matter: a char of 0x80 or more could be negative and would fill
    // the upper bits of the result.
    const std::uint32_t dir_size = static_cast<std::uint8_t>(archive[end + 12]) |
                                   static_cast<std::uint8_t>(archive[end + 13]) << 8;
    // A directory header has 46 fixed bytes before its name, so taking 5 off the end cuts into the
    // last header and leaves the first two whole.
    const std::uint32_t cut = dir_size - 5;
    archive[end + 12] = static_cast<char>(cut & 0xFF);
    archive[end + 13] = static_cast<char>(cut >> 8);
    const std::uint32_t dir_at = static_cast<std::uint8_t>(archive[end + 16]) |
                                 static_cast<std::uint8_t>(archive[end + 17]) << 8;
    archive.erase(dir_at + cut, 5);  // so that the directory still ends at the end record
    fs::remove_all(dest);
    test::write_file(zip, archive);
    auto r = extract_zip(zip, dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "读取 zip 文件失败: invalid Zip archive: Invalid Central Directory header");
    // No folder at all: the directory is read to its end before the first entry is unpacked,
    // though two of its entries were intact.
    EXPECT_FALSE(fs::exists(dest));
}

// Python's zipfile, as most writers of many files do, adds a Zip64 end record past 65,535
// entries; older writers store the count modulo 65,536 in the classic record alone.
TEST_F(ExtractTest, SeventyThousandEntriesFromPythonAllUnpack) {
    // The 98 bytes at the end are the Zip64 end record (56), its locator (20) and the classic
    // record (22). The "strip" variant removes the first two and sets both counts to 70000 % 65536
    // = 4464. The assert inside the script stops it if the layout differs, and the test then fails
    // with the script's error output.
    const char* script = R"(
import sys, zipfile
path, strip = sys.argv[1], sys.argv[2] == "strip"
with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
    for i in range(70000):
        z.writestr("d%02d/f%05d" % (i // 1000, i), "%d\n" % i)
data = open(path, "rb").read()
if strip:
    # Drop the Zip64 end record and its locator; the classic record then counts 70000 % 65536.
    assert data[-98:-94] == b"PK\x06\x06" and data[-22:-18] == b"PK\x05\x06"
    end = bytearray(data[-22:])
    end[8:10] = end[10:12] = (70000 % 65536).to_bytes(2, "little")
    data = data[:-98] + bytes(end)
    open(path, "wb").write(data)
)";
    for (const char* variant : {"zip64", "strip"}) {
        SCOPED_TRACE(variant);
        // With -c, sys.argv[0] is "-c" itself, so the archive path arrives as argv[1] and the
        // variant as argv[2].
        auto made = rt::run_blocking({.program = "python3", .args = {"-c", script, zip.string(), variant}});
        ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error());
        fs::remove_all(dest);
        // The directory walk counts here; a sync of each of the 70,000 files would only slow it.
        auto r = extract_zip(zip, dest, {.sync_files = false});
        ASSERT_TRUE(r) << r.error();
        std::size_t files = 0;
        // Adds 1 for a file and 0 for a folder, so the seventy "dNN" folders do not count.
        for (const auto& e : fs::recursive_directory_iterator(dest)) files += e.is_regular_file();
        EXPECT_EQ(files, 70000u);
        EXPECT_EQ(test::read_file(dest / "d69/f69999"), "69999\n");
        // Entries are numbered from 0, so f04464 is the first one that a reader trusting the count
        // of 4464 would leave out; f69999 above is the last of all.
        EXPECT_EQ(test::read_file(dest / "d04/f04464"), "4464\n");
    }
}

}  // namespace
}  // namespace quorvel::server
