#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: fixed replies per path, served with or
// without a length, in paced chunks, cut off or stalled mid-body. One thread per connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::test {

class LoopbackHttpServer {
public:
    struct Reply {
        int status = 200;
        std::string reason = "OK";
        std::string body;
        bool send_length = true;                  // false: the body ends when the connection closes
        std::optional<std::size_t> announce;      // a Content-Length other than the body's size
        std::size_t chunk = 64 * 1024;
        std::chrono::milliseconds pause{0};       // between two chunks
        std::optional<std::size_t> cut_after;     // stop sending after this many body bytes
        bool stall_at_cut = false;                // at the cut keep the connection open, silent
        std::vector<std::string> headers;         // extra header lines, e.g. "Location: /x"
    };

    LoopbackHttpServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 64) != 0) {
            throw std::runtime_error("loopback server: bind/listen failed");
        }
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("loopback server: pipe failed");
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~LoopbackHttpServer() {
        {
            std::lock_guard lk(m_);
            stopping_ = true;
        }
        cv_.notify_all();
        (void)!::write(wake_[1], "x", 1);
        acceptor_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard lk(m_);
            workers.swap(workers_);
        }
        for (auto& t : workers) t.join();
        ::close(listen_fd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    void set(const std::string& path, Reply reply) {
        std::lock_guard lk(m_);
        routes_[path] = std::move(reply);
    }

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Request targets in arrival order.
    std::vector<std::string> requests() const {
        std::lock_guard lk(m_);
        return requests_;
    }

private:
    bool wait_readable(int fd) {
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            int r = ::poll(fds, 2, -1);
            if (r < 0) continue;
            if (fds[1].revents) return false;
            if (fds[0].revents) return true;
        }
    }

    // Sleeps unless the server is stopping; false when it is.
    bool pause_for(std::chrono::milliseconds d) {
        std::unique_lock lk(m_);
        return !cv_.wait_for(lk, d, [this] { return stopping_; });
    }

    void accept_loop() {
        while (wait_readable(listen_fd_)) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lk(m_);
            workers_.emplace_back([this, fd] { serve(fd); ::close(fd); });
        }
    }

    bool send_all(int fd, const char* p, std::size_t n) {
        while (n > 0) {
            ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    void serve(int fd) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!wait_readable(fd)) return;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        const auto sp1 = head.find(' ');
        const auto sp2 = head.find(' ', sp1 + 1);
        const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        Reply reply;
        {
            std::lock_guard lk(m_);
            requests_.push_back(target);
            auto it = routes_.find(target);
            if (it != routes_.end()) {
                reply = it->second;
            } else {
                reply.status = 404;
                reply.reason = "Not Found";
                reply.body = "not found";
            }
        }
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
        out += "Content-Type: application/octet-stream\r\n";
        if (reply.send_length) {
            out += "Content-Length: " + std::to_string(reply.announce.value_or(reply.body.size())) + "\r\n";
        }
        for (const auto& h : reply.headers) out += h + "\r\n";
        out += "Connection: close\r\n\r\n";
        if (!send_all(fd, out.data(), out.size())) return;

        const std::size_t limit = std::min(reply.body.size(), reply.cut_after.value_or(reply.body.size()));
        for (std::size_t at = 0; at < limit;) {
            if (at > 0 && reply.pause.count() > 0 && !pause_for(reply.pause)) return;
            const std::size_t n = std::min(reply.chunk, limit - at);
            if (!send_all(fd, reply.body.data() + at, n)) return;
            at += n;
        }
        if (reply.cut_after && reply.stall_at_cut) {
            std::unique_lock lk(m_);
            cv_.wait(lk, [this] { return stopping_; });
        }
    }

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::map<std::string, Reply> routes_;
    std::vector<std::string> requests_;
    std::vector<std::thread> workers_;
};

}  // namespace quorvel::test
