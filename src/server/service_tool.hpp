#pragma once
// The Python service tool as uv installs it: the installed version read from uv's tool list,
// the check against the manifest, and the installation (the ProcessManager members
// get_installed_tool_version, ensure_tool_version and install_python_tool live here).
#include <optional>
#include <string>
#include <string_view>

#include "runtime/child.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quorvel::server {

// The version of the service tool in uv's "tool list" output, without leading "v"s.
std::optional<std::string> parse_installed_tool_version(std::string_view list_output);

// A uv run of a start or an installation: started, waited for and collected in one go, on a
// blocking thread so that a long installation holds no worker of the runtime.
rt::awaitable<Result<rt::Output>> run_uv(const rt::ChildSpec& spec);

}  // namespace quorvel::server
