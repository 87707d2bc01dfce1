// A long call between two real windows in one process, media both ways, to show what
// hours of use would do: memory that grows, audio that is lost, frames that never show.
// Offscreen Qt; the synthetic camera on both sides; real audio through null sinks of its
// own in the test PulseAudio daemon (a tone played into each side's microphone sink, each
// side's speaker a sink of its own). Prints "name value unit" lines on standard output
// (the program's console lines go to standard error); asserts nothing.
//
//   source scripts/audio_test_env.sh && start_test_pulseaudio
//   build/test/bench/bench_long_call [seconds]        (default 600)

#include "bench/call_bench.h"
#include "media/microphone_sender.h"
#include "media/video_widget.h"
#include "tests/support/audio_test_support.h"
#include "tests/support/process_stats.h"
#include "tests/support/synthetic_camera.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace audio_test;
using namespace testing_support;

namespace {

// Null sinks of this process's own for both sides, named to PortAudio through the
// .asoundrc in HOME: each side's microphone hears its own sink's monitor, each side's
// speaker plays into a sink of its own.
class CallAudio {
public:
    CallAudio() {
        if (problem_ = daemon_problem(); !problem_.isEmpty()) return;
        const QString prefix = QStringLiteral("vostrel_long_%1_").arg(QCoreApplication::applicationPid());
        QString asoundrc;
        for (const char* side : {"a", "b"}) {
            const QString mic = prefix + QStringLiteral("mic_") + side;
            const QString spk = prefix + QStringLiteral("spk_") + side;
            if (!load(mic) || !load(spk)) return;
            mic_sinks_.append(mic);
            const int index = int(mic_sinks_.size()) - 1;
            asoundrc += QStringLiteral(
                            "pcm.%1 { type pulse  device \"%2.monitor\"  hint { show on  description "
                            "\"Long call microphone %3\" } }\n")
                            .arg(mic_name(index), mic, QString::fromLatin1(side));
            asoundrc += QStringLiteral(
                            "pcm.%1 { type pulse  device \"%2\"  hint { show on  description \"Long "
                            "call speaker %3\" } }\n")
                            .arg(speaker_name(index), spk, QString::fromLatin1(side));
        }
        QFile file(QDir::homePath() + QStringLiteral("/.asoundrc"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            problem_ = QStringLiteral("cannot write ") + file.fileName();
            return;
        }
        file.write(asoundrc.toUtf8());
    }
    ~CallAudio() {
        for (int module : modules_) unload_module(module);
    }
    CallAudio(const CallAudio&) = delete;
    CallAudio& operator=(const CallAudio&) = delete;

    QString problem() const { return problem_; }
    static QString mic_name(int side) { return side == 0 ? "vostrel_long_mic_a" : "vostrel_long_mic_b"; }
    static QString speaker_name(int side) { return side == 0 ? "vostrel_long_spk_a" : "vostrel_long_spk_b"; }
    QString mic_sink(int side) const { return mic_sinks_.value(side); }

private:
    bool load(const QString& sink) {
        const int module = load_null_sink(sink);
        if (module < 0) {
            problem_ = QStringLiteral("could not load a null sink named ") + sink;
            return false;
        }
        modules_.push_back(module);
        return true;
    }

    QString problem_;
    QStringList mic_sinks_;
    std::vector<int> modules_;
};

// Counts the peer's frames that really reach the screen: paints of the video view that
// show a frame other than the one painted before.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(VideoWidget* view) : view_(view) { view->installEventFilter(this); }
    long long frames() const { return frames_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == view_ && event->type() == QEvent::Paint && view_->has_frame()) {
            const qint64 key = view_->image()->cacheKey();
            if (key != last_key_) {
                last_key_ = key;
                ++frames_;
            }
        }
        return false;
    }

private:
    VideoWidget* view_;
    qint64 last_key_ = 0;
    long long frames_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::max(10.0, QString::fromLocal8Bit(argv[1]).toDouble()) : 600.0;

    call_bench::prepare_process();
    QApplication app(argc, argv);
    call_bench::prepare_application();

    CallAudio audio;  // before any use of PortAudio
    if (!audio.problem().isEmpty()) {
        std::fprintf(stderr, "%s\n", audio.problem().toLocal8Bit().constData());
        return 1;
    }
    SyntheticCameraInstall camera;

