#pragma once
// One mirroring run at a time: the adb process running the scrcpy server on the phone, the
// loopback listener the server connects back to, the video and control sockets and the two
// background tasks of the run. Callers hold the manager's own FIFO lock across start and stop.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channel.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/child.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "scrcpy/types.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace quorvel::scrcpy {

// What a started run reports: taken from the device header.
struct StreamInfo {
    std::string codec;
    std::string device;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    Json to_json() const;  // {"width","height","codec","device"}
};

// The stream description of the current run, behind a plain lock that is never held across
// an await.
struct StreamInfoSlot {
    mutable std::mutex mutex;
    std::optional<StreamInfo> value;

    std::optional<StreamInfo> get() const;
    void set(std::optional<StreamInfo> v);
};

// The control socket of the current run; its lock serialises every writer.
using ControlSlot = rt::Mutex<std::optional<tcp::socket>>;

class FrameSink;

class ScrcpyManager {
public:
    ScrcpyManager();
    ScrcpyManager(const ScrcpyManager&) = delete;
    ScrcpyManager& operator=(const ScrcpyManager&) = delete;

    // Deploys and starts the server and returns the stream's description. Callers stop the
    // manager first; a failed start leaves its partial run for the caller's stop.
    rt::awaitable<Result<StreamInfo>> start(AppHandle app, FrameChannel on_frame,
                                            std::uint32_t max_size, std::uint32_t max_fps,
                                            std::uint32_t bit_rate, std::string codec);
    // Tears the run down on both sides; every failure on the way is ignored. The page hears
    // nothing of a stop it asked for itself; a stop from elsewhere passes `tell_page`, which
    // ends the run's channel with "disconnected" and that reason, so that the page does not
    // keep showing the last picture as if it were live.
    rt::awaitable<void> stop(std::optional<std::string> tell_page = std::nullopt);
    // (width, height) of the current stream, if any.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> screen_size() const;

    // The run's state; which fields are set tells what runs.
    std::unique_ptr<rt::Child> child;              // adb running the server
    std::vector<rt::TaskHandle> tasks;             // output watch, then video task
    std::optional<std::string> adb_path;           // adb of the latest start; never cleared
    std::shared_ptr<std::atomic<bool>> running;    // shared with the video task
    std::shared_ptr<StreamInfoSlot> stream_info;
    std::shared_ptr<ControlSlot> control;
    std::shared_ptr<FrameSink> frames;             // the page's channel, shared with the video task
    std::optional<std::uint16_t> port;             // loopback listener, target of the tunnel
};

// Copies the server's error output into the log and raises "scrcpy-permission-error" the
// first time a line mentions INJECT_EVENTS.
rt::awaitable<void> watch_server_output(std::shared_ptr<rt::asio::posix::stream_descriptor> err,
                                        AppHandle app);

}  // namespace quorvel::scrcpy
