// What a call costs each side: two instances in processes of their own, each a real
// window (offscreen) with the synthetic camera (480x360 at 15 fps unless told) and the
// test microphone and speaker, in a call on loopback that sends video and audio both ways.
// Each prints the CPU time it spent per minute of the call, by thread, and its peak
// resident memory. Prints figures; asserts nothing.
//
//   build/<dir>/bench/bench_call_cost [seconds] [--original] [--plaintext] [--camera WxH@FPS]
//       (--original: neither side announces the compressed forms, so the call goes as
//       60 ms float blocks and JPEG; by default two Vostrels send Opus and VP8.
//       --plaintext: neither side has a key, so the call is not encrypted; by default it
//       goes over TLS. --camera: both cameras give this size and rate; the measurement
//       begins once the pictures go at the camera's whole size and rate, or JPEG's
//       480x360 at 15 fps)
// Needs the test PulseAudio daemon: source scripts/audio_test_env.sh && start_test_pulseaudio

#include "bench/call_bench.h"
#include "devices/hardware_manager.h"
#include "media/media_format.h"
#include "media/camera_sender.h"
#include "tests/support/audio_test_support.h"
#include "tests/support/process_stats.h"
#include "tests/support/synthetic_camera.h"

#include <QApplication>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <string>
#include <cstdio>
#include <iostream>

using call_bench::print;

