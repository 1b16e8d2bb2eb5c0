/*
 * Builds the binary input messages for the phone and writes each to the control socket within a
 * time limit. The message builders only lay out bytes; the inject functions hand the result to
 * write_all and put their own prefix before its error text. Nothing here locks the socket, so
 * calls on one socket must not overlap, or the bytes of two messages could mix.
 */
#include "scrcpy/control.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "scrcpy/client.hpp"
#include "util/binary.hpp"

namespace quorvel::scrcpy {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The first byte of each message. No length is sent along, so the type alone tells the receiver
// how many bytes belong to it.
constexpr std::uint8_t kTypeInjectTouch = 2;
constexpr std::uint8_t kTypeInjectScroll = 3;
constexpr std::uint8_t kTypeResetVideo = 17;
// Every touch comes from the one virtual pointer the server maps to a mouse.
constexpr std::uint64_t kPointerId = 0xFFFFFFFFFFFFFFFFull;

// Writes the whole message within the limit; the reason it could not, if it could not.
template <std::size_t N>
rt::awaitable<std::optional<std::string>> write_all(tcp::socket& s, const std::array<std::uint8_t, N>& msg) {
    asio::steady_timer timer(s.get_executor(), kControlWriteLimit);
    auto outcome = co_await (asio::async_write(s, asio::buffer(msg), asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) {
        // The phone has stopped taking input, and a message cut short would make it misread
        // the rest: the connection is closed, so what waits behind this write fails at once.
        boost::system::error_code ignored;
        s.close(ignored);
        co_return fmt::format("timed out after {}s", kControlWriteLimit.count());
    }
    auto [ec, n] = std::get<0>(outcome);
    if (!ec && n != N) ec = asio::error::broken_pipe;
    if (ec) co_return io_error_text(ec);
    co_return std::nullopt;
}

}  // namespace

std::uint32_t saturate_u32(double v) {
    // NaN needs its own test because it compares false with everything. Converting NaN or an
    // out-of-range double to an integer is undefined, so these cases are settled before the cast.
    if (std::isnan(v) || v <= 0.0) return 0;
    if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

Point to_pixels(double x, double y, std::uint32_t width, std::uint32_t height) {
    // On 1080x2400, (0.5, 0.25) gives (540, 600), and an x of 1.5 gives 1620, beyond the right
    // edge.
    return {saturate_u32(x * double(width)), saturate_u32(y * double(height))};
}

std::int16_t scroll_amount(std::int32_t units) {
    constexpr std::int64_t kPerUnit = 32768 / 16;
    // Multiplied in 64 bits, as a large 32-bit count would overflow. 15 units give 30720; 16 give
    // 32768, which is clamped to 32767, while -16 gives exactly -32768.
    const std::int64_t v = std::int64_t(units) * kPerUnit;
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767));
}

namespace {

// 100 ms gives 6 steps. Below 16 ms the division gives 0; the minimum of 1 keeps swipe_point from
// dividing by zero and leaves a swipe without moves.
std::uint32_t swipe_steps(std::uint32_t duration_ms) { return std::max<std::uint32_t>(1, duration_ms / kSwipeStepMs); }

// The i-th of `steps` points between the ends, computed when it is sent: a long duration from
// the page must not allocate all its moves up front.
Point swipe_point(Point from, Point to, std::uint32_t steps, std::uint32_t i) {
    // Converted before subtracting, since an unsigned difference would wrap when a swipe runs left
    // or up. From x 100 to 40 in 4 steps, the first move is at 100 - 60 * 0.25 = 85.
    const float x1 = float(from.x), y1 = float(from.y), x2 = float(to.x), y2 = float(to.y);
    const float t = float(i) / float(steps);
    return {saturate_u32(x1 + (x2 - x1) * t), saturate_u32(y1 + (y2 - y1) * t)};
}

}  // namespace

std::vector<Point> swipe_moves(Point from, Point to, std::uint32_t duration_ms) {
    const std::uint32_t steps = swipe_steps(duration_ms);
    std::vector<Point> moves;
    // Both ends are left out because the down and up messages carry them: 64 ms makes 4 steps and
    // 3 moves.
    for (std::uint32_t i = 1; i < steps; ++i) moves.push_back(swipe_point(from, to, steps, i));
    return moves;
}

