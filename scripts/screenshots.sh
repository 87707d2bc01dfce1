#!/usr/bin/env bash
# Takes pictures of the four tabs of the main window under Xvfb and writes them to
# docs/screenshots/ (1_connection.png … 4_diagnostics.png) for the README.
#   scripts/screenshots.sh [build dir]     default build dir: build/screenshots
# Runs with a temporary HOME, so your settings are neither used nor changed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/deps.sh test   # Xvfb and xauth are in the test set

build_dir=$(realpath -m "${1:-build/screenshots}")
if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSTREL_BUILD_TESTS=OFF
fi
cmake --build "$build_dir" --target vostrel_screenshots -j"$(nproc)"

if ! fc-list | grep -qi emoji; then
  echo "note: no colour emoji font installed (fonts-noto-color-emoji); tab titles and buttons will show boxes for their pictographs" >&2
fi

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
out=$root/docs/screenshots
mkdir -p "$out"

# The window's images are looked up in the working directory when not installed.
cp resources/splash.png "$home/"
cd "$home"
HOME=$home XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$home QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1280x900x24" "$build_dir/vostrel_screenshots" "$out"
