#pragma once
// The log target of the service process and of the tool installs. They were one module before
// they were split into files of their own, and their records keep its name, which log readers
// and the tests rely on.
namespace quorvel::server {

inline constexpr const char* kProcessManagerTarget = "quorvel_lib::server::process_manager";

}  // namespace quorvel::server
