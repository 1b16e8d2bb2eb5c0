# Sourced by the build scripts: sets `launcher` to the CMake options that compile through
# ccache when it is installed (empty otherwise). Paths relative to the checkout, and the build
# folder left out of the key, so that clones, worktrees and the plain-CMake test's copy share
# one cache; the debug information of an object then names the folder that compiled it first.
# Needs `here`, the checkout.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
