#pragma once
// The clock texts of the server status and its output lines: RFC 3339 in UTC, the uptime since
// a start time, the "%H:%M:%S" of an output line.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::server {

// The time as RFC 3339 in UTC: "+00:00" offset, 3/6/9 fraction digits as needed, none when zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
// Any RFC 3339 text ("T", "t" or a blank between date and time; "Z", "z" or an offset); a leap
// second counts as the next one. None when the text is not one or names no real date.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s);
// "{h}小时{m}分钟" for the time since `start_time`, "未知" when it does not parse.
std::string uptime_text(std::string_view start_time, std::chrono::system_clock::time_point now);
// "%H:%M:%S" in UTC.
std::string utc_clock_text(std::chrono::system_clock::time_point t);

}  // namespace quorvel::server
