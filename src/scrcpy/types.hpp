#pragma once
// The names the mirroring pieces share: the socket type of the server's connections and the
// page's channel of a run.
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "channel.hpp"

namespace quorvel::scrcpy {

using tcp = boost::asio::ip::tcp;

// The page's channel for the video messages of one run.
using FrameChannel = std::shared_ptr<Channel>;

}  // namespace quorvel::scrcpy
