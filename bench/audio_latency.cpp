// Mouth-to-ear delay of a call's sound between two real windows on loopback, through
// the test PulseAudio daemon: short 1 kHz bursts played into the sink whose monitor is
// A's microphone ("mouth"), found again at the monitor of B's speaker sink ("ear").
// Both points are recorded by the same kind of recorder, so that the recorders' own
// delay cancels out; the burst is also spotted in the MEDIA packets arriving at B, which
// splits the delay into A's side and B's side. A quiet 440 Hz tone runs under the bursts,
// so that B's speaker also shows whether the sound goes on without gaps (continuity).
// Both windows send video unless --no-video. Prints figures; asserts nothing.
//
//   build/<dir>/bench/bench_audio_latency [seconds] [--no-video]
//       [--input-latency S] [--output-latency S]
//       [--original]          neither window announces the compressed forms: the call
//                             goes as 60 ms float blocks and JPEG
//       [--busy]              two processes of its own keep both cores busy meanwhile
//       [--relay MS JITTER]   the call goes through a relay on loopback that holds each
//                             piece of the stream MS ± JITTER milliseconds
//       [--noise-suppression] keeps A's noise suppression and automatic gain on; they
//                             are off by default because a steady tone is exactly what
//                             noise suppression exists to remove
// Needs the test PulseAudio daemon: source scripts/audio_test_env.sh && start_test_pulseaudio

#include "bench/call_bench.h"
#include "bench/delay_relay.h"
#include "bench/timed_recorder.h"
#include "devices/hardware_manager.h"
#include "media/audio_playback.h"
#include "media/media_format.h"
#include "media/media_payload.h"
#include "media/microphone_sender.h"
#include "media/opus_codec.h"
#include "tests/support/audio_test_support.h"
#include "tests/support/synthetic_camera.h"

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

using Clock = std::chrono::steady_clock;
using call_bench::print;

