// A program whose file is upgraded in place while it runs: it renames `replacement` over the
// file it was started from, as a package upgrade does, then reports what the search for a
// program finds from there.
//
//     program_search_probe REPLACEMENT NAME [CHILD_PATH]
//
// Prints the target of /proc/self/exe after the rename, then the program found ("none" when
// nothing is). The search uses this process's PATH as its own.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.hpp"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: program_search_probe REPLACEMENT NAME [CHILD_PATH]\n");
        return 2;
    }
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || std::rename(argv[1], self.c_str()) != 0) {
        std::fprintf(stderr, "cannot replace %s: %s\n", self.c_str(), std::strerror(errno));
        return 1;
    }
    const std::optional<std::string> child_path = argc == 4 ? std::optional<std::string>(argv[3]) : std::nullopt;
    const auto found = quorvel::platform::find_program(argv[2], child_path);
    std::printf("%s\n%s\n", std::filesystem::read_symlink("/proc/self/exe").c_str(),
                found ? found->c_str() : "none");
    return 0;
}
