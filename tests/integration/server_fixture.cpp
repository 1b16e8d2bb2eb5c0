#include "server_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quorvel::test {

namespace fs = std::filesystem;

HttpFixtureServer::HttpFixtureServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
        throw std::runtime_error("fixture server cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { serve(); });
}

HttpFixtureServer::~HttpFixtureServer() {
    (void)::write(wake_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    for (int fd : held_) ::close(fd);
}

void HttpFixtureServer::set(const std::string& path, Reply reply) {
    std::lock_guard lock(m_);
    replies_[path] = std::move(reply);
}

std::string HttpFixtureServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int HttpFixtureServer::hits(const std::string& path) const {
    std::lock_guard lock(m_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

void HttpFixtureServer::serve() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        if (fds[0].revents & POLLIN) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) handle(fd);
        }
    }
}

void HttpFixtureServer::handle(int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) { ::close(fd); return; }
        request.append(buf, static_cast<std::size_t>(n));
    }
    const auto sp1 = request.find(' ');
    const auto sp2 = request.find(' ', sp1 + 1);
    const std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    Reply reply{404, "not found", false};
    {
        std::lock_guard lock(m_);
        ++hits_[path];
        if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
    }
    if (reply.hang) {
        held_.push_back(fd);
        return;
    }
    std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " Fixture\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    std::size_t off = 0;
    while (off < response.size()) {
        ssize_t n = ::write(fd, response.data() + off, response.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

fs::path fake_script(const std::string& name) { return fs::path(QUORVEL_TEST_FAKES) / name; }

FakeToolsEnv::FakeToolsEnv() {
    fs::create_directories(home());
    fs::create_directories(state());
    fs::create_directories(tools_uv().parent_path());
    fs::create_directories(command_folder());
    fs::copy_file(fake_script("fake_uv.py"), tools_uv());
    fs::copy_file(fake_script("fake_quorvel.py"), command_folder() / "quorvel");

    env("HOME", home().string());
    env("XDG_DATA_HOME", (dir_ / "data").string());
    env("QUORVEL_FAKE_STATE", state().string());
    env("QUORVEL_FAKE_QUORVEL", fake_script("fake_quorvel.py").string());
    // The user command folder is on PATH unless a test says otherwise; the system folders
    // give the lookups "which" and the system adb.
    env("PATH", command_folder().string() + ":/usr/bin:/bin");
    for (const char* name : {"SERVER_MODE", "LOCAL_PY_PATH", "UPDATE_CHECK_URL", "PYTHON_INSTALL_MIRROR",
                             "PYPI_INDEX_URL", "UV_PYTHON_INSTALL_MIRROR", "PYTHONUNBUFFERED", "QUORVEL_FAKE_SERVER",
                             "QUORVEL_FAKE_UV_LIST", "QUORVEL_FAKE_UV_LIST_EXIT", "QUORVEL_FAKE_UV_INSTALL_EXIT",
                             "QUORVEL_FAKE_UV_INSTALL_STDERR", "QUORVEL_FAKE_UV_UPDATE_SHELL_EXIT", "QUORVEL_FAKE_UV_FETCH",
                             "QUORVEL_FAKE_UV_HOLD", "NETRC", "http_proxy",
                             "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        env(name, std::nullopt);
    log_capture()->clear();
}

void FakeToolsEnv::env(const std::string& name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
}

std::vector<Json> FakeToolsEnv::calls(std::optional<std::string> program) const {
    std::vector<Json> out;
    std::ifstream f(state() / "calls.jsonl");
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty()) continue;
        Json j = Json::parse(line);
        if (!program || j["program"] == *program) out.push_back(std::move(j));
    }
    return out;
}

std::vector<std::string> messages(std::string_view target) { return log_capture()->messages(target); }

std::vector<log::Record> records(std::string_view target) {
    std::vector<log::Record> out;
    for (auto& r : log_capture()->records())
        if (r.target == target) out.push_back(r);
    return out;
}

void expect_in_order(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
    std::size_t at = 0;
    for (const auto& want : expected) {
        while (at < actual.size() && actual[at] != want) ++at;
        if (at == actual.size()) {
            std::string dump;
            for (const auto& a : actual) dump += "\n  " + a;
            ADD_FAILURE() << "missing or out of order: " << want << "\nrecords:" << dump;
            return;
        }
        ++at;
    }
}

std::size_t count_of(const std::vector<std::string>& actual, const std::string& message) {
    return static_cast<std::size_t>(std::count(actual.begin(), actual.end(), message));
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

Json answer_json(const commands::Answer& a) {
    if (!a.ok) {
        ADD_FAILURE() << "call rejected: " << a.body;
        return nullptr;
    }
    return Json::parse(a.body);
}

}  // namespace quorvel::test
