/*
 * Turns one reading of the free space into a pass or a refusal text that carries the figures.
 */
#include "server/install/disk_room.hpp"

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace quorvel::server {

Status check_room(const std::filesystem::path& at, std::uint64_t needed, std::uint64_t keep_free,
                  std::string_view what) {
    const auto room = platform::free_space(at);
    // The floor is tested first, so the subtraction cannot wrap.
    if (room && (*room < keep_free || needed > *room - keep_free)) {
        return fail(fmt::format("磁盘空间不足: {}需要 {} 字节, 可用 {} 字节 (至少保留 {} 字节)", what, needed, *room,
                                keep_free));
    }
    return {};
}

}  // namespace quorvel::server
