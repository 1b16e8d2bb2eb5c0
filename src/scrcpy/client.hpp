#pragma once
// The device header that opens the video connection, and the texts of socket errors.
// Records carry the target "quorvel_lib::scrcpy::client".
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quorvel::scrcpy {

inline constexpr std::size_t kDeviceMetaSize = 76;
// A server that connects but never sends its header must not hold the manager forever.
inline constexpr std::chrono::seconds kHeaderTimeout{10};

// The largest width or height a header may give: no phone screen comes near it, and a larger
// one is nothing the page's decoder could be configured with.
inline constexpr std::uint32_t kMaxVideoSide = 16384;

struct DeviceMeta {
    std::string device;
    std::string codec;
    std::uint32_t codec_id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// "H.264", "H.265", else "0x" and eight lower-case hex digits.
std::string codec_name(std::uint32_t codec_id);

DeviceMeta parse_device_meta(const std::array<std::uint8_t, kDeviceMetaSize>& header);

// A header describes the stream that was asked for: the codec of `codec` (the server's
// option value, "h264") and each side in 1..kMaxVideoSide. Otherwise the text that says why.
Status check_device_meta(const DeviceMeta& meta, std::string_view codec);

// Reads exactly the 76 header bytes, within kHeaderTimeout, checks them against `codec` and
// logs "scrcpy ready". Fails with "failed to read header: {}" or the check's text.
rt::awaitable<Result<DeviceMeta>> read_device_meta(boost::asio::ip::tcp::socket& video, std::string codec);

// The system's description of an I/O error, in the program's usual form.
std::string io_error_text(const boost::system::error_code& ec);
std::string io_error_text(const std::error_code& ec);

}  // namespace quorvel::scrcpy
