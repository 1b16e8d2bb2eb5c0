/*
 * Turns the platform's build number text into a yes or no for Windows 11; a missing or unreadable
 * text becomes build 0 and so counts as no.
 */
#include "server/windows_build.hpp"

#include <charconv>
#include <string_view>

#include "log/log.hpp"
#include "platform/platform.hpp"
#include "server/log_target.hpp"

namespace quorvel::server {

namespace {
// The records belong to the server start.
constexpr const char* kTarget = kProcessManagerTarget;
}  // namespace

std::optional<std::string> read_windows_build_number() { return platform::windows_build_number(); }

std::uint32_t parse_build_number(const std::optional<std::string>& text) {
    if (!text) return 0;
    std::string_view s = *text;
    // std::from_chars takes no plus sign, so a single leading one is removed first.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    std::uint32_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be a number that fits 32 bits: "22000.1" gives 0, not 22000.
    if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
    return v;
}

bool is_windows_11() {
    const std::uint32_t build = parse_build_number(read_windows_build_number());
    const bool win11 = build > 21999;
    log::info(kTarget, "Windows Build Number: {}, Win11: {}", build, win11);
    return win11;
}

}  // namespace quorvel::server
