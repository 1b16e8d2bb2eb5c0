#pragma once
// A small HTTP client over libcurl. Calls block the calling thread; use rt::offload from a
// coroutine. Proxies come from the environment; loopback calls go direct when asked.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quorvel::http {

struct Request {
    std::string url;
    std::string method = "GET";
    std::optional<std::string> body;               // sent as is
    std::optional<std::string> content_type;       // e.g. "application/json"
    std::optional<std::chrono::milliseconds> total_timeout;
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Abort when no byte arrives for this long (a stalled server).
    std::optional<std::chrono::seconds> stall_timeout;
    bool no_proxy = false;                          // go direct, whatever the environment says
};

struct Response {
    long status = 0;
    std::string body;
    std::optional<std::uint64_t> content_length;
};

// Whole-body request. Fails with the transport's error text; any HTTP status is a response.
Result<Response> fetch(const Request& req);

// Streamed request: `on_start` gets the status and the announced length once the headers are
// in (return false to stop), `on_data` every chunk as it arrives (return false to stop).
// The result is the status; the error text on transport failure or a stop.
struct StreamHandlers {
    std::function<bool(long status, std::optional<std::uint64_t> length)> on_start;
    std::function<bool(const char* data, std::size_t size)> on_data;
};
Result<long> stream(const Request& req, const StreamHandlers& handlers);

// The standard reason phrase of a status code ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(long status);
// The code and its phrase as failure texts show them: "404 Not Found".
std::string status_text(long status);

// Call once before any thread uses the client (done by the runtime's start-up too).
void global_init();

}  // namespace quorvel::http
