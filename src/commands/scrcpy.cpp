// Mirroring commands: start and stop a run, the device check, taps, swipes and scrolls, and
// the request for a fresh key frame.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "commands/table.hpp"
#include "log/log.hpp"
#include "scrcpy/adb.hpp"
#include "scrcpy/control.hpp"
#include "scrcpy/manager.hpp"
#include "server/install/tools.hpp"

namespace quorvel::commands {

namespace {

constexpr const char* kTarget = "quorvel_lib::commands::scrcpy";
constexpr std::uint32_t kDefaultMaxSize = 0;
constexpr std::uint32_t kDefaultMaxFps = 60;
constexpr std::uint32_t kBitRate = 8'000'000;
constexpr const char* kCodec = "h264";

using scrcpy::ScrcpyManager;
using scrcpy::TouchAction;

ScrcpyManagerState managed(const CallContext& ctx) {
    return ctx.state ? ctx.state->scrcpy_manager : nullptr;
}

std::string unmanaged_text(const Args& args) {
    return "state not managed for field `state` on command `" + args.command() + "`";
}

ErrorDetail start_failure_detail(const std::string& text) {
    ErrorDetail d;
    d.error_type = "scrcpy_error";
    d.message = text;
    d.details = std::nullopt;
    d.solution = {"确保设备已通过 USB 连接并启用调试模式"};
    d.auto_fixable = false;
    return d;
}

rt::awaitable<Answer> start_scrcpy_stream(const CallContext& ctx, Args& args) {
    auto state = managed(ctx);
    if (!state) co_return Answer::reject(unmanaged_text(args));
    auto on_frame = args.get<std::shared_ptr<Channel>>("onFrame");
    const std::uint32_t max_size = args.get_opt<std::uint32_t>("maxSize").value_or(kDefaultMaxSize);
    const std::uint32_t max_fps = args.get_opt<std::uint32_t>("maxFps").value_or(kDefaultMaxFps);

    log::info(kTarget, "Starting scrcpy stream: max_size={}, max_fps={}, bit_rate={}, codec={}", max_size,
              max_fps, kBitRate, kCodec);

    auto manager = co_await state->lock();
    co_await manager->stop();
    auto started = co_await manager->start(ctx.app, std::move(on_frame), max_size, max_fps, kBitRate, kCodec);
    if (started) {
        log::info(kTarget, "scrcpy stream started: {}x{} {}", started->width, started->height, started->codec);
        co_return Answer::resolve(ApiResponse::ok(started->to_json(), "ok"));
    }
    // A failed start leaves a partial run behind; clear it before answering.
    co_await manager->stop();
    log::error(kTarget, "Failed to start scrcpy stream: {}", started.error());
    co_return Answer::resolve(ApiResponse::failure(started.error(), start_failure_detail(started.error())));
}

rt::awaitable<Answer> stop_scrcpy_stream(const CallContext& ctx, Args& args) {
    auto state = managed(ctx);
    if (!state) co_return Answer::reject(unmanaged_text(args));
    {
        auto manager = co_await state->lock();
        co_await manager->stop();
        log::info(kTarget, "scrcpy stream stopped");
    }
    co_return Answer::resolve(ApiResponse::ok(nullptr, "ok"));
}

rt::awaitable<Answer> check_adb_device(const CallContext& ctx, Args& args) {
    auto state = managed(ctx);
    if (!state) co_return Answer::reject(unmanaged_text(args));
    std::optional<std::string> adb;
    {
        auto manager = co_await state->lock();
        adb = manager->adb_path;
    }
    // A path found here serves this call only; the manager keeps the one of its last start.
    if (!adb) adb = co_await server::get_adb_path(ctx.app);
    if (!adb) co_return Answer::reject("ADB not found");
    const bool found = co_await scrcpy::device_attached(*adb);
    co_return Answer::resolve(ApiResponse::ok(found, found ? "device found" : "no device"));
}

// The scale and the control socket of the current run, read under a short hold of the
// manager's lock so input never waits for the video task.
struct InputTarget {
    std::uint32_t width = scrcpy::kDefaultWidth;
    std::uint32_t height = scrcpy::kDefaultHeight;
    std::shared_ptr<scrcpy::ControlSlot> control;
};

rt::awaitable<InputTarget> input_target(ScrcpyManagerState state) {
    auto manager = co_await state->lock();
    InputTarget t;
    if (auto size = manager->screen_size()) std::tie(t.width, t.height) = *size;
    t.control = manager->control;
    co_return t;
}

constexpr const char* kNoControl = "Control socket not available";

rt::awaitable<Answer> scrcpy_touch(const CallContext& ctx, Args& args) {
    auto state = managed(ctx);
    if (!state) co_return Answer::reject(unmanaged_text(args));
    const auto action = args.get<std::string>("action");
    const double x = args.get<double>("x");
    const double y = args.get<double>("y");

    const InputTarget t = co_await input_target(state);
    const scrcpy::Point at = scrcpy::to_pixels(x, y, t.width, t.height);
    auto slot = co_await t.control->lock();
    if (!*slot) co_return Answer::reject(kNoControl);
    auto& socket = **slot;

    Status written;
    if (action == "down") {
        written = co_await scrcpy::inject_touch(socket, TouchAction::Down, at, t.width, t.height);
    } else if (action == "move") {
        written = co_await scrcpy::inject_touch(socket, TouchAction::Move, at, t.width, t.height);
    } else if (action == "up") {
        written = co_await scrcpy::inject_touch(socket, TouchAction::Up, at, t.width, t.height);
    } else if (action == "tap") {
        written = co_await scrcpy::inject_touch(socket, TouchAction::Down, at, t.width, t.height);
        if (written) written = co_await scrcpy::inject_touch(socket, TouchAction::Up, at, t.width, t.height);
    } else {
        co_return Answer::reject("unsupported touch action: " + action);
    }
    if (!written) co_return Answer::reject(written.error());
    co_return Answer::null();
}

rt::awaitable<Answer> scrcpy_swipe(const CallContext& ctx, Args& args) {
    auto state = managed(ctx);
    if (!state) co_return Answer::reject(unmanaged_text(args));
    const double x1 = args.get<double>("x1");
    const double y1 = args.get<double>("y1");
    const double x2 = args.get<double>("x2");
    const double y2 = args.get<double>("y2");
    const auto duration_ms = args.get<std::uint32_t>("durationMs");

    const InputTarget t = co_await input_target(state);
    const scrcpy::Point from = scrcpy::to_pixels(x1, y1, t.width, t.height);
    const scrcpy::Point to = scrcpy::to_pixels(x2, y2, t.width, t.height);
    // The whole swipe, pauses included, under one hold: other input waits for its up.
    auto slot = co_await t.control->lock();
    if (!*slot) co_return Answer::reject(kNoControl);
    auto written = co_await scrcpy::inject_swipe(**slot, from, to, t.width, t.height, duration_ms);
    if (!written) co_return Answer::reject(written.error());
    co_return Answer::null();
}

rt::awaitable<Answer> scrcpy_scroll(const CallContext& ctx, Args& args) {
    auto state = managed(ctx);
    if (!state) co_return Answer::reject(unmanaged_text(args));
    const double x = args.get<double>("x");
    const double y = args.get<double>("y");
    const auto delta_x = args.get<std::int16_t>("deltaX");
    const auto delta_y = args.get<std::int16_t>("deltaY");

    const InputTarget t = co_await input_target(state);
    const scrcpy::Point at = scrcpy::to_pixels(x, y, t.width, t.height);
    auto slot = co_await t.control->lock();
    if (!*slot) co_return Answer::reject(kNoControl);
    auto written = co_await scrcpy::inject_scroll(**slot, at, t.width, t.height, delta_x, delta_y);
    if (!written) co_return Answer::reject(written.error());
    co_return Answer::null();
}

// The page's decoder fell behind and dropped its backlog: the server restarts its encoder, so
// a new configuration and a key frame follow at once instead of at the next periodic one.
rt::awaitable<Answer> scrcpy_reset_video(const CallContext& ctx, Args& args) {
    auto state = managed(ctx);
    if (!state) co_return Answer::reject(unmanaged_text(args));
    const InputTarget t = co_await input_target(state);
    auto slot = co_await t.control->lock();
    if (!*slot) co_return Answer::reject(kNoControl);
    auto written = co_await scrcpy::inject_reset_video(**slot);
    if (!written) co_return Answer::reject(written.error());
    log::info(kTarget, "Video reset requested");
    co_return Answer::null();
}

}  // namespace

std::vector<CommandSpec> scrcpy_commands() {
    return {
        {"start_scrcpy_stream", start_scrcpy_stream},
        {"stop_scrcpy_stream", stop_scrcpy_stream},
        {"check_adb_device", check_adb_device},
        {"scrcpy_touch", scrcpy_touch},
        {"scrcpy_swipe", scrcpy_swipe},
        {"scrcpy_scroll", scrcpy_scroll},
        {"scrcpy_reset_video", scrcpy_reset_video},
    };
}

}  // namespace quorvel::commands
