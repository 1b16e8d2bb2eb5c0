#pragma once
// Whether the machine runs Windows 11, by the build number the system reports. The answer only
// chooses the wording of the server start's log lines.
#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::server {

// The system's build number text; none where the system has none (on Linux, always).
std::optional<std::string> read_windows_build_number();
// 0 when absent or not a number.
std::uint32_t parse_build_number(const std::optional<std::string>& text);
// Build 22000 and up; logs what it found.
bool is_windows_11();

}  // namespace quorvel::server