namespace {

constexpr int RATE = 16000;
constexpr int BURST_EVERY_MS = 1500;
constexpr float BURST_LEVEL = 0.7f;
constexpr float ONSET_LEVEL = 0.2f;
// Quiet needed before a loud sample counts as a new burst's onset.
constexpr int QUIET_BEFORE_ONSET_MS = 500;
// The tone under the bursts: its peaks stay below ONSET_LEVEL, its 10 ms RMS (0.106)
// above the 0.05 that tells sound from a gap.
constexpr double TONE_LEVEL = 0.15;

double seconds_of(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

struct Burst {
    double mouth = 0;           // s, steady clock
    double arrived = -1;        // the chunk holding it reached B's reader
    double block_fill_ms = -1;  // from the burst's first sample to the end of its block
    double ear = -1;
};

void report(const char* name, const std::vector<double>& v) {
    call_bench::print_percentiles(name, v, {50, 90, 95, 100}, "ms");
}

// Processes that spin until this one ends: "both cores kept busy by another process".
// Forked before any thread exists.
std::vector<pid_t> keep_cores_busy(int count) {
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            volatile unsigned long spin = 0;
            for (;;) spin = spin + 1;
        }
        if (pid > 0) children.push_back(pid);
    }
    return children;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 30.0;
    bool video = true;
    bool busy = false;
    bool noise_suppression = false;
    double relay_ms = -1.0;
    double relay_jitter_ms = 0.0;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--no-video") {
            video = false;
        } else if (arg == "--noise-suppression") {
            noise_suppression = true;
        } else if (arg == "--busy") {
            busy = true;
        } else if (arg == "--original") {
            MediaNegotiation::announce_enabled = false;
        } else if (arg == "--relay" && i + 2 < argc) {
            relay_ms = QByteArray(argv[++i]).toDouble();
            relay_jitter_ms = QByteArray(argv[++i]).toDouble();
        } else if (arg == "--input-latency" && i + 1 < argc) {
            MicrophoneCapture::suggested_input_latency_s = QByteArray(argv[++i]).toDouble();
        } else if (arg == "--output-latency" && i + 1 < argc) {
            AudioPlayback::suggested_output_latency_s = QByteArray(argv[++i]).toDouble();
        } else {
            seconds = std::max(5.0, arg.toDouble());
        }
    }
    const std::vector<pid_t> spinners = busy ? keep_cores_busy(2) : std::vector<pid_t>{};
    call_bench::prepare_process();
    QApplication app(argc, argv);
    call_bench::prepare_application();

    audio_test::PrivateAudioDevices devices;  // before any use of PortAudio
    if (!devices.problem().isEmpty()) {
        std::fprintf(stderr, "%s\n", devices.problem().toLocal8Bit().constData());
        return 1;
    }
    std::unique_ptr<SyntheticCameraInstall> camera;
    if (video) camera = std::make_unique<SyntheticCameraInstall>();

    testing_support::ConsoleLog log;
    auto a = call_bench::open_window(log, false);
    auto b = call_bench::open_window(log, true);
    if (!a || !b) return 1;
    call_bench::use_devices(*a, video ? QStringLiteral("Camera 0 [0]") : NO_CAMERA, audio_test::TEST_MIC, NO_SPEAKER);
    call_bench::use_devices(*b, video ? QStringLiteral("Camera 0 [0]") : NO_CAMERA, NO_MICROPHONE,
                            audio_test::TEST_SPEAKER);
    if (!noise_suppression) call_bench::keep_steady_tones(*a);
    std::unique_ptr<DelayRelay> relay;
    if (relay_ms >= 0) {
        relay = std::make_unique<DelayRelay>(static_cast<uint16_t>(b->listening_port()), relay_ms, relay_jitter_ms);
        if (!relay->port()) return 1;
    }

    TimedRecorder mouth(devices.mic_sink() + QStringLiteral(".monitor"), RATE);
    TimedRecorder ear(devices.speaker_monitor(), RATE);
    if (!mouth.started() || !ear.started() ||
        !testing_support::wait_until([&] { return mouth.size() > 0 && ear.size() > 0; }, 30000)) {
        std::fprintf(stderr, "the recorders (parec) did not start\n");
        return 1;
    }

    if (!call_bench::call(*a, *b, relay ? relay->port() : 0) ||
        !testing_support::wait_until([&] { return log.contains("✓✓✓ Audio playback stream ACTIVE ✓✓✓"); }, 30000)) {
        std::fprintf(stderr, "the call did not start\n");
        return 1;
    }

    // Each burst as it reaches B's reader: the arrival time and where in its block it began.
    std::mutex arrival_mutex;
    std::vector<std::pair<double, double>> arrivals;  // (time s, block fill ms)
    long quiet_at_b = 0;
    OpusVoiceDecoder opus;  // the reader's thread only: Opus frames are read as B hears them
    const bool observed = b->calls().current()->observe_received([&](const QByteArray& payload) {
        const double now = seconds_of(Clock::now());
        walk_media_payload(payload, [&](char tag, QByteArrayView data) {
            std::vector<float> block;
            if (tag == AUDIO_CHUNK_TAG) {
                block = audio_test::float_samples(data);
            } else if (tag == OPUS_CHUNK_TAG) {
                if (const std::optional<OpusChunk> frame = parse_opus_chunk(data)) block = opus.decode(frame->packet);
            } else {
                return;
            }
            for (size_t i = 0; i < block.size(); ++i) {
                if (std::fabs(block[i]) < ONSET_LEVEL) {
                    ++quiet_at_b;
                    continue;
                }
                if (quiet_at_b >= QUIET_BEFORE_ONSET_MS * RATE / 1000) {
                    std::lock_guard guard(arrival_mutex);
                    arrivals.emplace_back(now, static_cast<double>(block.size() - i) * 1000.0 / RATE);
                }
                quiet_at_b = 0;
            }
        });
    });
    if (!observed) {
        std::fprintf(stderr, "B's call has no reader\n");
        return 1;
    }

    // How much sound waits in B's playout buffer, sampled while the call runs, and the
    // incoming delay the window would show.
    double depth_sum = 0;
    double shown_delay_sum = 0;
    long depth_samples = 0;
    bool measuring_depth = false;
    QTimer depth_timer;
    QObject::connect(&depth_timer, &QTimer::timeout, [&] {
        if (!b->calls().current() || !measuring_depth) return;
        const Call::Figures figures = b->calls().current()->figures();
        if (!figures.playback.running) return;
        depth_sum += figures.playback.playout_delay_ms;
        shown_delay_sum += figures.audio_delay_ms.value_or(0.0);
        ++depth_samples;
    });
    depth_timer.start(10);

    call_bench::run_for(1500);  // past the start of playback
    const auto blocks_sent = [&] {
        // 60 ms blocks, or their worth of 20 ms Opus frames.
        const Call::Figures::Streamer streamer = a->calls().current()->figures().streamer;
        return streamer.audio_blocks_sent + streamer.opus_frames_sent / 3;
    };
    const long long sent_before = blocks_sent();
    const long long played_before = b->calls().current()->figures().playback.blocks_played;
    QTemporaryDir dir;
    const QString track = dir.path() + QStringLiteral("/bursts.wav");
    {
        QFile file(track);
        if (!file.open(QIODevice::WriteOnly)) return 1;
        file.write(call_bench::tone_with_bursts(seconds + 1.0, {TONE_LEVEL, BURST_EVERY_MS, BURST_LEVEL}));
    }
    QProcess player;
    player.start(QStringLiteral("paplay"), {QStringLiteral("-d"), devices.mic_sink(), track});
    if (!player.waitForStarted(10000)) {
        std::fprintf(stderr, "paplay did not start\n");
        return 1;
    }
    measuring_depth = true;
    call_bench::run_for(static_cast<int>((seconds + 2.0) * 1000));
    depth_timer.stop();
    const long long sent = blocks_sent() - sent_before;
    const Call::Figures::Playback at_b = b->calls().current()->figures().playback;
    const long long played = at_b.blocks_played - played_before;
    const double input_latency = a->calls().current()->figures().streamer.input_latency_s;
    const double output_latency = at_b.output_latency_s;
    const PlayoutBuffer::Figures playout = at_b.buffer;
    call_bench::hang_up(*a);
    call_bench::run_for(300);
    for (const pid_t pid : spinners) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    const auto [mouth_samples, mouth_start] = mouth.take();
    const auto [ear_samples, ear_start] = ear.take();
    std::vector<Burst> bursts;
    for (size_t i : call_bench::onsets(mouth_samples, ONSET_LEVEL, QUIET_BEFORE_ONSET_MS))
        bursts.push_back({mouth_start + static_cast<double>(i) / RATE});
    const std::vector<size_t> ear_onsets = call_bench::onsets(ear_samples, ONSET_LEVEL, QUIET_BEFORE_ONSET_MS);
    {
        std::lock_guard guard(arrival_mutex);
        for (Burst& burst : bursts) {
            for (size_t i : ear_onsets) {
                const double t = ear_start + static_cast<double>(i) / RATE;
                if (t > burst.mouth && t < burst.mouth + 1.2) {
                    burst.ear = t;
                    break;
                }
            }
            for (const auto& [t, fill] : arrivals) {
                if (t > burst.mouth - 0.02 && t < burst.mouth + 1.2) {
                    burst.arrived = t;
                    burst.block_fill_ms = fill;
                    break;
                }
            }
        }
    }

    std::vector<double> mouth_to_ear, mouth_to_arrival, arrival_to_ear, block_fill, input_side;
    for (const Burst& burst : bursts) {
        if (burst.ear > 0) mouth_to_ear.push_back((burst.ear - burst.mouth) * 1000.0);
        if (burst.arrived > 0) {
            mouth_to_arrival.push_back((burst.arrived - burst.mouth) * 1000.0);
            block_fill.push_back(burst.block_fill_ms);
            input_side.push_back((burst.arrived - burst.mouth) * 1000.0 - burst.block_fill_ms);
        }
        if (burst.arrived > 0 && burst.ear > 0) arrival_to_ear.push_back((burst.ear - burst.arrived) * 1000.0);
    }

    print("audio_suggested_input_latency", MicrophoneCapture::suggested_input_latency_s * 1000.0, "ms");
    print("audio_suggested_output_latency", AudioPlayback::suggested_output_latency_s * 1000.0, "ms");
    print("audio_call_with_video_both_ways", video ? 1 : 0, "flag");
    print("audio_noise_suppression_and_gain", noise_suppression ? 1 : 0, "flag");
    print("audio_cores_kept_busy", static_cast<double>(spinners.size()), "cores");
    if (relay) {
        print("audio_relay_hold", relay_ms, "ms");
        print("audio_relay_jitter", relay_jitter_ms, "ms");
        print("audio_relay_longest_hold", relay->longest_hold_ms(), "ms");
    }
    print("audio_bursts_played_into_mic", static_cast<double>(bursts.size()), "bursts");
    print("audio_bursts_heard", static_cast<double>(mouth_to_ear.size()), "bursts");
    report("audio_mouth_to_ear", mouth_to_ear);
    report("audio_mouth_to_arrival", mouth_to_arrival);
    report("audio_arrival_to_ear", arrival_to_ear);
    // The split of the median delay. A's side: the burst waits for its 60 ms block to
    // fill, then for the input device to deliver the block's last piece (network time on
    // loopback is well under a millisecond). B's side: the playout buffer and the output
    // device.
    const double b_side = call_bench::percentile(arrival_to_ear, 50);
    print("audio_split_block_fill_median", call_bench::percentile(block_fill, 50), "ms");
    print("audio_split_input_device_median", call_bench::percentile(input_side, 50), "ms");
    print("audio_split_playback_queue_median", b_side - output_latency * 1000.0, "ms");
    print("audio_split_output_device_reported", output_latency * 1000.0, "ms");
    print("audio_input_device_reported", input_latency * 1000.0, "ms");
    print("audio_playout_buffer_mean", depth_samples ? depth_sum / static_cast<double>(depth_samples) : 0.0, "ms");
    print("audio_playout_target_at_end", playout.target_ms, "ms");
    print("audio_incoming_delay_shown_mean", depth_samples ? shown_delay_sum / static_cast<double>(depth_samples) : 0.0,
          "ms");
    print("audio_playout_underruns", static_cast<double>(playout.underruns), "underruns");
    print("audio_playout_shortened", static_cast<double>(playout.shortened_samples) / 16.0, "ms");
    print("audio_blocks_sent", static_cast<double>(sent), "blocks");
    print("audio_blocks_played", static_cast<double>(played), "blocks");
    // Continuity at B's speaker: the tone (and bursts) from the first sound heard to the
    // last, in 10 ms windows; a quiet window inside is a gap.
    const std::vector<float> heard = audio_test::loud_part(ear_samples, RATE);
    const auto silent_runs = audio_test::gaps(ear_samples, RATE);
    double silent_ms = 0;
    for (const audio_test::Gap& g : silent_runs) silent_ms += g.length_ms;
    const double heard_ms = 1000.0 * static_cast<double>(heard.size()) / RATE;
    print("audio_heard", heard_ms, "ms");
    print("audio_continuity", heard_ms > 0 ? 100.0 * (1.0 - silent_ms / heard_ms) : 0.0, "%");
    print("audio_silent_runs", static_cast<double>(silent_runs.size()), "runs");
    print("audio_silent_runs_over_60ms",
          static_cast<double>(std::count_if(silent_runs.begin(), silent_runs.end(),
                                            [](const audio_test::Gap& g) { return g.length_ms > 60.0; })),
          "runs");
    print("audio_longest_silent_run", audio_test::longest_gap_ms(ear_samples, RATE), "ms");
    for (const audio_test::Gap& g : silent_runs)
        std::fprintf(stderr, "silent run of %.0f ms at %.0f ms\n", g.length_ms, g.at_ms);
    b.reset();
    a.reset();
    return 0;
}
