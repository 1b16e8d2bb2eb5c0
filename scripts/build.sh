#!/usr/bin/env bash
# Configures and builds into build/ (BUILD_DIR overrides). The CMake build makes the front end
# itself (npm ci when web/node_modules is missing, then Vite).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
source "$here/scripts/compiler_cache.sh"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@"
cmake --build "$build" -j "$(nproc)"
