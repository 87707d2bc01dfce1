# Sourced by scripts/test.sh: starts a private PulseAudio daemon with the test sinks
#   mic_a  what instance A's microphone hears (its monitor is the test microphone)
#   spk_b  instance B's test speaker (record spk_b.monitor to hear what B played)
# and stops it, and removes its directory, when the sourcing shell exits.

start_test_pulseaudio() {
    if ! command -v pulseaudio >/dev/null; then
        echo "pulseaudio is not installed: run scripts/deps.sh test" >&2
        return 1
    fi
    export XDG_RUNTIME_DIR
    XDG_RUNTIME_DIR=$(mktemp -d /tmp/vostrel-pulse-XXXXXX)
    chmod 700 "$XDG_RUNTIME_DIR"
    export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
    # Test processes run with their own HOME, so the daemon accepts clients without a cookie.
    pulseaudio -D -n --exit-idle-time=-1 --log-target=file:"$XDG_RUNTIME_DIR/pulse.log" \
        --load="module-native-protocol-unix auth-anonymous=1" \
        --load="module-null-sink sink_name=mic_a sink_properties=device.description=mic_a" \
        --load="module-null-sink sink_name=spk_b sink_properties=device.description=spk_b" \
        --load=module-always-sink 2>/dev/null || true
    for _ in $(seq 1 50); do
        if pactl info >/dev/null 2>&1; then
            echo "Test PulseAudio daemon running at $PULSE_SERVER"
            trap stop_test_pulseaudio EXIT
            return 0
        fi
        sleep 0.1
    done
    echo "Could not start the test PulseAudio daemon; see $XDG_RUNTIME_DIR/pulse.log" >&2
    return 1
}

# How many test processes ctest runs side by side: one a core, at most 8. An audio test
# opens several connections to the sound server as it starts, and the server turns new
# clients away while its short listen queue is full: with ten or more tests starting at
# once, a test now and then found its devices missing.
test_jobs() {
    local cores
    cores=$(nproc)
    echo $((cores < 8 ? cores : 8))
}

stop_test_pulseaudio() {
    pulseaudio --kill >/dev/null 2>&1 || true
    # The daemon's directory goes with it (a daemon that never started keeps its log).
    case "${XDG_RUNTIME_DIR:-}" in
        /tmp/vostrel-pulse-*) rm -rf "$XDG_RUNTIME_DIR" ;;
    esac
}
