/*
 * Converts between system_clock time points and text, working in UTC throughout so that the
 * machine's time zone has no influence. The parser reads the date and time at fixed columns, then
 * walks the optional fraction and the required offset with a moving position, and accepts the text
 * only if nothing is left over. The uptime text rests on that parser, so it takes what rfc3339_utc
 * writes as well as other offsets and separators.
 */
#include "server/time_text.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdint>

namespace quorvel::server {

using namespace std::chrono;

namespace {

// Reads exactly `n` ASCII digits at `pos`; none when the text ends too early or holds anything
// else there, a sign included. The callers ask for at most four digits, so `v` cannot overflow.
std::optional<unsigned> digits(std::string_view s, std::size_t pos, std::size_t n) {
    if (pos + n > s.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return v;
}

// The UTC calendar fields of `t`, whole seconds. (fmt 9 writes a system_clock time point in
// local time, so it is given the UTC fields instead.)
std::tm utc_fields(system_clock::time_point t) { return fmt::gmtime(system_clock::to_time_t(t)); }

}  // namespace

std::string rfc3339_utc(system_clock::time_point t) {
    // floor rounds toward the past, so the remainder is not negative even before 1970: -0.25 s
    // becomes second -1 plus 750000000 ns, printed as ".750".
    const auto secs = floor<seconds>(t);
    const auto nanos = duration_cast<nanoseconds>(t - secs).count();
    std::string frac;
    if (nanos == 0) {
    } else if (nanos % 1000000 == 0) {
        frac = fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
        frac = fmt::format(".{:06}", nanos / 1000);
    } else {
        frac = fmt::format(".{:09}", nanos);
    }
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}{}+00:00", utc_fields(secs), frac);
}

std::optional<system_clock::time_point> parse_rfc3339(std::string_view s) {
    // YYYY-MM-DD(T|t| )HH:MM:SS[.fraction](Z|z|+HH:MM|-HH:MM)
    auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
    auto h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
    if (!y || !mo || !d || !h || !mi || !sec) return std::nullopt;
    // All six fields were read, so the text has at least 19 characters and these indexes are in
    // range.
    if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    const year_month_day date{year{static_cast<int>(*y)}, month{*mo}, day{*d}};
    // A leap second (60) is accepted and counted as the next one.
    if (!date.ok() || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;

    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the ninth are consumed but dropped without rounding. Shorter fractions
            // are scaled up after the loop: ".25" gives 25, then seven factors of ten make
            // 250000000.
            if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
            ++n;
            ++pos;
        }
        if (n == 0) return std::nullopt;
        for (std::size_t i = n; i < 9; ++i) nanos *= 10;
    }
    if (pos >= s.size()) return std::nullopt;
    seconds offset{0};
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
        // The minutes were read up to pos + 5, so the colon's index is in range once `om` holds a
        // value.
        if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        offset = (s[pos] == '-' ? -1 : 1) * (hours{*oh} + minutes{*om});
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;

    // The offset is subtracted to reach UTC: 08:00:00+08:00 becomes 00:00:00. Plain addition also
    // carries second 60 into the next minute.
    const auto when = sys_days{date} + hours{*h} + minutes{*mi} + seconds{*sec} - offset + nanoseconds{nanos};
    return time_point_cast<system_clock::duration>(when);
}

std::string uptime_text(std::string_view start_time, system_clock::time_point now) {
    auto start = parse_rfc3339(start_time);
    if (!start) return "未知";
    // Whole seconds, truncated toward zero; a clock that went back gives negative figures.
    const auto secs = duration_cast<seconds>(now - *start).count();
    // 7384 seconds give 2 hours and 123 % 60 = 3 minutes; hours are not folded into days.
    return fmt::format("{}小时{}分钟", secs / 3600, (secs / 60) % 60);
}

std::string utc_clock_text(system_clock::time_point t) { return fmt::format("{:%H:%M:%S}", utc_fields(t)); }

}  // namespace quorvel::server
