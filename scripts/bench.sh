#!/usr/bin/env bash
# Builds the measuring tools (Release, in build/bench) and runs one of them with a
# private PulseAudio daemon, as the audio tests use. The tools print "name value unit"
# lines and assert nothing.
#   scripts/bench.sh <tool> [arguments...]
#   scripts/bench.sh --list          the tools, one a line
# The tools are those bench/CMakeLists.txt defines (vostrel_bench(bench_<tool> …)).
set -euo pipefail
cd "$(dirname "$0")/.."

known_tools() {
  sed -n -E 's/^[[:space:]]*(vostrel_bench|add_executable)\([[:space:]]*bench_([A-Za-z0-9_]+)[[:space:]].*/\2/p' \
    bench/CMakeLists.txt
}

tool=${1:-}
if [ "$tool" = "--list" ]; then
  known_tools
  exit 0
fi
if [ -z "$tool" ] || ! known_tools | grep -qx -- "$tool"; then
  echo "usage: scripts/bench.sh $(known_tools | paste -sd '|') [arguments...]" >&2
  exit 2
fi
shift

scripts/deps.sh test >&2
build_dir=build/bench
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSTREL_BUILD_TESTS=OFF -DVOSTREL_BUILD_BENCH=ON >&2
cmake --build "$build_dir" -j"$(nproc)" --target "bench_$tool" >&2

# shellcheck source=scripts/audio_test_env.sh
source scripts/audio_test_env.sh
start_test_pulseaudio >&2
# The instances' own console lines go to stderr with the libraries' chatter.
"$build_dir/bench/bench_$tool" "$@"
