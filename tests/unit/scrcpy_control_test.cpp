/*
 * Pins down the bytes of the touch and scroll control messages and the arithmetic that feeds them.
 * Relative positions become pixels, scroll units become 16-bit amounts, and a swipe becomes a list
 * of points between its ends. Messages are compared as hex text, with spaces in the expected
 * strings to set the fields apart.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "scrcpy/control.hpp"
#include "util/crypto.hpp"

using namespace quorvel;
using namespace quorvel::scrcpy;

namespace {

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& a) { return crypto::to_hex(a.data(), a.size()); }

// Drops the spaces that make the expected bytes readable, since the hex helper prints none.
std::string compact(std::string s) {
    std::erase(s, ' ');
    return s;
}

}  // namespace

TEST(ControlMessages, TouchLayout) {
    // Tap at the middle of a 1080 x 2400 stream: a down, then an up at the same point.
    const Point mid = to_pixels(0.5, 0.5, 1080, 2400);
    EXPECT_EQ(mid.x, 540u);
    EXPECT_EQ(mid.y, 1200u);
    // Fields are big-endian: x = 540 is 0000021c and the width 1080 is 0438. The up message
    // differs from the down in its action byte and in the three trailing fields, which become
    // zero.
    EXPECT_EQ(hex(touch_message(TouchAction::Down, mid, 1080, 2400)),
              compact("02 00 ffffffffffffffff 0000021c 000004b0 0438 0960 ffff 00000001 00000001"));
    EXPECT_EQ(hex(touch_message(TouchAction::Up, mid, 1080, 2400)),
              compact("02 01 ffffffffffffffff 0000021c 000004b0 0438 0960 0000 00000000 00000000"));
    EXPECT_EQ(hex(touch_message(TouchAction::Move, {1, 2}, 1080, 2400)),
              compact("02 02 ffffffffffffffff 00000001 00000002 0438 0960 ffff 00000001 00000001"));
    // Sizes travel as their low 16 bits.
    EXPECT_EQ(hex(touch_message(TouchAction::Down, {0, 0}, 70000, 65536)).substr(36, 8), "11700000");
}

TEST(ControlMessages, ScrollLayoutAndSaturation) {
    EXPECT_EQ(hex(scroll_message({540, 1200}, 1080, 2400, scroll_amount(0), scroll_amount(1))),
              compact("03 0000021c 000004b0 0438 0960 0000 0800 00000000"));
    // The amounts start at hex digit 26, after 13 bytes: -2048 is f800 and 6144 is 1800.
    EXPECT_EQ(hex(scroll_message({0, 0}, 1080, 2400, scroll_amount(-1), scroll_amount(3))).substr(26, 8), "f8001800");

    // One unit is 1/16 of the field's full scale; sixteen units and more saturate.
    struct Case { std::int32_t units; std::int16_t amount; };
    // One unit is 2048. 16 units would be 32768, one more than the field holds, so they give
    // 32767, while -16 units fit exactly as -32768.
    for (auto c : std::vector<Case>{{0, 0}, {1, 2048}, {-1, -2048}, {3, 6144}, {15, 30720}, {16, 32767},
                                    {-16, -32768}, {17, 32767}, {-17, -32768}, {32768, 32767}, {-32768, -32768}})
        EXPECT_EQ(scroll_amount(c.units), c.amount) << c.units;
}

TEST(ControlMessages, RelativePositionsToPixels) {
    struct Case { double rel; std::uint32_t size; std::uint32_t px; };
    // Fractions are cut, not rounded: 0.9999 * 2400 is 2399.76 and gives 2399. Values that do not
    // fit are settled before the conversion to an integer: NaN and negatives give 0, and too large
    // a value gives the 32-bit maximum.
    for (auto c : std::vector<Case>{
             {0.5, 1080, 540},
             {-0.2, 1080, 0},
             {1.5, 1080, 1620},  // not clamped to the screen
             {0.9999, 2400, 2399},
             {std::nan(""), 1080, 0},
             {1e12, 1080, 4294967295u},
             {-std::numeric_limits<double>::infinity(), 1080, 0},
         })
        EXPECT_EQ(to_pixels(c.rel, 0, c.size, 1).x, c.px) << c.rel;
}

TEST(ControlMessages, SwipeSteps) {
    auto xs = [](const std::vector<Point>& ps) {
        std::vector<std::uint32_t> v;
        for (auto p : ps) v.push_back(p.x);
        return v;
    };
    // 100 ms: six steps, five moves at 1/6 .. 5/6 of the way.
    EXPECT_EQ(xs(swipe_moves({0, 0}, {600, 0}, 100)), (std::vector<std::uint32_t>{100, 200, 300, 400, 500}));
    // 48 ms makes three steps, so the moves lie at 1/3 and 2/3 of the way; the end point is not
    // part of the list.
    EXPECT_EQ(xs(swipe_moves({0, 0}, {300, 0}, 48)), (std::vector<std::uint32_t>{100, 200}));
    EXPECT_TRUE(swipe_moves({0, 0}, {300, 0}, 15).empty());
    EXPECT_TRUE(swipe_moves({0, 0}, {300, 0}, 0).empty());
    // 31 ms is still a single step, which leaves no point between start and end.
    EXPECT_TRUE(swipe_moves({0, 0}, {300, 0}, 31).empty());
    // Backwards and in both axes.
    auto back = swipe_moves({900, 2000}, {300, 800}, 48);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].x, 700u);
    EXPECT_EQ(back[0].y, 1600u);
    EXPECT_EQ(back[1].x, 500u);
    EXPECT_EQ(back[1].y, 1200u);
}
