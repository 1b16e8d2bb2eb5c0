#pragma once
// Control messages written to the server's control socket: inject-touch (32 bytes),
// inject-scroll (21 bytes) and reset-video (1 byte), all fields big-endian.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/runtime.hpp"
#include "scrcpy/types.hpp"
#include "util/result.hpp"

namespace quorvel::scrcpy {

inline constexpr std::size_t kTouchMessageSize = 32;
inline constexpr std::size_t kScrollMessageSize = 21;
inline constexpr std::size_t kResetVideoMessageSize = 1;
// The scale when no stream is running.
inline constexpr std::uint32_t kDefaultWidth = 1080;
inline constexpr std::uint32_t kDefaultHeight = 2400;
inline constexpr std::uint32_t kSwipeStepMs = 16;
// How long one message may take to go out. A phone that reads its input never gets near it;
// one that has stopped reading would otherwise hold the command, and every input and the stop
// queued behind it, for good. A write cut off at the limit closes the connection.
inline constexpr std::chrono::seconds kControlWriteLimit{2};

enum class TouchAction : std::uint8_t { Down = 0, Up = 1, Move = 2 };

struct Point {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
};

// Truncates toward zero into u32, saturating; NaN and negatives give 0.
std::uint32_t saturate_u32(double v);
// A relative position (0..1 across the video) in device pixels; not clamped to the screen.
Point to_pixels(double x, double y, std::uint32_t width, std::uint32_t height);
// A scroll of `units` wheel notches as the server's 16-bit field: the server reads it as a
// fixed-point fraction of 16 units (value / 32768 * 16), so one unit is 2048; saturated to i16.
std::int16_t scroll_amount(std::int32_t units);
// The swipe's intermediate points: steps = duration / 16 (at least 1), moves at i/steps.
std::vector<Point> swipe_moves(Point from, Point to, std::uint32_t duration_ms);

std::array<std::uint8_t, kTouchMessageSize> touch_message(TouchAction action, Point at, std::uint32_t width,
                                                          std::uint32_t height);
std::array<std::uint8_t, kScrollMessageSize> scroll_message(Point at, std::uint32_t width, std::uint32_t height,
                                                            std::int16_t h_scroll, std::int16_t v_scroll);
// Asks the server to restart its encoder: a new configuration packet and a key frame follow.
std::array<std::uint8_t, kResetVideoMessageSize> reset_video_message();

// Each fails with "inject touch failed: {}" / "inject scroll failed: {}" / "reset video failed: {}",
// "timed out after 2s" in the braces when the message did not go out within the limit.
rt::awaitable<Status> inject_touch(tcp::socket& socket, TouchAction action, Point at, std::uint32_t width,
                                   std::uint32_t height);
// The deltas are the page's, in the browser's directions (deltaY > 0: a turn towards the user,
// scrolling down); the phone counts its vertical axis upwards, so that sign is flipped.
rt::awaitable<Status> inject_scroll(tcp::socket& socket, Point at, std::uint32_t width, std::uint32_t height,
                                    std::int16_t delta_x, std::int16_t delta_y);
rt::awaitable<Status> inject_reset_video(tcp::socket& socket);
// Down at `from`, the moves 16 ms apart, up at `to`; stops at the first write error.
rt::awaitable<Status> inject_swipe(tcp::socket& socket, Point from, Point to, std::uint32_t width,
                                   std::uint32_t height, std::uint32_t duration_ms);

}  // namespace quorvel::scrcpy
