/*
 * Finds a front-end file by binary search over the path-sorted table and unpacks its gzip stream
 * into a string of exactly the recorded size.
 */
#include "host/assets.hpp"

#include <gio/gio.h>

#include <algorithm>

namespace quorvel::host {

const WebAsset* find_web_asset(std::string_view path) {
    auto table = web_assets();
    auto it = std::lower_bound(table.begin(), table.end(), path,
                               [](const WebAsset& a, std::string_view p) { return a.path < p; });
    if (it == table.end() || it->path != path) return nullptr;
    return &*it;
}

// The buffer never grows: a stream that fails to decode, or ends short of or beyond asset.size,
// gives none.
std::optional<std::string> inflate(const WebAsset& asset) {
    std::string out(asset.size, '\0');
    GZlibDecompressor* z = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP);
    const std::uint8_t* in = asset.gz;
    std::size_t in_left = asset.gz_size;
    std::size_t written = 0;
    bool ok = false;
    for (;;) {
        gsize read = 0, wrote = 0;
        GError* err = nullptr;
        // One spare byte of room tells a stream longer than recorded from one that fits.
        std::string spare(1, '\0');
        char* dst = written < out.size() ? out.data() + written : spare.data();
        gsize room = written < out.size() ? out.size() - written : 1;
        GConverterResult r = g_converter_convert(G_CONVERTER(z), in, in_left, dst, room,
                                                 G_CONVERTER_INPUT_AT_END, &read, &wrote, &err);
        if (r == G_CONVERTER_ERROR) { g_clear_error(&err); break; }
        in += read;
        in_left -= read;
        // With size 10 and an 11-byte stream, the first 10 bytes fill out and the next lands in
        // spare, which ends the loop here. A fitting stream only has its trailer left to read and
        // writes nothing.
        if (written >= out.size() && wrote > 0) break;  // longer than recorded
        written += wrote;
        if (r == G_CONVERTER_FINISHED) { ok = written == out.size(); break; }
        // Without progress the same call would repeat forever.
        if (read == 0 && wrote == 0) break;
    }
    g_object_unref(z);
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace quorvel::host
