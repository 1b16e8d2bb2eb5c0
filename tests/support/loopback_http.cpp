/*
 * Listens on a loopback port chosen by the system and answers each connection on its own thread
 * with one scripted reply, then closes it. A connection is read in full, recorded, passed to the
 * handler, and its reply sent in paced chunks. One mutex guards the routes, the recorded requests,
 * the worker list and the stop flag. Stopping has two signals: a byte in the wake pipe for threads
 * blocked in poll, and the condition variable for those pausing or stalling.
 */
#include "loopback_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace quorvel::test {

namespace {

// send may take only part of the data, so it repeats until all is gone. MSG_NOSIGNAL turns a
// client that hung up into a false result; otherwise SIGPIPE could end the whole test process.
bool send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool send_all(int fd, const std::string& s) { return send_all(fd, s.data(), s.size()); }

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace

// The lambda captures `this` before the object is complete, but it is only stored: no thread can
// call it until the delegated constructor has initialised the members.
LoopbackHttpServer::LoopbackHttpServer()
    : LoopbackHttpServer(Handler([this](const Request& r) { return from_table(r); })) {}

LoopbackHttpServer::LoopbackHttpServer(Reply reply)
    : LoopbackHttpServer(Handler([reply = std::move(reply)](const Request&) { return reply; })) {}

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in `addr` is still zero, so bind lets the system pick a free one and getsockname
    // writes it back. The socket already listens when the constructor returns, so clients can
    // connect at once.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        throw std::runtime_error("loopback server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    {
        // Set under the lock, so a waiter can't check the flag, miss the notification and then
        // sleep on.
        std::lock_guard lk(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    (void)!::write(wake_[1], "x", 1);
    // The acceptor goes first, since it is what adds workers; after this the list can't grow.
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lk(m_);
        workers.swap(workers_);
    }
    // Joined without holding the mutex, because workers may still need it to finish.
    for (auto& t : workers) t.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void LoopbackHttpServer::set(const std::string& path, Reply reply) {
    std::lock_guard lk(m_);
    routes_[path] = std::move(reply);
}

std::string LoopbackHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const {
    std::lock_guard lk(m_);
    return requests_;
}

std::vector<std::string> LoopbackHttpServer::targets() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.target);
    return out;
}

// Compares the target exactly, query included: "/a?x=1" is no hit for "/a".
std::size_t LoopbackHttpServer::hits(const std::string& target) const {
    const auto all = targets();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), target));
}

LoopbackHttpServer::Reply LoopbackHttpServer::from_table(const Request& request) const {
    std::lock_guard lk(m_);
    if (auto it = routes_.find(request.target); it != routes_.end()) return it->second;
    return {.status = 404, .reason = "Not Found", .body = "not found"};
}

// Waits until `fd` can be read; false when the server is stopping.
bool LoopbackHttpServer::wait_readable(int fd) {
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The wake byte is never read, so it stays visible to every polling thread. Checking it
        // first lets a stop win over waiting data.
        if (fds[1].revents) return false;
        if (fds[0].revents) return true;
    }
}

// Sleeps unless the server is stopping; false when it is.
bool LoopbackHttpServer::pause_for(std::chrono::milliseconds d) {
    std::unique_lock lk(m_);
    // wait_for returns the predicate's value: false once the time has passed undisturbed, which
    // becomes true here, meaning carry on.
    return !cv_.wait_for(lk, d, [this] { return stopping_; });
}

void LoopbackHttpServer::wait_for_stop() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [this] { return stopping_; });
}

void LoopbackHttpServer::accept_loop() {
    while (wait_readable(listen_fd_)) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lk(m_);
        workers_.emplace_back([this, fd] {
            serve(fd);
            ::close(fd);
        });
    }
}

void LoopbackHttpServer::serve(int fd) {
    std::string data;
    char buf[8192];
    // False covers a stop, a closed connection and a receive error alike.
    auto read_more = [&] {
        if (!wait_readable(fd)) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
        if (!read_more()) return;

    Request request;
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is 2 characters from index 4:
    // "/a". The min keeps it within the first line if the second space is missing.
    const std::size_t line_end = data.find("\r\n");
    const std::size_t sp1 = data.find(' ');
    const std::size_t sp2 = data.find(' ', sp1 + 1);
    request.method = data.substr(0, sp1);
    request.target = data.substr(sp1 + 1, std::min(sp2, line_end) - sp1 - 1);
    for (std::size_t pos = line_end + 2; pos < head_end;) {
        const std::size_t next = data.find("\r\n", pos);
        const std::string line = data.substr(pos, next - pos);
        if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers[lower(line.substr(0, colon))] = value;
        }
        pos = next + 2;
    }
    // A client that sends this header may hold its body back until it gets the interim answer, so
    // this must come before reading the body.
    if (request.headers["expect"] == "100-continue" && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
    const std::size_t length =
        request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
    data.erase(0, head_end + 4);
    // If the client stops early, the request is still recorded with the part that arrived.
    while (data.size() < length)
        if (!read_more()) break;
    request.body = std::move(data);
    {
        // Recorded before the handler runs, so even a request that is never answered shows up. The
        // lock must be released by then: from_table takes the same mutex.
        std::lock_guard lk(m_);
        requests_.push_back(request);
    }

    const Reply reply = handler_(request);
    if (reply.hang) return wait_for_stop();

    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    head += "Content-Type: " + reply.content_type + "\r\n";
    if (reply.send_length)
        head += "Content-Length: " + std::to_string(reply.announce.value_or(reply.body.size())) + "\r\n";
    for (const auto& h : reply.headers) head += h + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!send_all(fd, head)) return;

    // With a 10-byte body, a cut at 4 sends 4 bytes and a cut at 25 sends all 10. Content-Length
    // above doesn't follow the cut, so the client can see that the body is short.
    const std::size_t limit = std::min(reply.body.size(), reply.cut_after.value_or(reply.body.size()));
    for (std::size_t at = 0; at < limit;) {
        // Pauses fall only between chunks: 150 KiB in 64 KiB chunks goes out as 64, 64 and 22 with
        // two pauses. `chunk` must be at least 1 for the loop to advance.
        if (at > 0 && reply.pause.count() > 0 && !pause_for(reply.pause)) return;
        const std::size_t n = std::min(reply.chunk, limit - at);
        if (!send_all(fd, reply.body.data() + at, n)) return;
        at += n;
    }
    // Returning lets the worker close the connection, so a stall has to wait here.
    if (reply.cut_after && reply.stall_at_cut) wait_for_stop();
}

}  // namespace quorvel::test
