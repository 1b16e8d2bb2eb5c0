#include <gtest/gtest.h>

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
