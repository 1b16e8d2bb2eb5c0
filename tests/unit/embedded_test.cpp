#include <gtest/gtest.h>

#include "embedded.hpp"
#include "test_support.hpp"
#include "util/crypto.hpp"

using namespace quorvel;

// The unit tests carry the files of tests/fixtures/embedded.
TEST(Embedded, ExactPathFindsBytesAndDigest) {
    std::string expected = test::read_file(std::string(QUORVEL_TEST_FIXTURES) + "/embedded/scrcpy-server.jar");
    auto f = embedded_file("scrcpy-server.jar");
    ASSERT_TRUE(f);
    std::string bytes(reinterpret_cast<const char*>(f->bytes.data()), f->bytes.size());
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(crypto::to_hex(f->hash, 32), crypto::sha256_hex(expected));
    EXPECT_TRUE(f->modified.has_value());
}

TEST(Embedded, OnlyTheExactRelativePathMatches) {
    EXPECT_TRUE(embedded_file("sub/nested.txt"));
    EXPECT_TRUE(embedded_file("sub\\nested.txt"));  // backslashes count as slashes
    for (const char* miss : {"", "/scrcpy-server.jar", "x/scrcpy-server.jar", "SCRCPY-SERVER.JAR", "./scrcpy-server.jar",
                             "scrcpy-server.ja", "scrcpy-server.jarx", "sub", "sub/"})
        EXPECT_FALSE(embedded_file(miss)) << miss;
}

TEST(Embedded, TableIsSortedByBytes) {
    auto t = embedded_table();
    ASSERT_GE(t.size(), 2u);
    for (std::size_t i = 1; i < t.size(); ++i) EXPECT_LT(t[i - 1].path, t[i].path);
}
