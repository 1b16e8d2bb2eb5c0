/*
 * Reads the fixed-size header that opens the video connection, decodes it, refuses one that does
 * not fit the requested stream, and turns I/O error codes into text. Parsing accepts whatever
 * bytes arrive, so the values are fit for use only after the check that read_device_meta runs
 * next.
 */
#include "scrcpy/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/platform.hpp"
#include "util/binary.hpp"
#include "util/text.hpp"

namespace quorvel::scrcpy {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kTarget = "quorvel_lib::scrcpy::client";

}  // namespace

std::string codec_name(std::uint32_t codec_id) {
    switch (codec_id) {
        case 0x68323634: return "H.264";
        case 0x68323635: return "H.265";
        // Covers av1 as well: its id comes out as "0x00617631".
        default: return fmt::format("0x{:08x}", codec_id);
    }
}

DeviceMeta parse_device_meta(const std::array<std::uint8_t, kDeviceMetaSize>& h) {
    DeviceMeta meta;
    // The name field is 64 bytes; a name that fills it has no terminating zero, so the bound ends
    // the scan. Three 4-byte numbers follow, 76 bytes in all.
    std::size_t len = 0;
    while (len < 64 && h[len] != 0) ++len;
    meta.device = text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(h.data()), len));
    meta.codec_id = binary::read32be(&h[64]);
    meta.codec = codec_name(meta.codec_id);
    meta.width = binary::read32be(&h[68]);
    meta.height = binary::read32be(&h[72]);
    return meta;
}

Status check_device_meta(const DeviceMeta& meta, std::string_view codec) {
    // The server's codec options and the ids its header carries for them.
    std::optional<std::uint32_t> asked;
    if (codec == "h264") asked = 0x68323634;
    if (codec == "h265") asked = 0x68323635;
    if (codec == "av1") asked = 0x00617631;
    // An unknown option leaves `asked` empty, which equals no id, so the header is refused and the
    // message shows the option's own text.
    if (meta.codec_id != asked)
        return fail(fmt::format("unexpected codec in device header: {} (asked for {})", meta.codec,
                                asked ? codec_name(*asked) : std::string(codec)));
    auto fits = [](std::uint32_t side) { return side >= 1 && side <= kMaxVideoSide; };
    if (!fits(meta.width) || !fits(meta.height))
        return fail(fmt::format("invalid video size in device header: {}x{} (each side must be 1 to {})", meta.width,
                                meta.height, kMaxVideoSide));
    return {};
}

rt::awaitable<Result<DeviceMeta>> read_device_meta(asio::ip::tcp::socket& video, std::string codec) {
    std::array<std::uint8_t, kDeviceMetaSize> header{};
    asio::steady_timer timer(video.get_executor(), kHeaderTimeout);
    // as_tuple makes a read error an ordinary result. As an exception it would not end the race:
    // the operator would go on waiting for the timer, and a lost connection would be reported as a
    // timeout.
    auto outcome = co_await (asio::async_read(video, asio::buffer(header), asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1)
        co_return fail(fmt::format("failed to read header: no header within {}s", kHeaderTimeout.count()));
    auto [ec, n] = std::get<0>(outcome);
    if (ec) co_return fail("failed to read header: " + io_error_text(ec));

    DeviceMeta meta = parse_device_meta(header);
    if (auto fit = check_device_meta(meta, codec); !fit) co_return fail(fit.error());
    log::info(kTarget, "scrcpy ready: {} {}x{} {}", meta.device, meta.width, meta.height, meta.codec);
    co_return meta;
}

std::string io_error_text(const boost::system::error_code& ec) {
    // Tested first because eof belongs to one of asio's own categories and would otherwise get
    // asio's wording.
    if (ec == asio::error::eof) return "unexpected end of stream";
    // Only codes of these two categories hold a number that os_error_text can look up; other
    // categories number their errors themselves.
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return platform::os_error_text(ec.value());
    return ec.message();
}

std::string io_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return platform::os_error_text(ec.value());
    return ec.message();
}

}  // namespace quorvel::scrcpy
