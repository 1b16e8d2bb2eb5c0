#!/usr/bin/env bash
# Builds the unit and integration tests with the address and undefined-behaviour sanitizers
# into their own folder and runs them: a use after free or a data race on a shared pointer
# that the normal build survives by luck stops the test that hits it, with both stacks.
#
#   scripts/sanitize.sh [CTEST ARGS...]     e.g. scripts/sanitize.sh -R Mirror
#
# Environment: SANITIZE_BUILD_DIR (default build-asan).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${SANITIZE_BUILD_DIR:-$here/build-asan}"
source "$here/scripts/compiler_cache.sh"
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS=$flags -O1" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
  -DQUORVEL_BUILD_HOST=OFF -DQUORVEL_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" --target unit_tests integration_tests command_runner -j "$(nproc)"
cd "$build"
# Leaks are left out: the runtime's worker pool lives until exit on purpose.
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" ctest -L 'unit|integration' -j "$(nproc)" --output-on-failure "$@"
