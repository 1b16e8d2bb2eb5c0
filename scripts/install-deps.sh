#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Quorvel needs,
# then the front end's npm packages. Safe to run again.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

packages=(
  # build
  build-essential cmake pkg-config git ccache
  # core libraries
  libboost1.81-dev libboost-filesystem1.81-dev
  libcurl4-openssl-dev libzstd-dev libbz2-dev zlib1g-dev
  nlohmann-json3-dev libfmt-dev libssl-dev
  # desktop host
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev gstreamer1.0-libav gstreamer1.0-plugins-good
  fonts-wqy-microhei fonts-noto-color-emoji xdg-utils
  # tests and tools the tests drive
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth xdotool xclip webkit2gtk-driver x11-utils imagemagick openbox
  ffmpeg adb python3 curl libarchive-tools zip unzip bzip2 zstd strace
  # fuzzing
  clang-19 libclang-rt-19-dev
)

if [ -z "${QUORVEL_SKIP_APT:-}" ]; then
  missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ! command -v node >/dev/null 2>&1; then missing+=(nodejs npm); fi
  if [ ${#missing[@]} -gt 0 ]; then
    $SUDO apt-get update
    $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
  fi
fi

if [ -f "$here/web/package-lock.json" ]; then
  (cd "$here/web" && npm ci --no-audit --no-fund)
fi
