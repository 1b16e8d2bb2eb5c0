#pragma once
// Region capture through the capture tool, the search request built from it, and the capture
// to the clipboard. Records carry the target "quorvel_lib::commands::screenshot".
#include <filesystem>
#include <optional>

namespace quorvel::commands {

// The capture tool to run: the portable copy in the tools folder first, then the installed
// locations of the platform. None when there is no capture tool at all.
std::optional<std::filesystem::path> find_sharex();

// Removes the copies of captures that runs of the program killed with a search pending left in
// the private temporary folder; the copy of a run still alive stays. One record each.
void clear_capture_leftovers();

// The PNG (by extension, any case) with the latest last-write time in `folder`; on equal times
// the entry listed first wins. A folder that cannot be listed holds none; unreadable entries
// are skipped.
std::optional<std::filesystem::path> newest_png(const std::filesystem::path& folder);

}  // namespace quorvel::commands
