#include "server/install/tool_folder.hpp"

#include <string>
#include <system_error>

#include "log/log.hpp"
#include "platform/platform.hpp"
#include "server/log_target.hpp"
#include "util/text.hpp"

namespace quorvel::server {

namespace {

constexpr const char* kTarget = kProcessManagerTarget;

fs::path sibling(const fs::path& folder, std::string_view suffix) {
    return folder.parent_path() / (folder.filename().string() + std::string(suffix));
}

// True when the old tree came back.
bool put_back_retired(const ToolPaths& at) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(at.folder, ec)) || !fs::is_directory(fs::symlink_status(at.retired, ec))) {
        return false;
    }
    fs::rename(at.retired, at.folder, ec);
    if (ec) return false;
    (void)platform::sync_folder(at.folder.parent_path());
    log::info(kTarget, "已恢复中断的安装留下的原有目录: {}", text::quoted(at.folder));
    return true;
}

}  // namespace

ToolPaths::ToolPaths(const fs::path& tools, std::string_view name)
    : folder(tools / std::string(name)),
      staging(sibling(folder, ".staging")),
      retired(sibling(folder, ".old")),
      lock(sibling(folder, ".lock")),
      download(sibling(folder, ".download")) {}

Status clear_leftovers(const ToolPaths& at) {
    put_back_retired(at);
    std::error_code ec;
    for (const fs::path& p : {at.staging, at.retired, at.download}) {
        const auto removed = fs::remove_all(p, ec);
        if (ec) return fail(platform::os_error_text(ec.value()));
        if (removed > 0) log::info(kTarget, "已删除中断的安装留下的文件: {}", text::quoted(p));
    }
    return {};
}

void clear_cut_install(const fs::path& tools, std::string_view name) {
    const ToolPaths at(tools, name);
    const auto present = [](const fs::path& p) {
        std::error_code ec;
        return fs::exists(fs::symlink_status(p, ec));
    };
    if (!present(at.retired) && !present(at.staging) && !present(at.download)) return;  // the usual case
    // Every install holds the lock from before its download to its end, in this program or
    // another: a free lock means that what lies there is nobody's work in progress.
    auto lock = platform::lock_file(at.lock, false);
    if (!lock || !*lock) return;  // an install is under way, or the lock cannot be had: leave it
    if (auto s = clear_leftovers(at); !s) {
        log::warn(kTarget, "清理中断的安装留下的文件失败: {}: {}", text::quoted(at.folder), s.error());
    }
}

// Hard links where the file system has them: nothing is copied, and the old tree stays whole
// until the swap.
Status carry_over(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path src = it->path(), dst = to / src.filename();
        const fs::file_status kind = it->symlink_status(ec);
        if (ec) break;
        std::error_code missing;
        const bool taken = fs::exists(fs::symlink_status(dst, missing));
        if (fs::is_directory(kind)) {
            if (taken && !fs::is_directory(fs::symlink_status(dst, missing))) continue;
            if (!taken) fs::create_directory(dst, src, ec);
            if (ec) break;
            if (auto s = carry_over(src, dst); !s) return s;
        } else if (!taken && fs::is_symlink(kind)) {
            fs::copy_symlink(src, dst, ec);
        } else if (!taken && fs::is_regular_file(kind)) {
            fs::create_hard_link(src, dst, ec);
            if (ec) {
                fs::copy_file(src, dst, ec);  // new data, unlike a link: it is synced
                if (!ec) {
                    if (auto s = platform::sync_file(dst); !s) return s;
                }
            }
        }
        if (ec) break;
    }
    if (ec) return fail(platform::os_error_text(ec.value()));
    return {};
}

// A rename reaches the journal within seconds, the data of new files only at writeback: without
// the syncs first, a power cut after the swap could leave the new tree's files empty and the old
// tree gone. The files were synced as they were written (the extraction, carry_over); their
// folders go now, then the swap, then the folder that holds it.
Status put_in_place(const ToolPaths& at) {
    if (auto s = platform::sync_folders(at.staging); !s) return s;
    auto swapped = platform::exchange_folders(at.staging, at.folder);
    if (!swapped) return fail(swapped.error());
    if (!*swapped) {
        // No swap in one step here: the old tree steps aside and comes back if the new one
        // cannot move in. A program killed between the two renames is mended by the next
        // status check or install.
        std::error_code ec, back;
        fs::rename(at.folder, at.retired, ec);
        if (ec) return fail(platform::os_error_text(ec.value()));
        fs::rename(at.staging, at.folder, ec);
        if (ec) {
            fs::rename(at.retired, at.folder, back);
            return fail(platform::os_error_text(ec.value()));
        }
        fs::rename(at.retired, at.staging, back);
    }
    // The swap is done; a folder that cannot be synced leaves it to the system's writeback.
    if (auto s = platform::sync_folder(at.folder.parent_path()); !s) {
        log::warn(kTarget, "无法将 {} 的替换写入磁盘: {}", text::quoted(at.folder), s.error());
    }
    return {};
}

}  // namespace quorvel::server
