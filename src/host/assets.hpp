#pragma once
// The front end's built files, carried gzip-compressed inside the executable and served to
// the web view over the app's own scheme.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::host {

struct WebAsset {
    std::string_view path;     // relative to the front end's build folder, forward slashes
    const std::uint8_t* gz;    // gzip stream
    std::size_t gz_size;
    std::size_t size;          // bytes once inflated
};

// Generated at build time, sorted by path bytes.
std::span<const WebAsset> web_assets();

const WebAsset* find_web_asset(std::string_view path);

// Inflates an asset; none when its stream is damaged.
std::optional<std::string> inflate(const WebAsset& asset);

}  // namespace quorvel::host
