#pragma once
// The program's private temporary folder as the commands use it: the platform's folder, with a
// record of the fresh folder that stands in when the usual one is taken.
#include <filesystem>

#include "util/result.hpp"

namespace quorvel::temp_folder {

// The folder only the current user can enter (platform::private_temp_folder); the first call
// that has to make a fresh one in place of the usual one records which, and why, at warn.
Result<std::filesystem::path> private_folder();

}  // namespace quorvel::temp_folder
