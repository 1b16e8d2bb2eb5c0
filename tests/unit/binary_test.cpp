/*
 * Checks the integer readers and writers of both byte orders against values worked out by hand
 * from fixed bytes. Written fields are compared byte by byte before one is read back, so matching
 * mistakes in a writer and its reader cannot cancel out.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "util/binary.hpp"

using namespace quorvel;

namespace {

// High bits set in every byte, so that a sign extension or a lost shift shows.
constexpr std::array<std::uint8_t, 8> kBytes{0xF1, 0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8};

}  // namespace

TEST(Binary, ReadsBothByteOrders) {
    struct Case { std::uint64_t got, want; const char* what; };
    const std::uint8_t* p = kBytes.data();
    // The bytes F1 82 give 0xF182 with the first byte highest, and 0x82F1 with it lowest.
    for (const auto& c : {
             Case{binary::read16be(p), 0xF182, "read16be"},
             Case{binary::read32be(p), 0xF18293A4, "read32be"},
             Case{binary::read64be(p), 0xF18293A4B5C6D7E8, "read64be"},
             Case{binary::read16le(p), 0x82F1, "read16le"},
             Case{binary::read32le(p), 0xA49382F1, "read32le"},
             Case{binary::read64le(p), 0xE8D7C6B5A49382F1, "read64le"},
             Case{binary::read32be(p + 4), 0xB5C6D7E8, "read32be at an offset"},
         })
        EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(Binary, WritesBigEndianAndReadsItBack) {
    // Fields of 2, 4 and 8 bytes at offsets 0, 2 and 6 fill the 14 bytes without a gap.
    std::array<std::uint8_t, 14> out{};
    binary::write16be(&out[0], 0xF182);
    binary::write32be(&out[2], 0xF18293A4);
    binary::write64be(&out[6], 0xF18293A4B5C6D7E8);
    EXPECT_EQ(out, (std::array<std::uint8_t, 14>{0xF1, 0x82, 0xF1, 0x82, 0x93, 0xA4, 0xF1, 0x82, 0x93, 0xA4, 0xB5,
                                                 0xC6, 0xD7, 0xE8}));
    // Bits above the width are dropped, not spilled into the next field.
    std::array<std::uint8_t, 3> narrow{0, 0, 0x55};
    // The third byte, 0x55, is a guard that an overrun would change.
    binary::write_be<2>(narrow.data(), 0x1234ABCD);
    EXPECT_EQ(narrow, (std::array<std::uint8_t, 3>{0xAB, 0xCD, 0x55}));
    EXPECT_EQ(binary::read64be(&out[6]), 0xF18293A4B5C6D7E8u);
}
