#!/usr/bin/env bash
# Installs what is missing, builds Vostrel (Release) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh run

build_dir=build/release
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSTREL_BUILD_TESTS=OFF
cmake --build "$build_dir" -j"$(nproc)"

# The program finds splash.png in its working directory when it is not installed.
cd "$build_dir"
exec ./vostrel "$@"
