#pragma once
// The floor of free space that an install keeps on the disk of the tools folder: neither the
// download nor the unpacked tree takes the disk below it, so that the system and the user's
// programs can still write.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace quorvel::server {

inline constexpr std::uint64_t kKeepFree = std::uint64_t{32} << 20;

// Refuses `needed` more bytes for `what` ("下载", "解压") on the disk of `at` when they would
// leave less than `keep_free` free there. Passes when the system cannot tell the free space.
Status check_room(const std::filesystem::path& at, std::uint64_t needed, std::uint64_t keep_free,
                  std::string_view what);

}  // namespace quorvel::server
