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
    const ScrcpyManagerState state = args.managed(&ManagedState::scrcpy_manager);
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
    const ScrcpyManagerState state = args.managed(&ManagedState::scrcpy_manager);
    {
        auto manager = co_await state->lock();
        co_await manager->stop();
        log::info(kTarget, "scrcpy stream stopped");
    }
    co_return Answer::resolve(ApiResponse::ok(nullptr, "ok"));
}

rt::awaitable<Answer> check_adb_device(const CallContext& ctx, Args& args) {
    const ScrcpyManagerState state = args.managed(&ManagedState::scrcpy_manager);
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

// A write that timed out closes the connection; the slot keeps it until the next stop.
bool connected(const std::optional<scrcpy::tcp::socket>& control) { return control && control->is_open(); }

// The input commands' common end: under the control socket's lock, and only while the run has
// one, `write(socket)`; null when it went out, else the rejection with its text. The lock is
// held for the whole write, so the messages of different commands never interleave.
template <class Write>
rt::awaitable<Answer> write_control(const InputTarget& t, Write write) {
    auto slot = co_await t.control->lock();
    if (!connected(*slot)) co_return Answer::reject(kNoControl);
    const Status written = co_await write(**slot);
    if (!written) co_return Answer::reject(written.error());
    co_return Answer::null();
}

rt::awaitable<Status> inject_action(scrcpy::tcp::socket& socket, std::string action, scrcpy::Point at,
                                    std::uint32_t width, std::uint32_t height) {
    if (action == "down") co_return co_await scrcpy::inject_touch(socket, TouchAction::Down, at, width, height);
    if (action == "move") co_return co_await scrcpy::inject_touch(socket, TouchAction::Move, at, width, height);
    if (action == "up") co_return co_await scrcpy::inject_touch(socket, TouchAction::Up, at, width, height);
    if (action == "tap") {
        if (auto down = co_await scrcpy::inject_touch(socket, TouchAction::Down, at, width, height); !down)
            co_return down;
        co_return co_await scrcpy::inject_touch(socket, TouchAction::Up, at, width, height);
    }
    co_return fail("unsupported touch action: " + action);
}

rt::awaitable<Answer> scrcpy_touch(const CallContext& ctx, Args& args) {
    const ScrcpyManagerState state = args.managed(&ManagedState::scrcpy_manager);
    const auto action = args.get<std::string>("action");
    const double x = args.get<double>("x");
    const double y = args.get<double>("y");

    const InputTarget t = co_await input_target(state);
    const scrcpy::Point at = scrcpy::to_pixels(x, y, t.width, t.height);
    co_return co_await write_control(
        t, [&](scrcpy::tcp::socket& s) { return inject_action(s, action, at, t.width, t.height); });
}

rt::awaitable<Answer> scrcpy_swipe(const CallContext& ctx, Args& args) {
    const ScrcpyManagerState state = args.managed(&ManagedState::scrcpy_manager);
    const double x1 = args.get<double>("x1");
    const double y1 = args.get<double>("y1");
    const double x2 = args.get<double>("x2");
    const double y2 = args.get<double>("y2");
    const auto duration_ms = args.get<std::uint32_t>("durationMs");

    const InputTarget t = co_await input_target(state);
    const scrcpy::Point from = scrcpy::to_pixels(x1, y1, t.width, t.height);
    const scrcpy::Point to = scrcpy::to_pixels(x2, y2, t.width, t.height);
    // The whole swipe, pauses included, under one hold: other input waits for its up.
    co_return co_await write_control(t, [&](scrcpy::tcp::socket& s) {
        return scrcpy::inject_swipe(s, from, to, t.width, t.height, duration_ms);
    });
}

rt::awaitable<Answer> scrcpy_scroll(const CallContext& ctx, Args& args) {
    const ScrcpyManagerState state = args.managed(&ManagedState::scrcpy_manager);
    const double x = args.get<double>("x");
    const double y = args.get<double>("y");
    const auto delta_x = args.get<std::int16_t>("deltaX");
    const auto delta_y = args.get<std::int16_t>("deltaY");

    const InputTarget t = co_await input_target(state);
    const scrcpy::Point at = scrcpy::to_pixels(x, y, t.width, t.height);
    co_return co_await write_control(t, [&](scrcpy::tcp::socket& s) {
        return scrcpy::inject_scroll(s, at, t.width, t.height, delta_x, delta_y);
    });
}

// The page's decoder fell behind and dropped its backlog: the server restarts its encoder, so
// a new configuration and a key frame follow at once instead of at the next periodic one.
rt::awaitable<Answer> scrcpy_reset_video(const CallContext& ctx, Args& args) {
    const ScrcpyManagerState state = args.managed(&ManagedState::scrcpy_manager);
    const InputTarget t = co_await input_target(state);
    auto answer = co_await write_control(t, [](scrcpy::tcp::socket& s) { return scrcpy::inject_reset_video(s); });
    if (answer.ok) log::info(kTarget, "Video reset requested");
    co_return answer;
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
