/*
 * Turns the raw bytes of a server pipe into log records and "server-log" events. A coroutine runs
 * per pipe: it fills a buffer, cuts it into chunks, and passes each through decoding and line
 * splitting to the one place that logs and emits. The decoding and level helpers keep no state, so
 * the stdout and stderr readers share nothing here but the log and the app handle. The coroutine
 * returns once its pipe ends or its read is cancelled.
 */
#include "server/output_reader.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "server/log_target.hpp"
#include "server/time_text.hpp"
#include "util/text.hpp"

namespace quorvel::server {

namespace {
// The records belong to the server process.
constexpr const char* kTarget = kProcessManagerTarget;
}  // namespace

Json LogEntry::to_json() const {
    Json j = Json::object();
    j["timestamp"] = timestamp;
    j["level"] = level;
    j["message"] = message;
    return j;
}


// Plain UTF-8 is tried first. The UTF-16 marks can't pass that test, since the bytes FF and FE
// never occur in UTF-8. If the chosen decoding gives nothing, the lossy form is made from the
// whole chunk, mark included.
std::string decode_output_chunk(std::string_view bytes) {
    if (text::is_valid_utf8(bytes)) return std::string(bytes);
    std::optional<std::string> decoded;
    auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
    if (bytes.size() > 2 && starts("\xEF\xBB\xBF")) {
        std::string_view rest = bytes.substr(3);
        if (text::is_valid_utf8(rest)) decoded = std::string(rest);
    } else if (bytes.size() >= 2 && starts("\xFF\xFE")) {
        decoded = text::decode_utf16le(bytes.substr(2));
    } else if (bytes.size() >= 2 && starts("\xFE\xFF")) {
        decoded = text::decode_utf16be(bytes.substr(2));
    } else {
        // The server's console code page on the first platform is usually GBK.
        decoded = text::decode_gbk(bytes);
    }
    return decoded ? std::move(*decoded) : text::utf8_lossy(bytes);
}

// The order decides when several words occur: "WARNING: Exception in worker" is an error, because
// the error words are looked for first. Matching is case-sensitive and anywhere in the line.
log::Level stderr_line_level(std::string_view line) {
    auto has = [&](std::string_view word) { return line.find(word) != std::string_view::npos; };
    if (has("ERROR:") || has("CRITICAL:") || has("Exception") || has("Traceback")) return log::Level::Error;
    if (has("WARNING:")) return log::Level::Warn;
    if (has("INFO:") || has("DEBUG:")) return log::Level::Info;
    // Python writes warnings and tracebacks to stderr; unmarked lines are treated as warnings.
    return log::Level::Warn;
}

namespace {

bool is_blank(std::string_view line) { return text::trim_white_space(line).empty(); }

void handle_line(std::string_view line, OutputStream which, const AppHandle& app) {
    if (is_blank(line)) return;
    if (which == OutputStream::Stdout) {
        log::info(kTarget, "[Python STDOUT] {}", line);
    } else {
        log::write(stderr_line_level(line), kTarget, fmt::format("[Python STDERR] {}", line));
    }
    if (app) {
        // The timestamp is the moment the line is handled here, not when the server wrote it. The
        // result of emit is dropped, so a failed send doesn't stop the reading.
        LogEntry entry{utc_clock_text(std::chrono::system_clock::now()),
                       which == OutputStream::Stdout ? "stdout" : "stderr", std::string(line)};
        (void)app->emit("server-log", entry.to_json());
    }
}

void handle_chunk(std::string_view bytes, OutputStream which, const AppHandle& app) {
    const std::string text = decode_output_chunk(bytes);
    // A view into `text`, which must outlive the loop; handle_line copies what it sends.
    std::string_view rest = text;
    for (;;) {
        const std::size_t nl = rest.find('\n');
        // Without a newline, nl is npos and substr yields the whole remainder. "a\nb\n" gives "a",
        // "b" and an empty tail, which handle_line skips.
        handle_line(rest.substr(0, nl), which, app);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
}

}  // namespace

rt::awaitable<void> read_server_output(std::shared_ptr<boost::asio::posix::stream_descriptor> pipe,
                                       OutputStream which, AppHandle app) {
    const bool out = which == OutputStream::Stdout;
    if (!pipe || !pipe->is_open()) {
        if (out)
            log::error(kTarget, "无法转换 stdout 为异步流: {}", "the pipe is not open");
        else
            log::error(kTarget, "无法转换 stderr 为异步流: {}", "the pipe is not open");
        co_return;
    }

    // An 8 KiB buffer between the pipe and the 1 KiB reads, so one chunk is decoded at a time.
    constexpr std::size_t kBufferSize = 8192;
    constexpr std::size_t kReadSize = 1024;
    std::vector<char> buffer(kBufferSize);
    std::size_t begin = 0, end = 0;
    for (;;) {
        if (begin == end) {
            boost::system::error_code ec;
            // redirect_error puts a failure into ec instead of throwing, so the cases below can
            // tell them apart.
            const std::size_t n = co_await pipe->async_read_some(
                boost::asio::buffer(buffer), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (ec == boost::asio::error::eof || (!ec && n == 0)) break;
            // A cancelled read ends the task without the closing records below, which are for a
            // pipe that ended.
            if (ec == boost::asio::error::operation_aborted) co_return;
            if (ec) {
                if (out)
                    log::warn(kTarget, "读取 Python stdout 时出错: {}，继续等待...", ec.message());
                else
                    log::warn(kTarget, "读取 Python stderr 时出错: {}，继续等待...", ec.message());
                // The pause keeps a lasting error from spinning the loop. The buffer is still
                // empty, so the next round reads again.
                co_await rt::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            begin = 0;
            end = n;
        }
        // A read of 2500 bytes is handled as 1024, 1024 and 452; only then does begin reach end
        // and the pipe get read again.
        const std::size_t take = std::min(kReadSize, end - begin);
        handle_chunk(std::string_view(buffer.data() + begin, take), which, app);
        begin += take;
    }
    if (out) {
        log::info(kTarget, "Python 进程已关闭 stdout 管道");
        log::info(kTarget, "Python stdout 读取任务已结束");
    } else {
        log::info(kTarget, "Python 进程已关闭 stderr 管道");
        log::info(kTarget, "Python stderr 读取任务已结束");
    }
}

}  // namespace quorvel::server
