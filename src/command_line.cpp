#include "command_line.hpp"

#include <fmt/format.h>

namespace quorvel {

namespace {

// The last part of argv[0], so that a start through a path or a link is named as it was meant.
std::string_view shown_name(std::string_view program) {
    if (const auto slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
    return program.empty() ? std::string_view("quorvel") : program;
}

}  // namespace

std::optional<CommandLineEnd> read_command_line(std::string_view program, std::span<const char* const> args) {
    if (args.empty()) return std::nullopt;
    const std::string_view name = shown_name(program);
    return CommandLineEnd{2, fmt::format("{}: unexpected argument '{}'\nusage: {} (the desktop program takes no arguments)\n",
                                             name, std::string_view(args[0]), name)};
}

}  // namespace quorvel
