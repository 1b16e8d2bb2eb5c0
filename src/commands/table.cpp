#include "commands/table.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "runtime/task.hpp"

namespace quorvel::commands {

// A module that is not part of this build contributes no command; its own definition of the
// list replaces these empty defaults at link time.
#define QUORVEL_EMPTY_COMMANDS(fn) \
    __attribute__((weak)) std::vector<CommandSpec> fn() { return {}; }
QUORVEL_EMPTY_COMMANDS(window_commands)
QUORVEL_EMPTY_COMMANDS(env_commands)
QUORVEL_EMPTY_COMMANDS(update_commands)
QUORVEL_EMPTY_COMMANDS(scrcpy_commands)
QUORVEL_EMPTY_COMMANDS(server_commands)
QUORVEL_EMPTY_COMMANDS(screenshot_commands)
QUORVEL_EMPTY_COMMANDS(install_commands)
#undef QUORVEL_EMPTY_COMMANDS

}  // namespace quorvel::commands
