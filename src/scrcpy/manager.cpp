#include "scrcpy/manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <chrono>

#include <fmt/format.h>

#include "log/log.hpp"
#include "scrcpy/adb.hpp"
#include "scrcpy/client.hpp"
#include "util/text.hpp"

namespace quorvel::scrcpy {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kTarget = "quorvel_lib::scrcpy::manager";
}  // namespace

Json StreamInfo::to_json() const {
    Json j = Json::object();
    j["width"] = width;
    j["height"] = height;
    j["codec"] = codec;
    j["device"] = device;
    return j;
}

std::optional<StreamInfo> StreamInfoSlot::get() const {
    std::lock_guard lock(mutex);
    return value;
}

void StreamInfoSlot::set(std::optional<StreamInfo> v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
}

ScrcpyManager::ScrcpyManager()
    : running(std::make_shared<std::atomic<bool>>(false)),
      stream_info(std::make_shared<StreamInfoSlot>()),
      control(std::make_shared<ControlSlot>()) {}

std::optional<std::pair<std::uint32_t, std::uint32_t>> ScrcpyManager::screen_size() const {
    auto info = stream_info->get();
    if (!info) return std::nullopt;
    return std::pair{info->width, info->height};
}

rt::awaitable<void> ScrcpyManager::stop() {
    running->store(false);

    for (auto& task : tasks) task.abort();
    tasks.clear();

    if (auto proc = std::move(child)) {
        if (proc->kill()) {
            proc->take_stdin().reset();
            (void)co_await proc->wait();
        }
    }

    if (adb_path) {
        co_await remove_reverse_tunnel(*adb_path);
        co_await kill_scrcpy_server(*adb_path);
    }

    {
        auto slot = co_await control->lock();
        if (*slot) {
            boost::system::error_code ignored;
            (*slot)->shutdown(tcp::socket::shutdown_send, ignored);
            (*slot)->close(ignored);
            slot->reset();
        }
    }

    port.reset();
    stream_info->set(std::nullopt);
    log::info(kTarget, "scrcpy manager stopped");
}

rt::awaitable<void> watch_server_output(std::shared_ptr<asio::posix::stream_descriptor> err, AppHandle app) {
    bool event_sent = false;
    std::string buffer;
    for (;;) {
        auto [ec, n] = co_await asio::async_read_until(*err, asio::dynamic_buffer(buffer), '\n',
                                                       asio::as_tuple(asio::use_awaitable));
        std::string line;
        if (!ec) {
            line.assign(buffer, 0, n - 1);
            buffer.erase(0, n);
            if (!line.empty() && line.back() == '\r') line.pop_back();
        } else if (ec == asio::error::eof && !buffer.empty()) {
            line = std::move(buffer);  // a last line without its line feed
            buffer.clear();
        } else {
            co_return;
        }
        if (!text::is_valid_utf8(line)) co_return;

        log::warn(kTarget, "[scrcpy-server] {}", line);
        if (!event_sent && line.find("INJECT_EVENTS") != std::string::npos) {
            event_sent = true;
            if (app) (void)app->emit("scrcpy-permission-error", Json{{"type", "inject_events"}});
        }
        if (ec) co_return;
    }
}

}  // namespace quorvel::scrcpy
