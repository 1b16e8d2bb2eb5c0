#pragma once
// Streamed HTTP download of a tool archive with progress reports.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "host_interface.hpp"
#include "runtime/runtime.hpp"
#include "server/install/disk_room.hpp"
#include "util/result.hpp"

namespace quorvel::server {

struct DownloadOptions {
    // A transfer that receives no byte for this long is abandoned instead of waiting forever.
    std::chrono::seconds stall_timeout{60};
    // What a download leaves free on the disk at the least: a body without a length that never
    // ends stops before it would go below, and a length beyond it is refused before the file is
    // created.
    std::uint64_t keep_free = kKeepFree;
};

// Fetches `url` into `save_path` chunk by chunk (the file is truncated first) and reports
// through `app`. Returns the bytes written or the failure text. Neither creates the folder
// nor removes a partial file.
rt::awaitable<Result<std::uint64_t>> download_file(AppHandle app, std::string url,
                                                   std::filesystem::path save_path,
                                                   std::string tool_name,
                                                   DownloadOptions options = {});

}  // namespace quorvel::server
