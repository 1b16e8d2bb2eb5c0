#!/usr/bin/env bash
# Builds everything and runs every test suite (unit, integration, front end, end to end, fuzz).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
# The fuzz targets (clang, sanitizers, a folder of their own) compile alongside the main build
# at a lower priority, so that the suite's fuzz_build finds them made instead of holding up the
# run. A failure here is left to fuzz_build, which builds again and shows why.
mkdir -p "$build"
FUZZ_BUILD_DIR="$build/fuzz-build" FUZZ_BUILD_JOBS="$(nproc)" \
  nice -n 10 bash "$here/scripts/fuzz.sh" --build >"$build/fuzz-build.log" 2>&1 &
fuzz_build=$!
bash "$here/scripts/build.sh"
wait "$fuzz_build" || echo "test.sh: the fuzz targets did not build ahead (see $build/fuzz-build.log); fuzz_build tries again"
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
