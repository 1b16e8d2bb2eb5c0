#!/usr/bin/env bash
# Mirrors and controls a made-up phone, for a first look without a phone. Needs a display.
# Builds build/quorvel-demo first when it is missing: the program with a stand-in for the scrcpy
# server jar, which the fake adb accepts. QUORVEL_DEMO_BINARY names another build of it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
binary="${QUORVEL_DEMO_BINARY:-$build/quorvel-demo}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: no display (run it in a desktop session, or under xvfb-run)" >&2
  exit 1
fi
if [ ! -x "$binary" ]; then
  bash "$here/scripts/build.sh" -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF
fi
exec python3 "$here/scripts/demo.py" "$binary" "$@"
