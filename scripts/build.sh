#!/usr/bin/env bash
# Configures and builds into build/ (BUILD_DIR overrides). The CMake build makes the front end
# itself (npm ci when web/node_modules is missing, then Vite).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  # Paths relative to the checkout, and the build folder left out of the key, so that clones,
  # worktrees and the plain-CMake test's copy share one cache. The debug information of an
  # object then names the folder that compiled it first.
  export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@"
cmake --build "$build" -j "$(nproc)"
