/*
 * Sets close-on-exec on sockets, at creation or afterwards on an existing descriptor.
 */
#include "runtime/net.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::rt {

void open_private(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    // Flagged atomically: a fork and exec on another thread finds no gap.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        ec.assign(errno, boost::system::system_category());
        return;
    }
    acceptor.assign(boost::asio::ip::tcp::v4(), fd, ec);
    // The acceptor did not take ownership, so fd would leak.
    if (ec) ::close(fd);
}

void keep_from_children(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    // A failed read (-1) changes nothing.
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace quorvel::rt
