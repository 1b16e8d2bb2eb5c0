#!/usr/bin/env bash
# Mirrors and controls a made-up phone, for a first look without a phone. Needs a display.
# Builds the program first when build/quorvel is missing; QUORVEL_DEMO_BINARY names another one.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
binary="${QUORVEL_DEMO_BINARY:-$build/quorvel}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: no display (run it in a desktop session, or under xvfb-run)" >&2
  exit 1
fi
if [ ! -x "$binary" ]; then
  bash "$here/scripts/build.sh" -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF
fi
exec python3 "$here/scripts/demo.py" "$binary" "$@"
