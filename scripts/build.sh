#!/usr/bin/env bash
# Configures and builds into build/ (BUILD_DIR overrides). The CMake build makes the front end
# itself (npm ci when web/node_modules is missing, then Vite).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  # Paths relative to the checkout, so that clones and worktrees share one cache.
  export CCACHE_BASEDIR="$here"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@"
cmake --build "$build" -j "$(nproc)"
