#pragma once
// Free TCP port search for the local API server.
#include <cstdint>

#include "util/result.hpp"

namespace quorvel::server {

// True when a listener can be bound to 0.0.0.0 on `port` (it is closed again at once).
bool is_port_available(std::uint16_t port);

// `preferred` when free, else the first free one of the 100 ports from `preferred` on;
// "无法找到可用端口" when none is.
Result<std::uint16_t> find_available_port(std::uint16_t preferred);

}  // namespace quorvel::server
