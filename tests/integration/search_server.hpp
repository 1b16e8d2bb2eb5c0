#pragma once
// A stand-in for the local search service: one loopback listener that records every request
// and answers each with the same canned reply.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::test {

class FakeSearchServer {
public:
    struct Reply {
        int status = 200;
        std::string content_type = "application/json";
        std::string body = "{}";
        // Announce more body than is sent and hang up: the reply breaks off mid-body.
        bool cut_short = false;
        // Called when a request has arrived, before it is answered.
        std::function<void()> on_request;
    };
    struct Request {
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers;  // names lower-cased
        std::string body;
    };

    explicit FakeSearchServer(Reply reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0)
            throw std::runtime_error("fake search server: cannot listen");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~FakeSearchServer() {
        (void)!::write(stop_[1], "x", 1);
        thread_.join();
        ::close(fd_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }

    std::uint16_t port() const { return port_; }

    std::vector<Request> requests() const {
        std::lock_guard lock(m_);
        return requests_;
    }

private:
    void serve() {
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents) return;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            timeval tv{10, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            handle(c);
            ::close(c);
        }
    }

    static void send_all(int c, const std::string& s) {
        std::size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }

    void handle(int c) {
        std::string data;
        char buf[8192];
        std::size_t head_end;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            data.append(buf, static_cast<std::size_t>(n));
        }
        Request req;
        std::size_t line_end = data.find("\r\n");
        std::string line = data.substr(0, line_end);
        std::size_t sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1);
        req.method = line.substr(0, sp1);
        req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        for (std::size_t pos = line_end + 2; pos < head_end;) {
            std::size_t next = data.find("\r\n", pos);
            std::string h = data.substr(pos, next - pos);
            std::size_t colon = h.find(':');
            if (colon != std::string::npos) {
                std::string name = h.substr(0, colon);
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
                std::string value = h.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                req.headers[name] = value;
            }
            pos = next + 2;
        }
        if (req.headers["expect"] == "100-continue") send_all(c, "HTTP/1.1 100 Continue\r\n\r\n");
        std::size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
        req.body = data.substr(head_end + 4);
        while (req.body.size() < length) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.body.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(m_);
            requests_.push_back(req);
        }
        if (reply_.on_request) reply_.on_request();
        std::string head = "HTTP/1.1 " + std::to_string(reply_.status) + " Reply\r\nContent-Type: " +
                           reply_.content_type + "\r\nContent-Length: " +
                           std::to_string(reply_.body.size() + (reply_.cut_short ? 1000 : 0)) +
                           "\r\nConnection: close\r\n\r\n";
        send_all(c, head + reply_.body);
    }

    Reply reply_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex m_;
    std::vector<Request> requests_;
};

}  // namespace quorvel::test
