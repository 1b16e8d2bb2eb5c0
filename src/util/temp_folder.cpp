#include "util/temp_folder.hpp"

#include "log/log.hpp"
#include "platform/platform.hpp"

namespace quorvel::temp_folder {

namespace {

constexpr const char* kTarget = "quorvel_lib::util::temp_folder";

}  // namespace

Result<std::filesystem::path> private_folder() {
    auto folder = platform::private_temp_folder();
    if (!folder) return fail(folder.error());
    if (folder->replaced)
        log::warn(kTarget, "{}; using the fresh private folder {} instead", *folder->replaced, folder->path.string());
    return std::move(folder->path);
}

}  // namespace quorvel::temp_folder
