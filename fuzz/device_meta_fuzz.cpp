// The 76-byte header the phone's server sends first, read from a real loopback socket that
// carries the input and then ends.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_support.hpp"
#include "scrcpy/client.hpp"
#include "util/text.hpp"

using namespace quorvel;

namespace {

std::uint32_t be32(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(fuzz::as_text(data, size));
    auto pair = fuzz::loopback_pair();
    auto writer = fuzz::send_and_close(pair.writer, bytes);
    const auto meta = rt::block_on(scrcpy::read_device_meta(pair.reader));
    if (writer.joinable()) writer.join();

    if (bytes.size() < scrcpy::kDeviceMetaSize) {
        FUZZ_CHECK(!meta, "a header from " + std::to_string(bytes.size()) + " bytes");
        FUZZ_CHECK(meta.error().rfind("failed to read header: ", 0) == 0, meta.error());
        return 0;
    }
    FUZZ_CHECK(meta.has_value(), meta ? "" : meta.error());

    const std::string_view name_field = std::string_view(bytes).substr(0, 64);
    const std::string_view name = name_field.substr(0, name_field.find('\0'));
    FUZZ_CHECK(meta->device == text::utf8_lossy(name));
    FUZZ_CHECK(text::is_valid_utf8(meta->device));

    const std::uint32_t id = be32(bytes, 64);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", id);
    const std::string codec = id == 0x68323634 ? "H.264" : id == 0x68323635 ? "H.265" : hex;
    FUZZ_CHECK(meta->codec == codec, meta->codec);
    FUZZ_CHECK(meta->width == be32(bytes, 68) && meta->height == be32(bytes, 72));
    return 0;
}
