#pragma once
// The places an install of one tool uses beside the tool's folder, and how the new tree takes
// the old one's place: whenever the program fails, is killed or loses power, the tool folder
// holds the old tool or the whole new one.
#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace quorvel::server {

namespace fs = std::filesystem;

struct ToolPaths {
    fs::path folder;    // the live tool folder, e.g. ~/quorvel/adb
    fs::path staging;   // the new tree while it is unpacked and checked; afterwards the old one
    fs::path retired;   // the old tree between two renames, where folders cannot be swapped
    fs::path lock;      // held by the install of the tool that owns the places above
    fs::path download;  // the archive, from its download until it has been unpacked

    ToolPaths(const fs::path& tools, std::string_view name);
};

// Clears what an install cut short left beside the tool folder, after putting back an old tree
// that waits under its retired name. Only for the holder of the tool's lock.
Status clear_leftovers(const ToolPaths& at);

// What an install that was cut short (killed, or the power gone) left beside the tool folder
// goes, when no install of the tool is under way (its lock is free): the old tree of a swap cut
// between its two renames comes back, and a partial download or staged tree is removed, as the
// next install would. For the status checks, which then find the tool where it was and no
// archive left filling the disk. Never fails: what cannot be cleared waits for the next install.
void clear_cut_install(const fs::path& tools, std::string_view name);

// Gives the staged tree what the tool folder holds and the archive does not bring (settings,
// screenshots, the user's own files). A file it has to copy is on disk when it returns.
Status carry_over(const fs::path& from, const fs::path& to);

// Puts the staged tree's folders on disk (its files must be there already), then the tree in
// the tool folder's place, and the new entry on disk; afterwards `staging` holds the old tree.
Status put_in_place(const ToolPaths& at);

}  // namespace quorvel::server
