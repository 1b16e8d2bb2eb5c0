#include <gtest/gtest.h>

#include "test_support.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

using namespace quorvel;

TEST(Utf8Lossy, ValidTextIsUnchanged) {
    for (std::string s : {"", "plain", "日志文件不存在", "emoji \xF0\x9F\x98\x80"}) EXPECT_EQ(text::utf8_lossy(s), s);
}

TEST(Utf8Lossy, InvalidSequencesBecomeReplacementCharacters) {
    struct Case { std::string in, out; };
    const std::string R = "\xEF\xBF\xBD";
    for (auto& c : std::vector<Case>{
             {"a\xFF" "b", "a" + R + "b"},
             {"\xE6\x97", R},                          // truncated 3-byte sequence: one replacement
             {"\xE6\x97" "x", R + "x"},
             {"\xC0\xAF", R + R},                       // overlong form: each byte
             {"\xED\xA0\x80", R + R + R},               // surrogate half
             {"\xF4\x90\x80\x80", R + R + R + R},       // beyond U+10FFFF
         })
        EXPECT_EQ(text::utf8_lossy(c.in), c.out) << c.in;
}

TEST(Decoders, GbkAndUtf16) {
    // "中文" in GBK
    EXPECT_EQ(text::decode_gbk("\xD6\xD0\xCE\xC4"), std::optional<std::string>("中文"));
    EXPECT_EQ(text::decode_gbk("\x81"), std::nullopt);  // lead byte without its trail
    EXPECT_EQ(text::decode_utf16le(std::string("A\0\x2D\x4E", 4)), std::optional<std::string>("A中"));
    EXPECT_EQ(text::decode_utf16be(std::string("\0A\x4E\x2D", 4)), std::optional<std::string>("A中"));
    EXPECT_EQ(text::decode_utf16le(std::string("A", 1)), std::nullopt);  // odd length
}

TEST(Quoted, EscapesBackslashesAndQuotes) {
    EXPECT_EQ(text::quoted(std::string_view(R"(C:\Users\a "b")")), R"("C:\\Users\\a \"b\"")");
    EXPECT_EQ(text::debug_quoted("a\"b\\c\n"), R"("a\"b\\c\n")");
}

TEST(Crypto, Base64AndSha256) {
    struct Case { std::string in, out; };
    for (auto& c : std::vector<Case>{{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}})
        EXPECT_EQ(crypto::base64_encode(c.in), c.out);
    EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, Sha256OfAFileReadInPieces) {
    test::TempDir dir;
    // Empty, one piece, and across the 1 MiB reads.
    for (const std::string& body : {std::string(), std::string("abc"), std::string((3u << 20) + 7, 'q')}) {
        test::write_file(dir / "f", body);
        EXPECT_EQ(crypto::sha256_file(dir / "f"), Result<std::string>(crypto::sha256_hex(body))) << body.size();
    }
    EXPECT_EQ(crypto::sha256_file(dir / "missing"), Result<std::string>(fail("No such file or directory (os error 2)")));
}

TEST(WhiteSpace, TrimAndSplitGoByUnicodeWhiteSpace) {
    struct Case { std::string in, trimmed; std::vector<std::string> words; };
    const std::string nbsp = "\xC2\xA0", nel = "\xC2\x85", ideo = "\xE3\x80\x80", en = "\xE2\x80\x82",
                      hair = "\xE2\x80\x8A", nnbsp = "\xE2\x80\xAF", ls = "\xE2\x80\xA8", ogham = "\xE1\x9A\x80",
                      mmsp = "\xE2\x81\x9F";
    for (const auto& c : std::vector<Case>{
             {"", "", {}},
             {" \t\r\n\v\f", "", {}},
             {"uv 0.5.1", "uv 0.5.1", {"uv", "0.5.1"}},
             {nbsp + "uv" + ideo + "0.5.1" + nel + "\r\n", "uv" + ideo + "0.5.1", {"uv", "0.5.1"}},
             {en + hair + nnbsp + "a" + ls + ogham + mmsp + "b" + en, "a" + ls + ogham + mmsp + "b", {"a", "b"}},
             // Near misses stay text: U+200B (zero width), U+2030, U+00A1, U+3001.
             {"\xE2\x80\x8B" "a\xE2\x80\xB0", "\xE2\x80\x8B" "a\xE2\x80\xB0", {"\xE2\x80\x8B" "a\xE2\x80\xB0"}},
             {"\xC2\xA1 \xE3\x80\x81", "\xC2\xA1 \xE3\x80\x81", {"\xC2\xA1", "\xE3\x80\x81"}},
             // Multi-byte letters around blanks are kept whole; a cut-off blank at the end is text.
             {" 中文 版本 ", "中文 版本", {"中文", "版本"}},
             {"a\xE3\x80", "a\xE3\x80", {"a\xE3\x80"}},
         }) {
        EXPECT_EQ(text::trim_white_space(c.in), c.trimmed) << c.in;
        const auto words = text::split_white_space(c.in);
        EXPECT_EQ(std::vector<std::string>(words.begin(), words.end()), c.words) << c.in;
    }
}

TEST(FirstLine, UpToTheFirstLineFeed) {
    struct Case { std::string in; std::optional<std::string> line; };
    for (const auto& c : std::vector<Case>{
             {"", std::nullopt},
             {"\n", ""},
             {"one", "one"},
             {"one\ntwo\n", "one"},
             {"one\r\ntwo", "one"},
             {"one\r\r\n", "one\r"},  // only the carriage return right before the line feed goes
             {"one\r", "one\r"},      // no line feed: the whole text
             {"\r\nrest", ""},
         }) {
        const auto got = text::first_line(c.in);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.line) << text::debug_quoted(c.in);
    }
}

TEST(PathText, InvalidBytesAreReplaced) {
    EXPECT_EQ(text::path_text("/home/u/quorvel/uv"), "/home/u/quorvel/uv");
    EXPECT_EQ(text::path_text("/home/u/中文/a b"), "/home/u/中文/a b");
    EXPECT_EQ(text::path_text(std::string("/tmp/\xFF" "x")), "/tmp/\xEF\xBF\xBDx");
}
