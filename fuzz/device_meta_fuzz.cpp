// The 76-byte header the phone's server sends first, read from a real loopback socket that
// carries the input and then ends.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "scrcpy/client.hpp"
#include "util/text.hpp"

using namespace quorvel;

namespace {

// Big-endian read: bytes 00 00 04 38 give 1080. The caller must make sure that four bytes exist
// from `at`, as the index is unchecked.
std::uint32_t be32(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    // Without the cast, a byte of 0x80 or more would sign-extend where char is signed and
    // overwrite the higher bits.
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(fuzz::as_text(data, size));
    auto pair = fuzz::loopback_pair();
    auto writer = fuzz::send_and_close(pair.writer, bytes);
    const auto meta = rt::block_on(scrcpy::read_device_meta(pair.reader, "h264"));
    // Joined ahead of the checks, so no early return leaves the writer running.
    if (writer.joinable()) writer.join();

    // Must come first: the be32 reads below run up to byte 76.
    if (bytes.size() < scrcpy::kDeviceMetaSize) {
        FUZZ_CHECK(!meta, "a header from " + std::to_string(bytes.size()) + " bytes");
        FUZZ_CHECK(meta.error().rfind("failed to read header: ", 0) == 0, meta.error());
        return 0;
    }
    // Only an H.264 header with each side in 1..16384 is taken.
    const std::uint32_t id = be32(bytes, 64), width = be32(bytes, 68), height = be32(bytes, 72);
    // Tested before the size, so a header wrong in both must report the codec.
    if (id != 0x68323634) {
        FUZZ_CHECK(!meta && meta.error().rfind("unexpected codec in device header: ", 0) == 0,
                   meta ? "accepted" : meta.error());
        return 0;
    }
    if (width < 1 || width > 16384 || height < 1 || height > 16384) {
        FUZZ_CHECK(!meta && meta.error().rfind("invalid video size in device header: ", 0) == 0,
                   meta ? "accepted" : meta.error());
        return 0;
    }
    FUZZ_CHECK(meta.has_value(), meta ? "" : meta.error());

    const std::string_view name_field = std::string_view(bytes).substr(0, 64);
    // With no NUL, find gives npos and all 64 bytes are the name.
    const std::string_view name = name_field.substr(0, name_field.find('\0'));
    FUZZ_CHECK(meta->device == text::utf8_lossy(name));
    // Checked separately because the comparison above uses utf8_lossy itself and would miss its
    // mistakes.
    FUZZ_CHECK(text::is_valid_utf8(meta->device));

    FUZZ_CHECK(meta->codec == "H.264", meta->codec);
    FUZZ_CHECK(meta->width == width && meta->height == height);
    return 0;
}
