#pragma once
// Builds ZIP archives byte by byte, so tests control every method, flag, mode and name —
// including zstd entries (method 93), which no packaged tool writes.
#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::test {

struct ZipItem {
    std::string name;
    std::string data;
    std::uint16_t method = 8;  // 0 stored, 8 deflate, 12 bzip2, 93 zstd; others stored as given
    std::uint32_t mode = 0100644;
    bool encrypted = false;          // sets the encryption flag; the data stays as it is
    bool wrong_crc = false;          // records a CRC that does not match the data
    std::optional<std::string> raw;  // compressed bytes to store instead of compressing `data`

    static ZipItem dir(std::string name) { return {std::move(name), "", 0, 040755}; }
};

inline std::string zip_compress(std::uint16_t method, const std::string& data) {
    if (method == 8) {
        z_stream zs{};
        deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        std::string out(deflateBound(&zs, data.size()) + 16, '\0');
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        zs.avail_in = static_cast<uInt>(data.size());
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate failed");
        out.resize(zs.total_out);
        deflateEnd(&zs);
        return out;
    }
    if (method == 12) {
        unsigned int len = static_cast<unsigned int>(data.size() * 1.02 + 700);
        std::string out(len, '\0');
        if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                     static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK) {
            throw std::runtime_error("bzip2 failed");
        }
        out.resize(len);
        return out;
    }
    if (method == 93) {
        std::string out(ZSTD_compressBound(data.size()), '\0');
        std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
        if (ZSTD_isError(n)) throw std::runtime_error("zstd failed");
        out.resize(n);
        return out;
    }
    return data;
}

inline std::string make_zip(const std::vector<ZipItem>& items) {
    auto put16 = [](std::string& s, std::uint16_t v) {
        s.push_back(static_cast<char>(v & 0xFF));
        s.push_back(static_cast<char>(v >> 8));
    };
    auto put32 = [&](std::string& s, std::uint32_t v) {
        put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
        put16(s, static_cast<std::uint16_t>(v >> 16));
    };
    std::string out, dir;
    for (const auto& it : items) {
        const std::string body = it.raw ? *it.raw : zip_compress(it.method, it.data);
        std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(it.data.data()), static_cast<uInt>(it.data.size())));
        if (it.wrong_crc) crc ^= 0xDEADBEEF;
        const std::uint16_t flags = static_cast<std::uint16_t>((it.encrypted ? 1 : 0) | 0x800);
        const std::uint16_t needed = it.method == 93 ? 63 : (it.method == 12 ? 46 : 20);
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());

        put32(out, 0x04034b50);
        put16(out, needed);
        put16(out, flags);
        put16(out, it.method);
        put16(out, 0);       // time
        put16(out, 0x5821);  // date: 2024-01-01
        put32(out, crc);
        put32(out, static_cast<std::uint32_t>(body.size()));
        put32(out, static_cast<std::uint32_t>(it.data.size()));
        put16(out, static_cast<std::uint16_t>(it.name.size()));
        put16(out, 0);
        out += it.name;
        out += body;

        put32(dir, 0x02014b50);
        put16(dir, (3 << 8) | 63);  // made on Unix
        put16(dir, needed);
        put16(dir, flags);
        put16(dir, it.method);
        put16(dir, 0);
        put16(dir, 0x5821);
        put32(dir, crc);
        put32(dir, static_cast<std::uint32_t>(body.size()));
        put32(dir, static_cast<std::uint32_t>(it.data.size()));
        put16(dir, static_cast<std::uint16_t>(it.name.size()));
        put16(dir, 0);
        put16(dir, 0);
        put16(dir, 0);
        put16(dir, 0);
        put32(dir, it.mode << 16);
        put32(dir, offset);
        dir += it.name;
    }
    const std::uint32_t dir_at = static_cast<std::uint32_t>(out.size());
    out += dir;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(items.size()));
    put16(out, static_cast<std::uint16_t>(items.size()));
    put32(out, static_cast<std::uint32_t>(dir.size()));
    put32(out, dir_at);
    put16(out, 0);
    return out;
}

}  // namespace quorvel::test
