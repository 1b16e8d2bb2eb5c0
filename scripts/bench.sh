#!/usr/bin/env bash
# Builds and runs every benchmark; each prints its own figures and ratios.
#   bench.sh          full run (the memory run alone takes 10 minutes)
#   bench.sh --quick  short passes of everything, about five minutes in all
# The window benchmarks run the program under their own Xvfb; nothing needs a display.
# BENCH_BASELINE=/path/to/quorvel-demo adds another build (an earlier commit's, say) to the
# socket-to-canvas runs, side by side, as the reference of their ratios.
# BENCH_INSTALL_BASELINE=/path/to/bench_install (an earlier commit's) adds the whole install of
# an archive of thousands of small files, this build's time over that build's.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# A build of its own, optimised and without the tests, so the test build keeps its settings.
build="${BENCH_BUILD_DIR:-$here/build-bench}"
quick=0
if [ "${1:-}" = "--quick" ]; then quick=1; fi

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BUILD_BENCH=ON -DQUORVEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-4}"

section() { printf '\n=== %s ===\n' "$1"; }

# Native benchmarks (Google Benchmark): every bench/*_bench.cpp.
min_time=1
if [ $quick = 1 ]; then min_time=0.1; fi
while IFS= read -r exe; do
  section "$(basename "$exe")"
  "$exe" --benchmark_min_time="$min_time"
done < <(find "$build/bench" -maxdepth 1 -type f -name '*_bench' -perm -u+x | sort)

if [ $quick = 1 ]; then
  install=(64); startup=(--runs 5); paint=(--seconds 10); loaded=(--seconds 20); memory=(2 0.5)
else
  install=(); startup=(--runs 20); paint=(--seconds 30 --rounds 3); loaded=(--seconds 60); memory=(10 1)
fi
variants=()
if [ -n "${BENCH_BASELINE:-}" ]; then variants+=("baseline=$BENCH_BASELINE"); fi
variants+=("program=$build/quorvel-demo")

# Downloads and extraction against curl and bsdtar (a loopback byte server of its own).
section "download and extraction"
"$build/bench/install/bench_install" "${install[@]}"
if [ -n "${BENCH_INSTALL_BASELINE:-}" ]; then
  section "whole install, against another build"
  "$build/bench/install/bench_install" --install-against "$BENCH_INSTALL_BASELINE"
fi

# Whole paths through the real program under Xvfb.
section "start-up to first paint, against a bare WebKitGTK window"
python3 "$here/bench/startup_paint.py" "${startup[@]}" "$build/bench/startup/startup_bare_host" "$build/quorvel"
section "socket to canvas"
python3 "$here/bench/mirror_paint.py" "${paint[@]}" "${variants[@]}"
section "socket to canvas, loaded machine"
python3 "$here/bench/mirror_paint.py" --load "${loaded[@]}" "${variants[@]}"
section "memory while mirroring"
python3 "$here/bench/mirror_memory.py" "$build/quorvel-demo" "${memory[@]}"