    ConsoleLog log;
    const auto lines_starting = [&](const QString& prefix) {
        const QStringList lines = log.lines();
        return std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(prefix); });
    };

    // Two windows on ports of their own, past their start-up device detection.
    std::unique_ptr<Vostrel> windows[2];
    for (int side = 0; side < 2; ++side) {
        windows[side] = call_bench::open_window(log, true);
        if (!windows[side]) return 1;
        call_bench::use_devices(*windows[side], QStringLiteral("Camera 0 [0]"), CallAudio::mic_name(side),
                                CallAudio::speaker_name(side));
    }
    Vostrel& a = *windows[0];
    Vostrel& b = *windows[1];

    TonePlayer tone_a(audio.mic_sink(0), 440.0, seconds + 120.0);
    TonePlayer tone_b(audio.mic_sink(1), 660.0, seconds + 120.0);
    if (!tone_a.started() || !tone_b.started()) {
        std::fprintf(stderr, "paplay did not start\n");
        return 1;
    }

    const double rss_before_call = resident_mib();
    const int threads_before_call = thread_count();
    const int fds_before_call = open_fd_count();

    const bool up =
        call_bench::call(a, b) &&
        wait_until([&] { return lines_starting(QStringLiteral("✓✓✓ Audio playback stream ACTIVE")) >= 2; }, 60000);
    if (!up) {
        std::fprintf(stderr, "the call did not come up with media on both sides\n");
        return 1;
    }
    PaintCounter painted_at_a(a.ui().video_display);
    PaintCounter painted_at_b(b.ui().video_display);

    // One sample a second: resident memory, and the figures at fixed points of the call.
    QElapsedTimer clock;
    clock.start();
    const double cpu_at_start = call_bench::cpu_seconds();
    double rss_call_start = -1, rss_half = -1, rss_peak = resident_mib(), rss_end = -1;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        const double rss = resident_mib();
        const double at = double(clock.elapsed()) / 1000.0;
        rss_peak = std::max(rss_peak, rss);
        // Ten seconds in, the queues, caches and encoders have their working size.
        if (rss_call_start < 0 && at >= 10.0) rss_call_start = rss;
        if (rss_half < 0 && at >= seconds / 2) rss_half = rss;
        rss_end = rss;
    });
    sampler.start(1000);
    QEventLoop call;
    QTimer::singleShot(int(seconds * 1000), &call, &QEventLoop::quit);
    call.exec();
    sampler.stop();
    const double ran = double(clock.elapsed()) / 1000.0;
    const double cpu = call_bench::cpu_seconds() - cpu_at_start;
    const bool still_in_call = a.in_call() && b.in_call();

    // The counters, taken while both sides still run.
    struct Direction {
        const char* name;
        Vostrel& from;
        Vostrel& to;
        PaintCounter& painted;
    };
    const Direction directions[] = {{"a_to_b", a, b, painted_at_b}, {"b_to_a", b, a, painted_at_a}};
    struct Counts {
        double sent = 0, added = 0, dropped = 0, played = 0, frames_sent = 0, frames_painted = 0;
    } counts[2];
    for (int i = 0; i < 2; ++i) {
        const Direction& d = directions[i];
        if (!d.from.in_call() || !d.to.in_call()) continue;
        const Call::Figures from = d.from.calls().current()->figures();
        const Call::Figures::Playback to = d.to.calls().current()->figures().playback;
        if (!from.streamer.running || !to.running) continue;
        // 60 ms blocks, or their worth of 20 ms Opus frames.
        counts[i].sent = double(from.streamer.audio_blocks_sent) + double(from.streamer.opus_frames_sent) / 3.0;
        counts[i].added = double(to.blocks_added);
        counts[i].dropped = double(to.blocks_dropped);
        counts[i].played = double(to.blocks_played);
        counts[i].frames_sent = double(from.sent_frames);
        counts[i].frames_painted = double(d.painted.frames());
    }

    call_bench::hang_up(a);
    wait_until([&] { return !b.in_call(); }, 30000);
    call_bench::run_for(3000);  // let the readers' threads finish
    const double rss_after_hang_up = resident_mib();

    using call_bench::print;
    print("call_seconds", ran, "s");
    print("call_still_up_at_end", still_in_call ? 1 : 0, "bool");
    print("rss_before_call", rss_before_call, "MiB");
    print("rss_call_start", rss_call_start, "MiB");
    print("rss_half_time", rss_half, "MiB");
    print("rss_end", rss_end, "MiB");
    print("rss_peak", rss_peak, "MiB");
    print("rss_growth", rss_end - rss_call_start, "MiB");
    print("rss_growth_second_half", rss_end - rss_half, "MiB");
    print("rss_after_hang_up", rss_after_hang_up, "MiB");
    print("threads_before_call", threads_before_call, "threads");
    print("threads_after_hang_up", thread_count(), "threads");
    print("fds_before_call", fds_before_call, "fds");
    print("fds_after_hang_up", open_fd_count(), "fds");
    print("cpu_per_call_second", cpu / ran * 100.0, "%");
    for (int i = 0; i < 2; ++i) {
        const std::string n = directions[i].name;
        const Counts& c = counts[i];
        print((n + "_audio_blocks_sent").c_str(), c.sent, "blocks");
        print((n + "_audio_blocks_received").c_str(), c.added, "blocks");
        print((n + "_audio_blocks_played").c_str(), c.played, "blocks");
        print((n + "_audio_blocks_dropped_by_queue").c_str(), c.dropped, "blocks");
        print((n + "_audio_blocks_sent_not_played").c_str(), c.sent - c.played, "blocks");
        print((n + "_audio_blocks_expected").c_str(), std::floor(ran * 1000.0 / MicrophoneSender::CHUNK_MS), "blocks");
        print((n + "_video_frames_sent").c_str(), c.frames_sent, "frames");
        print((n + "_video_frames_painted").c_str(), c.frames_painted, "frames");
    }
    windows[1].reset();
    windows[0].reset();
    return 0;
}
