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

// Puts back the old tree of a swap cut short between its two renames, when the tool folder is
// missing and no install of the tool is under way (its lock is free). For the status checks,
// which then find the tool where it was. Never fails: a tree that cannot be put back waits for
// the next install.
void mend_cut_swap(const fs::path& tools, std::string_view name);

// Gives the staged tree what the tool folder holds and the archive does not bring (settings,
// screenshots, the user's own files). A file it has to copy is on disk when it returns.
Status carry_over(const fs::path& from, const fs::path& to);

// Puts the staged tree's folders on disk (its files must be there already), then the tree in
// the tool folder's place, and the new entry on disk; afterwards `staging` holds the old tree.
Status put_in_place(const ToolPaths& at);

}  // namespace quorvel::server
