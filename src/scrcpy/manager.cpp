/*
 * Runs one mirroring session from deployment to teardown. start() pushes the server jar, opens a
 * loopback listener, points an adb reverse tunnel at it, launches the server and accepts two
 * connections, video then control, before a background task takes over the video socket. What
 * stop() has to undo is stored in the manager's fields as it comes into being, so a start that
 * fails midway can still be taken apart. stop() silences the page's channel first and does the
 * slow process and adb work afterwards.
 */
#include "scrcpy/manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <chrono>

#include <fmt/format.h>

#include "log/log.hpp"
#include "runtime/net.hpp"
#include "scrcpy/adb.hpp"
#include "scrcpy/client.hpp"
#include "scrcpy/video.hpp"
#include "server/install/tools.hpp"
#include "util/text.hpp"

namespace quorvel::scrcpy {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kTarget = "quorvel_lib::scrcpy::manager";
// Applies to each accept separately, so a start can wait up to 20 seconds in total for its two
// connections.
constexpr std::chrono::seconds kAcceptTimeout{10};

// Has one of three outcomes: timed_out is set, ec holds an error, or socket is filled. Callers
// rule out the first two before they dereference socket.
struct Accepted {
    std::optional<tcp::socket> socket;
    boost::system::error_code ec;
    bool timed_out = false;
};

// Races the accept against a timer; the first to finish cancels the other. as_tuple turns errors
// into values instead of exceptions, so an accept that fails also finishes the race and is
// reported through ec.
rt::awaitable<Accepted> accept_within(tcp::acceptor& listener, std::chrono::seconds limit) {
    asio::steady_timer timer(listener.get_executor(), limit);
    auto r = co_await (listener.async_accept(asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    Accepted a;
    // The index follows the operand order of the race: 0 is the accept, 1 the timer.
    if (r.index() == 1) {
        a.timed_out = true;
        co_return a;
    }
    auto& [ec, socket] = std::get<0>(r);
    a.ec = ec;
    if (!ec) {
        rt::keep_from_children(socket);
        a.socket.emplace(std::move(socket));
    }
    co_return a;
}

// The peer may already be gone when it is asked for its address, so the overload that does not
// throw is used and a log line cannot end a start.
std::string peer_of(const tcp::socket& s) {
    boost::system::error_code ec;
    auto ep = s.remote_endpoint(ec);
    if (ec) return "unknown";
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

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

// These three objects are made once and outlive the runs: stop() resets their contents, not the
// pointers.
ScrcpyManager::ScrcpyManager()
    : running(std::make_shared<std::atomic<bool>>(false)),
      stream_info(std::make_shared<StreamInfoSlot>()),
      control(std::make_shared<ControlSlot>()) {}

// Works on one copy taken under the slot's lock, so width and height belong to the same stream.
std::optional<std::pair<std::uint32_t, std::uint32_t>> ScrcpyManager::screen_size() const {
    auto info = stream_info->get();
    if (!info) return std::nullopt;
    return std::pair{info->width, info->height};
}

rt::awaitable<Result<StreamInfo>> ScrcpyManager::start(AppHandle app, FrameChannel on_frame,
                                                       std::uint32_t max_size, std::uint32_t max_fps,
                                                       std::uint32_t bit_rate, std::string codec) {
    auto found = co_await server::get_adb_path(app);
    if (!found) co_return fail("ADB not found");
    // Set before the first adb command, so that stop() can clean up the phone after a failure
    // further down.
    adb_path = *found;
    const std::string adb = *found;

    co_await kill_scrcpy_server(adb);

    auto jar = locate_server_jar(app);
    if (!jar) co_return fail(jar.error());
    if (auto pushed = co_await push_server_jar(adb, *jar); !pushed) co_return fail(pushed.error());

    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor listener(ex);
    boost::system::error_code ec;
    rt::open_private(listener, ec);
    // Port 0 lets the system pick a free port, which is read back below for the tunnel. Each step
    // runs only while ec is clear, so a single check covers them all.
    if (!ec) listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return fail("failed to bind listener: " + io_error_text(ec));
    const auto local = listener.local_endpoint(ec);
    if (ec) co_return fail("failed to get local addr: " + io_error_text(ec));
    port = local.port();

    // The tunnel has to stand before the server is launched, since the server connects back
    // through it. The listener is already listening, so an early connection waits in its queue.
    if (auto tunnel = co_await reverse_tunnel(adb, *port); !tunnel) co_return fail(tunnel.error());

    auto proc = start_server_process(adb, server_command(codec, max_size, max_fps, bit_rate), ex);
    if (!proc) co_return fail(proc.error());
    std::shared_ptr<asio::posix::stream_descriptor> err((*proc)->take_stderr());
    // Stored before err is tested, so that a start failing there still leaves the process for
    // stop() to kill.
    child = std::move(*proc);
    if (!err) co_return fail("failed to start scrcpy server: standard error is not piped");
    tasks.push_back(rt::spawn("scrcpy server output watch", [err, app]() { return watch_server_output(err, app); }));

    // Only the order of arrival tells the two connections apart: the first is video, the second
    // control.
    auto video = co_await accept_within(listener, kAcceptTimeout);
    if (video.timed_out) co_return fail("scrcpy server connection timeout (10s)");
    if (video.ec) co_return fail("failed to accept scrcpy connection: " + io_error_text(video.ec));
    log::info(kTarget, "scrcpy video connected from {}", peer_of(*video.socket));

    auto ctrl = co_await accept_within(listener, kAcceptTimeout);
    if (ctrl.timed_out) co_return fail("scrcpy control connection timeout (10s)");
    if (ctrl.ec) co_return fail("failed to accept scrcpy control connection: " + io_error_text(ctrl.ec));
    log::info(kTarget, "scrcpy control connected from {}", peer_of(*ctrl.socket));
    {
        auto slot = co_await control->lock();
        *slot = std::move(ctrl.socket);
    }

    // Consumes the header here, so that the next bytes stream_video reads from the socket are the
    // first frame header.
    auto meta = co_await read_device_meta(*video.socket, codec);
    if (!meta) co_return fail(meta.error());

    StreamInfo info{meta->codec, meta->device, meta->width, meta->height};
    stream_info->set(info);
    // Must precede the spawn: stream_video tests the flag before its first read and would return
    // at once.
    running->store(true);
    // A socket can only be moved, so the lambda carries it in a shared_ptr and the task moves it
    // out; the lambda serves for one call.
    auto socket = std::make_shared<tcp::socket>(std::move(*video.socket));
    frames = std::make_shared<FrameSink>(std::move(on_frame));
    tasks.push_back(rt::spawn("scrcpy video stream", [socket, sink = frames, flag = running]() {
        return stream_video(std::move(*socket), sink, flag);
    }));

    log::info(kTarget, "scrcpy stream started: {}x{}", info.width, info.height);
    listener.close(ec);
    co_return info;
}

// Acts on whichever fields are set, so it also suits a run that failed halfway or never began.
rt::awaitable<void> ScrcpyManager::stop(std::optional<std::string> tell_page) {
    running->store(false);

    for (auto& task : tasks) task.abort();
    tasks.clear();
    // Closed before anything slow, so that no message of the run follows; a run whose stream
    // already ended has told the page itself, and the sink stays silent.
    if (auto sink = std::move(frames)) {
        if (tell_page) sink->end(*tell_page);
        else sink->close();
    }

    if (auto proc = std::move(child)) {
        // Waits only after a successful kill; otherwise the wait could last as long as the
        // process.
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
            // Empties the optional while the lock is still held, so the next writer finds no
            // socket instead of a closed one.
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
        // One read may bring in more than a line; n counts up to and including the first line
        // feed. With "ab\ncd" in the buffer n is 3, the line is "ab", and "cd" stays for the next
        // round.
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
        // A line that is not valid UTF-8 ends the watch, not just that line.
        if (!text::is_valid_utf8(line)) co_return;

        log::warn(kTarget, "[scrcpy-server] {}", line);
        if (!event_sent && line.find("INJECT_EVENTS") != std::string::npos) {
            event_sent = true;
            if (app) (void)app->emit("scrcpy-permission-error", Json{{"type", "inject_events"}});
        }
        // Still holds end of file when the last line had no line feed; that line has been logged
        // by now.
        if (ec) co_return;
    }
}

}  // namespace quorvel::scrcpy
