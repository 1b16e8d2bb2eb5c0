#include "server/network_info.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "log/log.hpp"
#include "runtime/net.hpp"

namespace quorvel::server {

namespace {
constexpr const char* kTarget = "quorvel_lib::server::network_info";
// Candidates are preferred + 0 .. preferred + 99; above this the range would run past 65535.
constexpr std::uint16_t kLastFullRangeStart = 65435;
constexpr int kCandidates = 100;
}  // namespace

bool is_port_available(std::uint16_t port) {
    namespace ip = boost::asio::ip;
    boost::asio::io_context io;
    ip::tcp::acceptor listener(io);
    boost::system::error_code ec;
    rt::open_private(listener, ec);
    if (ec) return false;
    // The server's own listener reuses addresses, so a port whose last connections linger in
    // TIME_WAIT is free for it; a port another socket listens on is not.
    listener.set_option(ip::tcp::acceptor::reuse_address(true), ec);
    listener.bind(ip::tcp::endpoint(ip::address_v4::any(), port), ec);
    if (!ec) listener.listen(1, ec);
    return !ec;
}

Result<std::uint16_t> find_available_port(std::uint16_t preferred) {
    log::info(kTarget, "检查端口可用性，首选端口: {}", preferred);
    if (is_port_available(preferred)) {
        log::info(kTarget, "端口 {} 可用", preferred);
        return preferred;
    }
    log::warn(kTarget, "端口 {} 不可用，寻找其他可用端口", preferred);
    if (preferred <= kLastFullRangeStart) {
        for (int offset = 0; offset < kCandidates; ++offset) {
            const auto port = static_cast<std::uint16_t>(preferred + offset);
            if (is_port_available(port)) {
                log::info(kTarget, "找到可用端口: {}", port);
                return port;
            }
        }
    }
    log::error(kTarget, "无法找到可用端口");
    return fail("无法找到可用端口");
}

}  // namespace quorvel::server
