#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 19, address and undefined-behaviour sanitizers) into their
# own folder and runs each one for a bounded time. Exits non-zero when any target crashes.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]    build, then run each TARGET (default: every one)
#                                            for SECONDS (default 60)
#   scripts/fuzz.sh --build                  build only
#   scripts/fuzz.sh --run SECONDS TARGET...  run what the last build made, without building
#
# The test suite builds once (the test fuzz_build) and runs every target as a test of its own
# (fuzz_<target>) for its share of a fixed total time.
#
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS (targets run at once, default 4),
# FUZZ_BUILD_JOBS (compile jobs, default 4), FUZZ_RSS_MB (memory limit per target, default
# 2048). Crashing inputs are written to $FUZZ_BUILD_DIR/artifacts/; new inputs collect in
# $FUZZ_BUILD_DIR/corpus/<target>/.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$here/build-fuzz}"
jobs="${FUZZ_JOBS:-4}"
rss="${FUZZ_RSS_MB:-2048}"

do_build=1 do_run=1
case "${1:-}" in
  --build) do_run=0; shift ;;
  --run) do_build=0; shift ;;
esac
seconds="${1:-60}"
shift || true
case "$seconds" in
  ''|*[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number, got '$seconds'" >&2; exit 2 ;;
esac
# CI runs each target for a minute at most.
if [ -n "${CI:-}" ] && [ "$seconds" -gt 60 ]; then seconds=60; fi

if [ $do_build = 1 ]; then
  for tool in clang-19 clang++-19; do
    command -v "$tool" >/dev/null || { echo "fuzz.sh: $tool not found (bash scripts/install-deps.sh)" >&2; exit 2; }
  done
  source "$here/scripts/compiler_cache.sh"
  # Configured once: a second configure would stamp a new build time into the objects that
  # carry it and relink every target. The build reconfigures by itself when a CMake file changes.
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$here" -B "$build" -DQUORVEL_FUZZ=ON \
      -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQUORVEL_BUILD_HOST=OFF -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
  fi
  cmake --build "$build" --target fuzzers -j "${FUZZ_BUILD_JOBS:-4}"
fi
[ $do_run = 1 ] || exit 0

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$build"/fuzz/*_fuzz; do targets+=("$(basename "$bin" _fuzz)"); done
fi

# Readable stack traces when a symbolizer is installed.
for s in llvm-symbolizer-19 llvm-symbolizer; do
  if command -v "$s" >/dev/null; then export ASAN_SYMBOLIZER_PATH="$(readlink -f "$(command -v "$s")")"; break; fi
done
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

mkdir -p "$build/artifacts" "$build/logs"

run_target() {
  local t="$1" bin="$build/fuzz/${1}_fuzz"
  local opts=(-max_len=4096)
  case "$t" in
    # Targets that read through real sockets and pipes on the runtime's threads: the
    # runtime keeps per-thread allocation caches, which libFuzzer's per-input leak check
    # takes for leaks and slows every input down for.
    device_meta|stream_video|output_reader) opts+=(-detect_leaks=0) ;;
  esac
  case "$t" in
    stream_video) opts=(-max_len=60000 -detect_leaks=0) ;;
    zip) opts=(-max_len=16384) ;;
  esac
  [ -x "$bin" ] || { echo "fuzz.sh: no target $t" >&2; return 2; }
  mkdir -p "$build/corpus/$t"
  local seeds=()
  [ -d "$here/fuzz/corpus/$t" ] && seeds=("$here/fuzz/corpus/$t")
  "$bin" -max_total_time="$seconds" -rss_limit_mb="$rss" -timeout=25 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" "${opts[@]}" "$build/corpus/$t" "${seeds[@]}" \
    >"$build/logs/$t.log" 2>&1
}

declare -A running=()  # pid -> target
failed=()
finish_one() {
  local pid status=0 t
  wait -n -p pid || status=$?
  t="${running[$pid]}"
  unset "running[$pid]"
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $t ok, $(grep -o 'number_of_executed_units: *[0-9]*' "$build/logs/$t.log" | grep -o '[0-9]*$' || echo '?') inputs"
  else
    echo "fuzz: $t FAILED (exit $status, log $build/logs/$t.log)"
    tail -n 60 "$build/logs/$t.log" | sed "s/^/  [$t] /"
    failed+=("$t")
  fi
}

for t in "${targets[@]}"; do
  while [ ${#running[@]} -ge "$jobs" ]; do finish_one; done
  run_target "$t" &
  running[$!]="$t"
done
while [ ${#running[@]} -gt 0 ]; do finish_one; done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: ${#failed[@]} of ${#targets[@]} targets failed: ${failed[*]}; inputs in $build/artifacts/"
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran ${seconds}s without a crash"