std::array<std::uint8_t, kTouchMessageSize> touch_message(TouchAction action, Point at, std::uint32_t width,
                                                          std::uint32_t height) {
    // A move counts as pressed, so the pointer stays down through a drag; only Up clears the last
    // three fields.
    const bool pressed = action != TouchAction::Up;
    std::array<std::uint8_t, kTouchMessageSize> m{};
    m[0] = kTypeInjectTouch;
    m[1] = static_cast<std::uint8_t>(action);
    binary::write64be(&m[2], kPointerId);
    binary::write32be(&m[10], at.x);
    binary::write32be(&m[14], at.y);
    // The sides are cut to 16 bits; those that passed check_device_meta, at most 16384, fit.
    binary::write16be(&m[18], static_cast<std::uint16_t>(width));
    binary::write16be(&m[20], static_cast<std::uint16_t>(height));
    binary::write16be(&m[22], pressed ? 0xFFFF : 0);
    binary::write32be(&m[24], pressed ? 1 : 0);  // action button: primary
    binary::write32be(&m[28], pressed ? 1 : 0);  // buttons held
    return m;
}

std::array<std::uint8_t, kScrollMessageSize> scroll_message(Point at, std::uint32_t width, std::uint32_t height,
                                                            std::int16_t h_scroll, std::int16_t v_scroll) {
    std::array<std::uint8_t, kScrollMessageSize> m{};
    m[0] = kTypeInjectScroll;
    binary::write32be(&m[1], at.x);
    binary::write32be(&m[5], at.y);
    binary::write16be(&m[9], static_cast<std::uint16_t>(width));
    binary::write16be(&m[11], static_cast<std::uint16_t>(height));
    // The cast keeps the two's complement bits, so -2048 goes out as 0xF800.
    binary::write16be(&m[13], static_cast<std::uint16_t>(h_scroll));
    binary::write16be(&m[15], static_cast<std::uint16_t>(v_scroll));
    binary::write32be(&m[17], 0);
    return m;
}

std::array<std::uint8_t, kResetVideoMessageSize> reset_video_message() { return {kTypeResetVideo}; }

rt::awaitable<Status> inject_touch(tcp::socket& socket, TouchAction action, Point at, std::uint32_t width,
                                   std::uint32_t height) {
    // write_all takes the message by reference. Awaiting it within the same expression keeps this
    // temporary alive until the write ends; an awaitable stored for later would refer to a
    // destroyed array.
    if (auto why = co_await write_all(socket, touch_message(action, at, width, height)))
        co_return fail("inject touch failed: " + *why);
    co_return Status{};
}

rt::awaitable<Status> inject_scroll(tcp::socket& socket, Point at, std::uint32_t width, std::uint32_t height,
                                    std::int16_t delta_x, std::int16_t delta_y) {
    // Negated in 32 bits because -(-32768) does not fit in 16; scroll_amount then saturates it. A
    // delta_y of 1 is sent as -2048.
    auto msg = scroll_message(at, width, height, scroll_amount(delta_x), scroll_amount(-std::int32_t(delta_y)));
    if (auto why = co_await write_all(socket, msg)) co_return fail("inject scroll failed: " + *why);
    co_return Status{};
}

rt::awaitable<Status> inject_reset_video(tcp::socket& socket) {
    if (auto why = co_await write_all(socket, reset_video_message()))
        co_return fail("reset video failed: " + *why);
    co_return Status{};
}

rt::awaitable<Status> inject_swipe(tcp::socket& socket, Point from, Point to, std::uint32_t width,
                                   std::uint32_t height, std::uint32_t duration_ms) {
    if (auto r = co_await inject_touch(socket, TouchAction::Down, from, width, height); !r) co_return r;
    const std::uint32_t steps = swipe_steps(duration_ms);
    // The same points as swipe_moves, without the list. The pause follows each move, so 100 ms
    // gives 5 moves and about 80 ms of waiting.
    for (std::uint32_t i = 1; i < steps; ++i) {
        const Point p = swipe_point(from, to, steps, i);
        if (auto r = co_await inject_touch(socket, TouchAction::Move, p, width, height); !r) co_return r;
        co_await rt::sleep_for(std::chrono::milliseconds(kSwipeStepMs));
    }
    // Uses `to` itself rather than a computed point, so rounding cannot shift where the swipe
    // ends.
    co_return co_await inject_touch(socket, TouchAction::Up, to, width, height);
}

}  // namespace quorvel::scrcpy
