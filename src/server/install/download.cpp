/*
 * Downloads one URL into a file on a blocking thread and sends progress events along the way. The
 * coroutine hands the work to the blocking pool, where one state object lives for the length of
 * the transfer and the two stream handlers share it. The response head must come first, since it
 * checks the status and the disk and opens the file that the body chunks are written to. A handler
 * that stops the transfer leaves its reason in that state, and it takes precedence over the
 * stream's own error.
 */
#include "server/install/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "log/log.hpp"
#include "platform/platform.hpp"
#include "platform/unique_fd.hpp"
#include "runtime/http.hpp"
#include "server/install/disk_room.hpp"
#include "server/install/progress.hpp"
#include "server/log_target.hpp"

namespace quorvel::server {

namespace {

constexpr const char* kTarget = kProcessManagerTarget;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Everything one download keeps while it runs; lives on the blocking thread's stack.
struct Transfer {
    const AppHandle& app;
    const std::string& url;
    const std::filesystem::path& save_path;
    const std::string& tool_name;
    std::uint64_t keep_free;
    Clock::time_point start;

    bool head_seen = false;
    std::optional<std::string> failure;  // set by a handler that stopped the transfer
    // Stays empty when the response announces no length; progress then reports 0 percent.
    std::optional<std::uint64_t> length;
    std::uint64_t written = 0;
    Clock::time_point last_report;
    platform::UniqueFd file;
    std::uint64_t room_checked_until = 0;  // bytes written up to which the free space suffices

