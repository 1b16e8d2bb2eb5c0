#pragma once
// The program's command line. The desktop program takes no arguments: `quorvel start --app ...`
// is the search service's command, which shares the program's name, and a start of the service
// that reaches the program instead (a wrapper script on PATH that runs it) must fail at once
// rather than open a second window.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel {

// How the program ends instead of running: the exit code and what it writes first.
struct CommandLineEnd {
    int exit_code = 0;
    std::string err;  // for standard error
};

// Reads the arguments after the program's name; `program` is the name it was started by
// (argv[0]). None when the program is to run: no arguments. Any argument ends it with 2 and a
// line naming the first one.
std::optional<CommandLineEnd> read_command_line(std::string_view program, std::span<const char* const> args);

}  // namespace quorvel
