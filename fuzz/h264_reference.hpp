#pragma once
// A plain reading of the H.264 framing rules, written apart from the forwarding code so that
// the fuzz targets can compare the two.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"

namespace quorvel::fuzz::h264 {

using Unit = std::string;  // one NAL unit's bytes

// Scan from 0 for 00 00 01; a zero byte right before it belongs to the start code; go on 3
// bytes after the found position. A unit runs to the next start code; empty ones are dropped.
ORACLE inline std::vector<Unit> split(std::string_view d) {
    std::vector<std::pair<std::size_t, std::size_t>> codes;  // (start of the code, start of the unit)
    std::size_t p = 0;
    while (p + 3 <= d.size()) {
        if (d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1) {
            codes.push_back({p > 0 && d[p - 1] == 0 ? p - 1 : p, p + 3});
            p += 3;
        } else {
            ++p;
        }
    }
    std::vector<Unit> units;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const std::size_t begin = codes[i].second;
        const std::size_t end = i + 1 < codes.size() ? codes[i + 1].first : d.size();
        if (end > begin) units.emplace_back(d.substr(begin, end - begin));
    }
    return units;
}

ORACLE inline std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

ORACLE inline std::string avcc(const std::vector<Unit>& units) {
    std::string out;
    for (const auto& u : units)
        if (!u.empty()) out += be32(static_cast<std::uint32_t>(u.size())) + u;
    return out;
}

// The last SPS (type 7) and the last PPS (type 8), both or none.
ORACLE inline std::optional<std::pair<Unit, Unit>> sps_pps(const std::vector<Unit>& units) {
    std::optional<Unit> sps, pps;
    for (const auto& u : units) {
        if (u.empty()) continue;
        const int type = static_cast<unsigned char>(u[0]) & 0x1F;
        if (type == 7) sps = u;
        if (type == 8) pps = u;
    }
    if (!sps || !pps) return std::nullopt;
    return std::pair{*sps, *pps};
}

ORACLE inline std::string record(const Unit& sps, const Unit& pps) {
    std::string r(1, '\x01');
    r += sps.size() >= 4 ? sps.substr(1, 3) : std::string("\x42\xE0\x1E");
    r += "\xFF\xE1";
    r += be32(static_cast<std::uint32_t>(sps.size())).substr(2) + sps;
    r += '\x01';
    r += be32(static_cast<std::uint32_t>(pps.size())).substr(2) + pps;
    return r;
}

ORACLE inline std::string codec(const Unit& sps) {
    if (sps.size() < 4) return "avc1.42E01E";
    static const char* digits = "0123456789abcdef";
    std::string out = "avc1.";
    for (int i = 1; i <= 3; ++i) {
        const auto b = static_cast<unsigned char>(sps[i]);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

ORACLE inline std::string base64(std::string_view in) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t(static_cast<unsigned char>(in[i])) << 16) |
                                (std::uint32_t(static_cast<unsigned char>(in[i + 1])) << 8) |
                                static_cast<unsigned char>(in[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out += table[(v >> k) & 63];
    }
    if (const std::size_t rest = in.size() - i) {
        std::uint32_t v = std::uint32_t(static_cast<unsigned char>(in[i])) << 16;
        if (rest == 2) v |= std::uint32_t(static_cast<unsigned char>(in[i + 1])) << 8;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += rest == 2 ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace quorvel::fuzz::h264