    bool on_start(long status, std::optional<std::uint64_t> announced) {
        head_seen = true;
        if (status < 200 || status > 299) {
            auto text = fmt::format("下载失败: HTTP {}", http::status_text(status));
            // Of all the failures here, this one alone also sends a failed event; the others reach
            // the caller only as the returned text. If the event cannot be sent, its error
            // replaces the HTTP text.
            auto sent = emit_progress(app, DownloadFailed{tool_name, text});
            failure = sent ? std::move(text) : sent.error();
            return false;
        }
        if (announced) {
            // A second started event for the same download: the one sent before the request had no
            // length yet.
            if (auto sent = emit_progress(app, DownloadStarted{tool_name, announced, url}); !sent) {
                failure = sent.error();
                return false;
            }
            length = announced;
            // Checked before the open below, which truncates: a refusal here leaves a file already
            // at that path untouched.
            if (auto room = check_room(save_path, *announced, keep_free, "下载"); !room) {
                failure = room.error();
                return false;
            }
        }
        file.reset(::open(save_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!file.valid()) {
            failure = fmt::format("创建文件失败: {}", platform::os_error_text(errno));
            return false;
        }
        written = 0;
        last_report = Clock::now();
        return true;
    }

    // True when `size` more bytes leave at least `keep_free` on the disk. The free space is read
    // again once half of what was above the floor has been written: rarely while there is
    // plenty, often near the floor.
    bool room_for(std::size_t size) {
        if (written + size <= room_checked_until) return true;
        const auto room = platform::free_space(save_path);
        if (!room) {
            // With the free space unknown the chunk passes, and 64 MiB more may be written before
            // the next try.
            room_checked_until = written + size + (std::uint64_t{64} << 20);  // ask again later
            return true;
        }
        // Below the floor this is 0 instead of a wrapped huge number, so a chunk with data is
        // refused.
        const std::uint64_t above = *room > keep_free ? *room - keep_free : 0;
        if (size > above) return false;
        // Example: with nothing written, a 1 MiB chunk and 100 MiB above the floor, the limit
        // becomes 1 + 99 / 2 = 50.5 MiB, and the disk is not asked again until a chunk would pass
        // it.
        room_checked_until = written + size + (above - size) / 2;
        return true;
    }

    bool on_data(const char* data, std::size_t size) {
        if (!room_for(size)) {
            failure = fmt::format("磁盘空间不足: 已下载 {} 字节, 继续下载将使可用空间少于 {} 字节", written, keep_free);
            return false;
        }
        std::size_t done = 0;
        // One write may take only part of the chunk, so the loop goes on from where it stopped; an
        // interrupted call is simply repeated.
        while (done < size) {
            ssize_t n = ::write(file.get(), data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failure = fmt::format("写入文件失败: {}", platform::os_error_text(errno));
                return false;
            }
            if (n == 0) {
                failure = "写入文件失败: failed to write whole buffer";
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        // Counted only once the whole chunk is on file, so a failed write leaves its part out of
        // the total.
        written += size;

        const auto now = Clock::now();
        // The interval first runs from the response head, so a body that arrives within half a
        // second goes from started to completed without a progress event.
        if (now - last_report < 500ms) return true;
        float percentage = 0;
        if (length) {
            percentage = static_cast<float>(written) / static_cast<float>(*length) * 100.0f;
        }
        std::optional<double> speed;
        const auto elapsed = now - start;
        if (elapsed >= 1s) {
            // The average since the start, not the current rate: 3,000,000 bytes after 2 s give
            // 1,500,000 per second. During the first second no speed is sent.
            speed = static_cast<double>(written) / std::chrono::duration<double>(elapsed).count();
        }
        if (auto sent = emit_progress(app, DownloadProgress{tool_name, written, length, percentage, speed});
            !sent) {
            failure = sent.error();
            return false;
        }
        last_report = now;
        return true;
    }
};

Result<std::uint64_t> download_blocking(const AppHandle& app, const std::string& url,
                                        const std::filesystem::path& save_path,
                                        const std::string& tool_name, const DownloadOptions& options) {
    // The clock starts before the request, so speed and duration include the wait for the
    // response.
    Transfer t{app, url, save_path, tool_name, options.keep_free, Clock::now()};

    if (auto sent = emit_progress(app, DownloadStarted{tool_name, std::nullopt, url}); !sent) {
        return fail(sent.error());
    }
    log::info(kTarget, "开始下载 {}: {}", tool_name, url);

    http::Request req;
    req.url = url;
    req.stall_timeout = options.stall_timeout;
    http::StreamHandlers handlers;
    handlers.on_start = [&](long status, std::optional<std::uint64_t> len) { return t.on_start(status, len); };
    handlers.on_data = [&](const char* data, std::size_t size) { return t.on_data(data, size); };

    auto result = http::stream(req, handlers);
    // Looked at before the stream's result, because the handler's text names the actual cause.
    if (t.failure) return fail(*t.failure);
    if (!result) {
        // Whether a head arrived tells a request that failed from a body that broke off.
        if (!t.head_seen) return fail(fmt::format("网络请求失败: {}", result.error()));
        return fail(fmt::format("读取数据流失败: {}", result.error()));
    }
    if (!t.head_seen || !t.file.valid()) return fail("网络请求失败: no response");

    // Data goes straight to the descriptor, so closing it is the flush: it is where a
    // deferred write error surfaces.
    if (::close(t.file.release()) != 0) return fail(fmt::format("刷新文件失败: {}", platform::os_error_text(errno)));

    // Whole seconds, cut and not rounded: 2.9 s is reported as 2.
    const auto duration_secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t.start).count());
    if (auto sent = emit_progress(app, DownloadCompleted{tool_name, t.written, duration_secs}); !sent) {
        return fail(sent.error());
    }
    log::info(kTarget, "{} 下载完成: {} bytes, 耗时: {}s", tool_name, t.written, duration_secs);
    return t.written;
}

}  // namespace

// The parameters are taken by value so that they live in the coroutine frame, which the lambda
// refers to while the blocking thread works.
rt::awaitable<Result<std::uint64_t>> download_file(AppHandle app, std::string url,
                                                   std::filesystem::path save_path,
                                                   std::string tool_name, DownloadOptions options) {
    // libcurl blocks; the transfer runs on the blocking pool so no worker thread is held.
    co_return co_await rt::offload(
        [&] { return download_blocking(app, url, save_path, tool_name, options); });
}

}  // namespace quorvel::server