namespace {

// One side of the call. The callee listens on `port` and says "ready" once it does; the
// caller dials it. Both measure the same stretch of the call.
const char* const ORIGINAL_VARIABLE = "VOSTREL_CALL_COST_ORIGINAL";
const char* const PLAINTEXT_VARIABLE = "VOSTREL_CALL_COST_PLAINTEXT";
const char* const CAMERA_VARIABLE = "VOSTREL_CALL_COST_CAMERA";

int run_instance(bool caller, int port, double seconds, int argc, char** argv) {
    call_bench::prepare_process();
    QApplication app(argc, argv);
    call_bench::prepare_application();
    const char* side = caller ? "caller" : "callee";
    if (qEnvironmentVariable(ORIGINAL_VARIABLE) == QLatin1String("1")) MediaNegotiation::announce_enabled = false;
    auto name = [&](const char* what) { return std::string(side) + "_" + what; };

    audio_test::PrivateAudioDevices devices;  // before any use of PortAudio
    if (!devices.problem().isEmpty()) {
        std::fprintf(stderr, "%s: %s\n", side, devices.problem().toLocal8Bit().constData());
        return 1;
    }
    SyntheticCameraOptions camera_options;
    const QByteArray camera_text = qgetenv(CAMERA_VARIABLE);
    if (!camera_text.isEmpty() && !call_bench::parse_camera(camera_text.constData(), camera_options)) return 1;
    SyntheticCameraInstall camera(camera_options);
    // The microphone hears a tone, as a call would carry speech.
    audio_test::TonePlayer voice(devices.mic_sink(), caller ? 440.0 : 660.0, seconds + 30.0);

    testing_support::ConsoleLog log;
    std::unique_ptr<Vostrel> w = call_bench::open_window(log, !caller);
    if (!w) return 1;
    if (qEnvironmentVariable(PLAINTEXT_VARIABLE) == QLatin1String("1")) w->use_identity(nullptr);
    call_bench::use_devices(*w, QStringLiteral("Camera 0 [0]"), audio_test::TEST_MIC, audio_test::TEST_SPEAKER);

    if (caller) {
        w->ui().peer_ip_input->setText(QStringLiteral("127.0.0.1"));
        w->ui().peer_port_input->setText(QString::number(port));
        QTest::mouseClick(w->ui().connect_button, Qt::LeftButton);
    } else {
        print("ready", w->listening_port(), "port");
    }
    const bool in_call =
        testing_support::wait_until([&] { return w->in_call() && call_bench::media_running(*w); }, 60000);
    if (!in_call) {
        std::fprintf(stderr, "%s: no call\n", side);
        return 1;
    }

    call_bench::run_for(2000);  // past the start of the call
    // The figure is for video at full rate, the camera's size and frame rate (JPEG's
    // 480x360 at 15 fps in the original form): a sender that stepped down while the call
    // was starting (its rate still unmeasured) climbs back first.
    const bool original = !MediaNegotiation::announce_enabled;
    const int full_width = original ? std::min(480, camera_options.width) : camera_options.width;
    const int full_fps = std::min(int(camera_options.fps), original ? CameraSender::VIDEO_FPS : CameraSender::CAMERA_FPS);
    const auto warm = std::chrono::steady_clock::now();
    testing_support::wait_until(
        [&] {
            const Call::Figures figures = w->calls().current()->figures();
            return figures.video_width >= full_width && figures.streamer.video_fps >= full_fps;
        },
        60000);
    print(name("seconds_to_full_video_rate").c_str(),
          std::chrono::duration<double>(std::chrono::steady_clock::now() - warm).count() + 2.0, "s");
    const Call::Figures before = w->calls().current()->figures();
    const long long changes_before = before.streamer.video_step_changes;
    print(name("video_step_changes_before").c_str(), static_cast<double>(changes_before), "changes");
    const double cpu_before = call_bench::cpu_seconds();
    const std::map<std::string, double> threads_before = call_bench::thread_cpu_seconds();
    const long long frames_before = before.sent_frames;
    const long long blocks_before = before.playback.blocks_played;
    const auto started = std::chrono::steady_clock::now();
    call_bench::run_for(static_cast<int>(seconds * 1000));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double cpu = call_bench::cpu_seconds() - cpu_before;
    const std::map<std::string, double> threads_after = call_bench::thread_cpu_seconds();
    const bool still_in_call = w->in_call();
    const Call::Figures after = still_in_call ? w->calls().current()->figures() : Call::Figures{};
    const long long frames = after.streamer.running ? after.sent_frames - frames_before : 0;
    const long long blocks = after.playback.running ? after.playback.blocks_played - blocks_before : 0;

    print(name("encrypted").c_str(), still_in_call && w->calls().current()->encrypted() ? 1 : 0, "flag");
    print(name("cpu_per_minute_of_call").c_str(), cpu / wall * 60.0, "s");
    print(name("cpu_share_of_one_core").c_str(), cpu / wall * 100.0, "%");
    // Where it went, by thread (the GUI thread under the program's name; PortAudio's and
    // PulseAudio's threads under theirs). Threads below 0.05 % are left out.
    for (const auto& [thread, seconds] : threads_after) {
        const auto it = threads_before.find(thread);
        const double share = (seconds - (it == threads_before.end() ? 0.0 : it->second)) / wall * 100.0;
        if (share < 0.05) continue;
        std::string label = thread;
        for (char& c : label) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        print(name(("cpu_thread_" + label).c_str()).c_str(), share, "%");
    }
    print(name("peak_resident_memory").c_str(), static_cast<double>(testing_support::peak_resident_kib()) / 1024.0,
          "MiB");
    print(name("resident_memory_in_call").c_str(), static_cast<double>(testing_support::resident_kib()) / 1024.0,
          "MiB");
    print(name("video_fps_sent").c_str(), static_cast<double>(frames) / wall, "fps");
    print(name("video_width_sent").c_str(), after.video_width, "px");
    print(name("audio_blocks_played_per_second").c_str(), static_cast<double>(blocks) / wall, "blocks/s");
    print(name("call_lasted").c_str(), still_in_call ? 1 : 0, "flag");
    if (after.streamer.running && after.sender.running) {
        // On loopback the video should stay at the top step, and no audio be dropped.
        print(name("video_step_at_end").c_str(), after.streamer.video_step, "step");
        print(name("video_step_changes_while_measured").c_str(),
              static_cast<double>(after.streamer.video_step_changes - changes_before), "changes");
        print(name("audio_blocks_dropped").c_str(), static_cast<double>(after.sender.audio_dropped), "blocks");
        print(name("pictures_expired").c_str(), static_cast<double>(after.sender.video_expired), "pictures");
    }

    if (caller) {
        // The callee's stretch may have begun later (it reached the full rate later): it
        // must end before the call does, or the callee measures a call that is gone.
        call_bench::run_for(20000);
        call_bench::hang_up(*w);
    } else {
        testing_support::wait_until([&] { return !w->in_call(); }, 15000);
    }
    call_bench::run_for(300);
    w.reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && QByteArray(argv[1]) == "--instance") {
        return run_instance(QByteArray(argv[2]) == "caller", QByteArray(argv[3]).toInt(),
                            QByteArray(argv[4]).toDouble(), argc, argv);
    }
    double seconds = 60.0;
    bool original = false;
    bool plaintext = false;
    QByteArray camera;
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--original") {
            original = true;
        } else if (QByteArray(argv[i]) == "--plaintext") {
            plaintext = true;
        } else if (QByteArray(argv[i]) == "--camera" && i + 1 < argc) {
            SyntheticCameraOptions check;
            if (!call_bench::parse_camera(argv[++i], check)) return 2;
            camera = argv[i];
        } else {
            seconds = std::max(5.0, QByteArray(argv[i]).toDouble());
        }
    }
    // The instances learn the form from their environment.
    qputenv(ORIGINAL_VARIABLE, original ? "1" : "0");
    qputenv(PLAINTEXT_VARIABLE, plaintext ? "1" : "0");
    qputenv(CAMERA_VARIABLE, camera);
    call_bench::keep_stdout_for_figures();
    QCoreApplication app(argc, argv);
    const QString self = QCoreApplication::applicationFilePath();

    QProcess callee;
    QProcess caller;
    // The instances' console lines and errors pass through to standard error.
    callee.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    caller.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    callee.start(
        self, {QStringLiteral("--instance"), QStringLiteral("callee"), QStringLiteral("0"), QString::number(seconds)});
    int port = 0;
    QByteArray callee_out;
    while (port == 0 && callee.waitForReadyRead(60000)) {
        callee_out += callee.readAllStandardOutput();
        for (const QByteArray& l : callee_out.split('\n')) {
            if (l.startsWith("ready ")) port = static_cast<int>(l.split(' ').value(1).toDouble());
        }
    }
    if (port == 0) {
        std::cerr << "the callee did not start" << std::endl;
        return 1;
    }
    caller.start(self, {QStringLiteral("--instance"), QStringLiteral("caller"), QString::number(port),
                        QString::number(seconds)});
    const int limit_ms = static_cast<int>((seconds + 90.0) * 1000);
    caller.waitForFinished(limit_ms);
    callee.waitForFinished(limit_ms);
    callee_out += callee.readAllStandardOutput();
    int status = 0;
    for (QProcess* p : {&callee, &caller}) {
        if (p->exitStatus() != QProcess::NormalExit || p->exitCode() != 0) status = 1;
    }
    for (const QByteArray& out : {callee_out, caller.readAllStandardOutput()}) {
        for (const QByteArray& l : out.split('\n')) {
            const int space = l.indexOf(' ');
            const int unit = l.lastIndexOf(' ');
            if (l.startsWith("ready ") || space < 0 || unit == space) continue;
            print(l.left(space).constData(), l.mid(space + 1, unit - space - 1).toDouble(),
                  l.mid(unit + 1).constData());
        }
    }
    return status;
}
