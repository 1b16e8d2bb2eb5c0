// A build without the desktop host (the test suites): the framework's entry points exist but
// refuse to start. The host's own definitions replace these when it is linked in.
#include <cstdio>
#include <cstdlib>

#include "host/framework.hpp"

namespace quorvel::host {

__attribute__((weak)) Result<Context> generate_context(Identity, WindowConfig) {
    return fail("this build has no desktop host");
}

__attribute__((weak)) void run_app(Builder, Context) {
    std::fprintf(stderr, "error while running the application: this build has no desktop host\n");
    std::_Exit(101);
}

}  // namespace quorvel::host
