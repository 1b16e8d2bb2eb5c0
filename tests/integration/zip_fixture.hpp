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
    std::optional<std::uint64_t> declared_size;  // the size to record instead of the data's (Zip64 above 4 GiB)
    std::optional<std::size_t> same_data_as;     // index of an earlier item whose local entry this one names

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

// The central directory lists the items in `directory_order` (indices; all of them in their
// own order when empty); the local entries follow the order of `items`.
inline std::string make_zip(const std::vector<ZipItem>& items, std::vector<std::size_t> directory_order = {}) {
    auto put16 = [](std::string& s, std::uint16_t v) {
        s.push_back(static_cast<char>(v & 0xFF));
        s.push_back(static_cast<char>(v >> 8));
    };
    auto put32 = [&](std::string& s, std::uint32_t v) {
        put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
        put16(s, static_cast<std::uint16_t>(v >> 16));
    };
    auto put64 = [&](std::string& s, std::uint64_t v) {
        put32(s, static_cast<std::uint32_t>(v & 0xFFFFFFFF));
        put32(s, static_cast<std::uint32_t>(v >> 32));
    };
    struct Local {
        std::uint32_t offset, crc, csize;
        std::uint64_t size;
        std::uint16_t flags, needed;
    };
    std::string out;
    std::vector<Local> locals;
    for (const auto& it : items) {
        if (it.same_data_as) {
            locals.push_back(locals.at(*it.same_data_as));
            continue;
        }
        const std::string body = it.raw ? *it.raw : zip_compress(it.method, it.data);
        std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(it.data.data()), static_cast<uInt>(it.data.size())));
        if (it.wrong_crc) crc ^= 0xDEADBEEF;
        const std::uint64_t size = it.declared_size.value_or(it.data.size());
        const bool zip64 = size > 0xFFFFFFFEu;
        const Local l{static_cast<std::uint32_t>(out.size()), crc, static_cast<std::uint32_t>(body.size()), size,
                      static_cast<std::uint16_t>((it.encrypted ? 1 : 0) | 0x800),
                      static_cast<std::uint16_t>(it.method == 93 ? 63 : (it.method == 12 ? 46 : (zip64 ? 45 : 20)))};
        locals.push_back(l);

        put32(out, 0x04034b50);
        put16(out, l.needed);
        put16(out, l.flags);
        put16(out, it.method);
        put16(out, 0);       // time
        put16(out, 0x5821);  // date: 2024-01-01
        put32(out, crc);
        put32(out, zip64 ? 0xFFFFFFFF : l.csize);
        put32(out, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(size));
        put16(out, static_cast<std::uint16_t>(it.name.size()));
        put16(out, zip64 ? 20 : 0);
        out += it.name;
        if (zip64) {  // a local Zip64 record carries both sizes
            put16(out, 1);
            put16(out, 16);
            put64(out, size);
            put64(out, l.csize);
        }
        out += body;
    }
    if (directory_order.empty()) {
        for (std::size_t i = 0; i < items.size(); ++i) directory_order.push_back(i);
    }
    std::string dir;
    for (std::size_t i : directory_order) {
        const auto& it = items.at(i);
        const Local& l = locals.at(i);
        const bool zip64 = l.size > 0xFFFFFFFEu;
        put32(dir, 0x02014b50);
        put16(dir, (3 << 8) | 63);  // made on Unix
        put16(dir, l.needed);
        put16(dir, l.flags);
        put16(dir, it.method);
        put16(dir, 0);
        put16(dir, 0x5821);
        put32(dir, l.crc);
        put32(dir, l.csize);
        put32(dir, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(l.size));
        put16(dir, static_cast<std::uint16_t>(it.name.size()));
        put16(dir, zip64 ? 12 : 0);
        put16(dir, 0);
        put16(dir, 0);
        put16(dir, 0);
        put32(dir, it.mode << 16);
        put32(dir, l.offset);
        dir += it.name;
        if (zip64) {  // only the field that overflowed
            put16(dir, 1);
            put16(dir, 8);
            put64(dir, l.size);
        }
    }
    const std::uint32_t dir_at = static_cast<std::uint32_t>(out.size());
    out += dir;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(directory_order.size()));
    put16(out, static_cast<std::uint16_t>(directory_order.size()));
    put32(out, static_cast<std::uint32_t>(dir.size()));
    put32(out, dir_at);
    put16(out, 0);
    return out;
}

}  // namespace quorvel::test
