#!/usr/bin/env bash
# Builds the measuring tools (Release, in build/bench) and runs one of them with a
# private PulseAudio daemon, as the audio tests use. The tools print "name value unit"
# lines and assert nothing.
#   scripts/bench.sh <tool> [arguments...]
#   tools: wire, startup, video_latency, audio_latency, audio_continuity, call_cost, slow_link
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${1:-}
if [ -z "$tool" ] || [ ! -f "bench/CMakeLists.txt" ] || ! grep -qE "(add_executable|vostrel_bench)\(bench_$tool " bench/CMakeLists.txt; then
  echo "usage: scripts/bench.sh wire|startup|video_latency|audio_latency|audio_continuity|call_cost|slow_link [arguments...]" >&2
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
