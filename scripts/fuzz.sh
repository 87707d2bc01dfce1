#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + AddressSanitizer + UBSan) and runs
# each for the given number of seconds (default 60), starting from the seed corpora in
# tests/fuzz/corpus, as many at once as there are cores. Exit status 0 only when no
# target found a failure. Findings are written to build/fuzz/findings/, each target's
# log to build/fuzz/fuzz_<name>.log. Inputs in tests/fuzz/crashes/<name>-* (ones that once
# failed) join that target's seeds.
#   scripts/fuzz.sh [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

scripts/deps.sh fuzz

out=build/fuzz
mkdir -p "$out/obj" "$out/findings"
pkgs=(Qt6Core Qt6Gui Qt6Multimedia portaudio-2.0 vpx opus openssl)
# shellcheck disable=SC2207
cflags=($(pkg-config --cflags "${pkgs[@]}"))
# shellcheck disable=SC2207
libs=($(pkg-config --libs "${pkgs[@]}") -lopencv_core -lopencv_imgproc -lopencv_imgcodecs -lopencv_videoio)
flags=(-std=c++20 -O1 -g -fPIC -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
       -I. -isystem /usr/include/opencv4 "${cflags[@]}")

# Each target: its own file, then the program's sources it needs.
declare -A targets=(
  [packet_reader]="net/wire_protocol.cpp net/peer_socket.cpp net/tls_session.cpp trust/identity.cpp
                   platform/socket_api.cpp platform/console.cpp"
  [encrypted_reader]="net/wire_protocol.cpp net/peer_socket.cpp net/tls_session.cpp net/first_packet.cpp
                      trust/identity.cpp platform/socket_api.cpp platform/console.cpp"
  [media_walker]="media/media_payload.cpp"
  [camera_index]="devices/hardware_manager.cpp devices/device_detection.cpp platform/camera_source.cpp media/device_entry.cpp
                  platform/console.cpp platform/audio_library_messages.cpp"
  [incoming_frame]="media/incoming_frame.cpp media/jpeg_guard.cpp"
  [chat_text]="net/chat_text.cpp"
  [port_text]="net/port_text.cpp net/peer_address.cpp diagnostics/port_checks.cpp platform/socket_api.cpp"
  [vp8_decoder]="media/vp8_codec.cpp"
  [compressed_media]="media/media_format.cpp media/media_payload.cpp media/opus_codec.cpp media/vp8_codec.cpp"
)
names=("$@")
if ((${#names[@]} == 0)); then
  mapfile -t names < <(printf '%s\n' "${!targets[@]}" | sort)
fi

# One object per source, rebuilt when the source or any of the program's headers is newer.
newest_header=$(find app net media devices diagnostics platform trust -name '*.h' -printf '%T@ %p\n' | sort -n |
                tail -1 | cut -d' ' -f2)
sources=()
for name in "${names[@]}"; do
  [[ -n "${targets[$name]:-}" ]] || { echo "unknown fuzz target: $name" >&2; exit 2; }
  sources+=("tests/fuzz/fuzz_$name.cpp")
  for s in ${targets[$name]}; do sources+=("$s"); done
done
mapfile -t sources < <(printf '%s\n' "${sources[@]}" | sort -u)
stale=()
for s in "${sources[@]}"; do
  o="$out/obj/${s//\//_}.o"
  if [[ ! -f "$o" || "$s" -nt "$o" || "$newest_header" -nt "$o" ]]; then stale+=("$s"); fi
done
echo "== fuzz: compiling ${#stale[@]} source(s)"
if ((${#stale[@]} > 0)); then
  export out
  printf '%s\n' "${stale[@]}" |
    xargs -P "$(nproc)" -I{} sh -c 'o="$out/obj/$(echo "{}" | tr / _).o"; clang++ "$@" -c "{}" -o "$o"' _ "${flags[@]}"
fi

for name in "${names[@]}"; do
  objs=("$out/obj/tests_fuzz_fuzz_$name.cpp.o")
  for s in ${targets[$name]}; do objs+=("$out/obj/${s//\//_}.o"); done
  clang++ -fsanitize=fuzzer,address,undefined "${objs[@]}" "${libs[@]}" -o "$out/fuzz_$name"
  rm -rf "$out/corpus_$name"
  mkdir -p "$out/corpus_$name"
  cp tests/fuzz/corpus/"$name"/* "$out/corpus_$name"/
  # Inputs that once failed start every run, so a return of the fault shows at once.
  for found in tests/fuzz/crashes/"$name"-*; do
    [[ -f "$found" ]] && cp "$found" "$out/corpus_$name"/
  done
done

run_one() {
  local name=$1
  # LSan's leak check at exit stays on; the malloc limit turns a runaway allocation into
  # a finding instead of a stall. A fixed seed (FUZZ_SEED, default 1) makes a run
  # repeatable as far as a time limit allows; FUZZ_SEED=0 lets libFuzzer pick one.
  if "$out/fuzz_$name" -seed="$seed" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
      -print_final_stats=1 -artifact_prefix="$out/findings/${name}-" "$out/corpus_$name" \
      >"$out/fuzz_$name.log" 2>&1; then
    echo "== fuzz $name: ${seconds}s, $(grep -m1 -oE 'stat::number_of_executed_units: *[0-9]+' \
      "$out/fuzz_$name.log" | grep -oE '[0-9]+$') inputs, no failure"
  else
    echo "!! fuzz $name found a failure; see $out/fuzz_$name.log and $out/findings/"
    grep -E -A30 '^==[0-9]+==ERROR|runtime error|deadly signal|ERROR: libFuzzer' "$out/fuzz_$name.log" | head -60
    return 1
  fi
}
export -f run_one
seed=${FUZZ_SEED:-1}
export out seconds seed

echo "== fuzz: running ${#names[@]} target(s) for ${seconds}s each, $(nproc) at a time"
status=0
printf '%s\n' "${names[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one {}' || status=1
exit $status
