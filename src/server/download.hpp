#pragma once
// Streamed HTTP download of a tool archive with progress reports.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "host_interface.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quorvel::server {

struct DownloadOptions {
    // A transfer that receives no byte for this long is abandoned instead of waiting forever.
    std::chrono::seconds stall_timeout{60};
};

// The standard reason phrase of an HTTP status code, or "<unknown status code>".
std::string_view reason_phrase(long status);

// Fetches `url` into `save_path` chunk by chunk (the file is truncated first) and reports
// through `app`. Returns the bytes written or the failure text. Neither creates the folder
// nor removes a partial file.
rt::awaitable<Result<std::uint64_t>> download_file(AppHandle app, std::string url,
                                                   std::filesystem::path save_path,
                                                   std::string tool_name,
                                                   DownloadOptions options = {});

}  // namespace quorvel::server
