#pragma once
// The tests' HTTP/1.1 server on 127.0.0.1: a request handler (or a table of replies by path)
// decides each answer, and a reply can be paced in chunks, sent without a length, cut off,
// stalled mid-body or never sent at all. One thread per connection; every request is kept.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::test {

class LoopbackHttpServer {
public:
    struct Request {
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers;  // names lower-cased
        std::string body;
    };

    struct Reply {
        int status = 200;
        std::string reason = "OK";
        std::string content_type = "application/octet-stream";
        std::string body;
        bool send_length = true;                  // false: the body ends when the connection closes
        std::optional<std::size_t> announce;      // a Content-Length other than the body's size
        std::size_t chunk = 64 * 1024;
        std::chrono::milliseconds pause{0};       // between two chunks
        std::optional<std::size_t> cut_after;     // stop sending after this many body bytes
        bool stall_at_cut = false;                // at the cut keep the connection open, silent
        bool hang = false;                        // read the request, then never answer
        std::vector<std::string> headers;         // extra header lines, e.g. "Location: /x"
    };

    using Handler = std::function<Reply(const Request&)>;

    // Answers from the table that set() fills; a path not in it gets 404.
    LoopbackHttpServer();
    // Answers every request with `reply`.
    explicit LoopbackHttpServer(Reply reply);
    // Asks `handler` for each answer; it runs on the connection's thread.
    explicit LoopbackHttpServer(Handler handler);
    ~LoopbackHttpServer();

    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // The reply for requests to `path` (the table of the first constructor).
    void set(const std::string& path, Reply reply);

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;

    // Requests in arrival order; their targets alone; how many went to `target`.
    std::vector<Request> requests() const;
    std::vector<std::string> targets() const;
    std::size_t hits(const std::string& target) const;

private:
    Reply from_table(const Request& request) const;
    bool wait_readable(int fd);
    bool pause_for(std::chrono::milliseconds d);
    void wait_for_stop();
    void accept_loop();
    void serve(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::map<std::string, Reply> routes_;
    std::vector<Request> requests_;
    std::vector<std::thread> workers_;
};

// A JSON reply, as a local service gives it.
inline LoopbackHttpServer::Reply json_reply(std::string body, int status = 200) {
    return {.status = status, .content_type = "application/json", .body = std::move(body)};
}

}  // namespace quorvel::test
