#!/usr/bin/env bash
# Installs what is missing, builds Vostrel with its tests, starts the private audio
# daemon the tests use, and runs the whole suite. Exit status 0 only when all passed.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh test

build_dir=build/test
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVOSTREL_WERROR=ON -DVOSTREL_BUILD_TESTS=ON -DVOSTREL_BUILD_BENCH=ON
cmake --build "$build_dir" -j"$(nproc)"

# shellcheck source=scripts/audio_test_env.sh
source scripts/audio_test_env.sh
start_test_pulseaudio

cd "$build_dir"
ctest --output-on-failure -j"$(test_jobs)" --timeout 600 "$@"
