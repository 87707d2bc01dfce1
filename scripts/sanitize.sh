#!/usr/bin/env bash
# Builds the tests with a sanitizer in a build directory of its own and runs them with
# the private audio daemon the tests use. Exit status 0 only when every test passed and
# no sanitizer wrote a report.
#   scripts/sanitize.sh asan [ctest args...]   AddressSanitizer + UBSan, the whole suite
#   scripts/sanitize.sh tsan [ctest args...]   ThreadSanitizer, the worker threads' tests
#                                              (peer socket, listeners, packet sender,
#                                              camera and microphone senders, audio playback,
#                                              the media engine's camera feed, speaker and microphone,
#                                              connection gate, the worker threads' base)
# The window-level tests stay out of the ThreadSanitizer run: Qt here is not built for it,
# so every hand-over through Qt's own locks and event queue looks like a race.
# Reports land in build/<kind>/reports/; suppressions for other libraries' own findings
# are in tests/sanitizers/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

kind=${1:-}
shift || true
case "$kind" in
  asan)
    sanitizers=-fsanitize=address,undefined
    flags="-O1 -g -fno-omit-frame-pointer $sanitizers -fno-sanitize-recover=undefined"
    targets=(all)
    # Packaging a sanitized binary proves nothing (and it depends on libasan). The
    # vanished-peer cases spend six minutes waiting for TCP's timers, exercising nothing
    # in memory that the other call tests do not: the plain suite runs them.
    select=(-E '^(deb_package|install_layout|VanishedPeer\..*)$')
    ;;
  tsan)
    sanitizers=-fsanitize=thread
    flags="-O1 -g -fno-omit-frame-pointer $sanitizers"
    targets=(test_peer_socket test_listeners test_send_queue test_media_senders test_audio_playback
      test_media_engine test_connection_gate test_worker_thread test_tls_session test_encrypted_socket)
    # The gate's one test of a queued hand-over to the GUI thread goes through Qt's event
    # queue, which this Qt is not built to show to ThreadSanitizer.
    select=(-R '^(PeerSocket|EncryptedSocket|TlsSession|PacketSender|ServerListener|SocketListener|(CameraSender|MicrophoneSender|MediaSenders)[A-Za-z]*|AudioPlayback[A-Za-z]*|MediaEngine(Camera|Speaker|Microphone)|CameraFeed|ConnectionGate|WorkerThread|AnyMoment/WorkerThreadStop)\.'
      -E '^ConnectionGate\.HandsCallersToTheGuiThreadQueued$')
    ;;
  *)
    echo "usage: scripts/sanitize.sh asan|tsan [ctest args...]" >&2
    exit 2
    ;;
esac

scripts/deps.sh test

build_dir=build/$kind
reports=$root/$build_dir/reports
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOSTREL_BUILD_TESTS=ON \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" \
    -DVOSTREL_TEST_TIMEOUT=900
cmake --build "$build_dir" -j"$(nproc)" --target "${targets[@]}"

rm -rf "$reports"
mkdir -p "$reports"
supp=$root/tests/sanitizers
# The crash guard installs its own handler for fatal signals (and its tests crash on
# purpose), so ASan lets it have SIGSEGV.
# Each report goes to a file of its own (log_path adds the process id), so that a
# finding in a test that still passed is not lost in ctest's output.
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:allow_user_segv_handler=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
export TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1:suppressions=$supp/tsan.supp:print_suppressions=0"

# shellcheck source=scripts/audio_test_env.sh
source scripts/audio_test_env.sh
start_test_pulseaudio

run=()
# ThreadSanitizer needs the classic address-space layout on kernels with high mmap
# randomisation.
if [ "$kind" = tsan ] && command -v setarch >/dev/null; then run=(setarch "$(uname -m)" -R); fi

status=0
(cd "$build_dir" && "${run[@]}" ctest --output-on-failure -j"$(test_jobs)" "${select[@]}" "$@") || status=$?

shopt -s nullglob
found=("$reports"/*)
if [ ${#found[@]} -gt 0 ]; then
  echo "== $kind: ${#found[@]} sanitizer report(s) in $reports:"
  for f in "${found[@]}"; do
    echo "--- $f"
    # The whole report (its stacks are what a fix needs), cut at a sane length.
    head -n 80 "$f"
  done
  status=1
else
  echo "== $kind: no sanitizer reports"
fi
exit $status
