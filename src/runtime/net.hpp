#pragma once
// Sockets that the programs we start never inherit: a child holding a copy of a listener
// keeps accepting connections for it, and one holding a connection keeps its peer from
// seeing the end.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace quorvel::rt {

// Opens `acceptor` for IPv4 on a socket made that way from the start; bind and listen follow
// as usual.
void open_private(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

// Marks a descriptor received from elsewhere (an accepted connection, a library's socket).
void keep_from_children(int fd);
inline void keep_from_children(boost::asio::ip::tcp::socket& socket) { keep_from_children(socket.native_handle()); }

}  // namespace quorvel::rt
