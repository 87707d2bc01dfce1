#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + AddressSanitizer + UBSan) and runs
# each for the given number of seconds (default 60), starting from the seed corpora in
# tests/fuzz/corpus. Findings are written to build/fuzz/findings/.
#   scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

scripts/deps.sh fuzz

out=build/fuzz
mkdir -p "$out/findings"
qt_flags=$(pkg-config --cflags Qt6Core Qt6Multimedia portaudio-2.0)
qt_libs="$(pkg-config --libs Qt6Core Qt6Multimedia portaudio-2.0) -lopencv_core -lopencv_videoio"
flags=(-std=c++20 -O1 -g -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I. -isystem /usr/include/opencv4 $qt_flags)

common=(net/wire_protocol.cpp net/peer_socket.cpp platform/socket_api.cpp platform/console.cpp
        media/media_payload.cpp devices/hardware_manager.cpp devices/device_detection.cpp devices/camera_source.cpp)

declare -A targets=(
  [packet_reader]=tests/fuzz/fuzz_packet_reader.cpp
  [media_walker]=tests/fuzz/fuzz_media_walker.cpp
  [camera_index]=tests/fuzz/fuzz_camera_index.cpp
)

status=0
for name in "${!targets[@]}"; do
  echo "== fuzz $name: building"
  clang++ "${flags[@]}" "${targets[$name]}" "${common[@]}" $qt_libs -o "$out/fuzz_$name"
  corpus="$out/corpus_$name"
  mkdir -p "$corpus"
  cp -n tests/fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
  echo "== fuzz $name: running ${seconds}s"
  if ! "$out/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$out/findings/${name}-" "$corpus" >/dev/null 2>"$out/fuzz_$name.log"; then
    echo "!! fuzz $name found a failure; see $out/fuzz_$name.log and $out/findings/"
    tail -40 "$out/fuzz_$name.log"
    status=1
  fi
  grep -E "^#[0-9]+.*(DONE|pulse)" "$out/fuzz_$name.log" | tail -1 || true
done
exit $status
