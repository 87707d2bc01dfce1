// Audio continuity of a call's sending and playing halves over loopback:
// the test microphone (a 440 Hz tone played into its sink) → MicrophoneCapture → MicrophoneSender (beside a
// CameraSender with the synthetic camera, as in a call with video) → PacketSender → PeerSocket →
// a reader that hands each audio chunk to AudioPlayback → the test speaker, recorded at
// its sink's monitor. Prints figures; asserts nothing.
//
// Needs the test PulseAudio daemon (it makes null sinks of its own there):
//   source scripts/audio_test_env.sh && start_test_pulseaudio
//   build/bench/bench_audio_continuity [seconds] [--no-video]

#include "bench/call_bench.h"
#include "devices/hardware_manager.h"
#include "media/audio_playback.h"
#include "media/camera_sender.h"
#include "media/media_payload.h"
#include "media/microphone_sender.h"
#include "media/voice_resampler.h"
#include "net/peer_socket.h"
#include "net/send_queue.h"
#include "tests/support/audio_test_support.h"
#include "tests/support/synthetic_camera.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace audio_test;
using Clock = std::chrono::steady_clock;

namespace {

std::pair<std::unique_ptr<Socket>, std::unique_ptr<Socket>> loopback_pair() {
    Socket listener;
    listener.set_option(SOL_SOCKET, SO_REUSEADDR, 1);
    listener.bind("127.0.0.1", 0);
    listener.listen(1);
    listener.set_timeout(5.0);
    auto client = std::make_unique<Socket>();
    client->set_timeout(5.0);
    client->connect("127.0.0.1", listener.local_address().port);
    auto accepted = listener.accept();
    return {std::move(client), std::move(accepted)};
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 20.0;
    bool video = true;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == "--no-video") {
            video = false;
        } else {
            seconds = std::max(2.0, arg.toDouble());
        }
    }

    // PortAudio names the test devices from an .asoundrc in HOME.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/vostrel-bench-XXXXXX"));
    call_bench::keep_stdout_for_figures();
    qputenv("HOME", home.path().toUtf8());
    QFile::copy(QStringLiteral(VOSTREL_TEST_ASOUNDRC), home.path() + QStringLiteral("/.asoundrc"));
    QCoreApplication app(argc, argv);

    // Sinks of its own, so that the figures are not disturbed by tests running meanwhile.
    PrivateAudioDevices devices;
    if (const QString problem = devices.problem(); !problem.isEmpty()) {
        std::fprintf(stderr, "%s\n", problem.toLocal8Bit().constData());
        return 1;
    }

    HardwareManager hw(true);
    hw.detect_microphones();
    hw.detect_speakers();
    hw.select_mic(TEST_MIC);
    hw.select_speaker(TEST_SPEAKER);
    std::unique_ptr<SyntheticCameraInstall> camera;
    if (video) {
        camera = std::make_unique<SyntheticCameraInstall>();
        hw.cameras = {NO_CAMERA, QStringLiteral("Synthetic Camera [0]")};
        hw.select_camera(QStringLiteral("Synthetic Camera [0]"));
    }

    auto [a, b] = loopback_pair();
    auto sender = std::make_shared<PeerSocket>(std::move(a));
    auto receiver = std::make_shared<PeerSocket>(std::move(b));

    TonePlayer tone(devices.mic_sink(), 440.0, seconds + 30.0);
    MonitorRecorder recorder(devices.speaker_monitor());
    if (!tone.started() || !recorder.wait_for_first_samples()) {
        std::fprintf(stderr, "paplay or parecord did not start\n");
        return 1;
    }

    AudioPlayback playback(hw.selected_speaker);
    const std::shared_ptr<PlayoutStream> voice = playback.add_stream();
    playback.start();
    QThread::msleep(200);

    std::atomic<long long> blocks_received{0};
    std::atomic<double> max_arrival_gap_ms{0.0};
    // The reader's; read after the join.
    std::optional<Clock::time_point> first_arrival, last_arrival;
    std::vector<double> long_gaps_at_ms;  // when an audio block came more than 200 ms after the one before
    std::thread reader([&] {
        std::optional<Clock::time_point>& last = last_arrival;
        OriginalBlockDecoder blocks;
        try {
            for (;;) {
                const auto [type, payload] = receiver->receive_data();
                if (type != DataPacketType::MEDIA) continue;
                walk_media_payload(payload, [&](char tag, QByteArrayView data) {
                    if (tag != AUDIO_CHUNK_TAG) return;
                    const auto now = Clock::now();
                    if (last) {
                        const double gap = ms_between(*last, now);
                        max_arrival_gap_ms = std::max(max_arrival_gap_ms.load(), gap);
                        if (gap > 200.0) long_gaps_at_ms.push_back(ms_between(*first_arrival, now));
                    }
                    last = now;
                    if (!first_arrival) first_arrival = now;
                    ++blocks_received;
                    voice->add_samples(blocks.decode(data));
                });
            }
        } catch (const std::exception&) {
            // Connection closed: the run is over.
        }
    });

    auto packet_sender = std::make_shared<PacketSender>(sender);
    packet_sender->start();
    auto microphone_sender = std::make_shared<MicrophoneSender>(packet_sender);
    MicrophoneSender& microphone = *microphone_sender;
    MicrophoneCapture capture(hw.selected_mic);
    capture.add_subscriber(microphone_sender);
    CameraSender camera_sender(packet_sender, hw.selected_camera);
    camera_sender.voice_rate = microphone.voice_rate;
    const auto started = Clock::now();
    capture.start();
    camera_sender.start();
    std::vector<float> heard;
    while (ms_between(started, Clock::now()) < seconds * 1000.0) {
        app.processEvents();
        heard = recorder.samples();
        QThread::msleep(20);
    }
    capture.stop_and_wait();
    camera_sender.stop_and_wait();
    const double ran_ms = ms_between(started, Clock::now());
    // Let what is queued beyond the reserve play out and reach the monitor.
    const auto drain_until = Clock::now() + std::chrono::milliseconds(1500);
    while (Clock::now() < drain_until) {
        app.processEvents();
        QThread::msleep(20);
    }
    heard = recorder.samples();
    packet_sender->stop_and_wait();
    sender->close();
    receiver->close();
    reader.join();
    playback.stop_and_wait();

    const std::vector<float> tone_part = loud_part(heard, MonitorRecorder::RATE);
    const long long played = voice->blocks_played;
    const PlayoutBuffer::Figures playout = voice->playout_figures();
    const auto line = [](const char* name, double value, const char* unit) { call_bench::print(name, value, unit); };
    const long long sent = microphone.audio_blocks_sent.load();
    const auto silent_runs = gaps(heard, MonitorRecorder::RATE);
    line("audio_seconds", ran_ms / 1000.0, "s");
    line("audio_video_on", video ? 1 : 0, "flag");
    line("audio_microphone_reads", double(capture.reads.load()), "reads");
    line("audio_packets_sent", double(microphone.packets_sent.load()), "packets");
    line("audio_blocks_captured_expected", ran_ms / MicrophoneSender::CHUNK_MS, "blocks");
    // From the first audio block received to the last: what the microphone captured in
    // that time, one block per 60 ms.
    if (first_arrival && last_arrival) {
        line("audio_blocks_expected_between_first_and_last",
             ms_between(*first_arrival, *last_arrival) / MicrophoneSender::CHUNK_MS + 1, "blocks");
    }
    line("audio_blocks_sent", double(sent), "blocks");
    line("audio_blocks_received", double(blocks_received.load()), "blocks");
    line("audio_blocks_played", double(played), "blocks");
    line("audio_blocks_trimmed", double(voice->blocks_trimmed.load()), "blocks");
    line("audio_playout_underruns", double(playout.underruns), "underruns");
    line("audio_playout_concealed", double(playout.concealed_samples) / 16.0, "ms");
    line("audio_playout_target_at_end", playout.target_ms, "ms");
    line("audio_blocks_played_share", sent > 0 ? 100.0 * double(played) / double(sent) : 0.0, "%");
    line("audio_max_arrival_gap", max_arrival_gap_ms.load(), "ms");
    line("audio_arrival_gaps_over_200ms", double(long_gaps_at_ms.size()), "gaps");
    line("audio_tone_heard", 1000.0 * double(tone_part.size()) / MonitorRecorder::RATE, "ms");
    line("audio_tone_frequency", zero_crossing_frequency(tone_part, MonitorRecorder::RATE), "Hz");
    line("audio_tone_discontinuities", sine_discontinuities(tone_part, MonitorRecorder::RATE, 440.0), "jumps");
    line("audio_silent_runs", double(silent_runs.size()), "runs");
    line("audio_silent_runs_over_60ms",
         double(std::count_if(silent_runs.begin(), silent_runs.end(), [](const Gap& g) { return g.length_ms > 60.0; })),
         "runs");
    line("audio_longest_silent_run", longest_gap_ms(heard, MonitorRecorder::RATE), "ms");
    // Where the gaps were, for a closer look.
    for (double at : long_gaps_at_ms) std::fprintf(stderr, "arrival gap over 200 ms at %.0f ms\n", at);
    for (const Gap& g : silent_runs) std::fprintf(stderr, "silent run of %.0f ms at %.0f ms\n", g.length_ms, g.at_ms);
    return 0;
}
