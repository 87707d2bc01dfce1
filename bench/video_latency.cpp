// Video glass-to-glass on a loopback call between two real windows: A's synthetic camera
// (480x360 at 15 fps unless told, frame numbers drawn into the picture) sends, B decodes
// and paints.
// For every frame B paints, the time from the camera read that produced it to the paint
// event, split at the end of B's decoding (on its decoder thread); and the frame rate B delivers to the screen. Prints
// figures; asserts nothing.
//
//   build/<dir>/bench/bench_video_latency [seconds] [--no-audio] [--camera WxH@FPS] [--original]
// With --original neither window announces the compressed forms: the call goes as JPEG
// pictures and 60 ms float blocks.
// With --camera (640x480@30, say) the measurement begins once A sends the camera's whole
// picture at the camera's rate (the steps go up over some seconds), or after 30 s.
// With the test PulseAudio daemon running (scripts/audio_test_env.sh) A's microphone is
// sent as well, as in a real call; without it the call carries video only.

#include "bench/call_bench.h"
#include "call/call.h"
#include "devices/hardware_manager.h"
#include "media/camera_sender.h"
#include "media/media_format.h"
#include "media/video_widget.h"
#include "tests/support/audio_test_support.h"
#include "tests/support/synthetic_camera.h"

#include <QApplication>
#include <QEvent>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

using Clock = std::chrono::steady_clock;
using call_bench::print;

namespace {

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Notes the moment each new picture of the watched view is painted.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(VideoWidget* view) : view_(view) { view->installEventFilter(this); }

    struct Painted {
        qint64 key;
        int number;  // -1 when the marker could not be read
        Clock::time_point at;
    };
    std::vector<Painted> painted;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == view_ && event->type() == QEvent::Paint && view_->has_frame()) {
            const Clock::time_point at = Clock::now();
            const qint64 key = view_->image()->cacheKey();
            if (key != last_key_) {
                last_key_ = key;
                // Read after the time is taken; the reading is not part of the figure.
                const std::optional<int> number = read_frame_number(*view_->image());
                painted.push_back({key, number.value_or(-1), at});
            }
        }
        return false;
    }

private:
    VideoWidget* view_;
    qint64 last_key_ = 0;
};

struct Figures {
    std::vector<double> values;
    void report(const char* name) const { call_bench::print_percentiles(name, values, {50, 90, 99, 100}, "ms"); }
};

}  // namespace

int main(int argc, char** argv) {
    double seconds = 30.0;
    bool audio = true;
    SyntheticCameraOptions camera_options;
    bool camera_given = false;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--original") {
            MediaNegotiation::announce_enabled = false;
        } else if (arg == "--no-audio") {
            audio = false;
        } else if (arg == "--camera" && i + 1 < argc) {
            if (!call_bench::parse_camera(argv[++i], camera_options)) return 2;
            camera_given = true;
        } else {
            seconds = std::max(3.0, arg.toDouble());
        }
    }
    call_bench::prepare_process();
    QApplication app(argc, argv);
    call_bench::prepare_application();

    // Before any use of PortAudio: the microphone's sink, when the daemon is there.
    std::unique_ptr<audio_test::PrivateAudioDevices> devices;
    if (audio) {
        devices = std::make_unique<audio_test::PrivateAudioDevices>();
        if (!devices->problem().isEmpty()) {
            std::fprintf(stderr, "no test audio (%s): measuring a call with video only\n",
                         devices->problem().toLocal8Bit().constData());
            devices.reset();
        }
    }

    std::mutex capture_mutex;
    std::unordered_map<int, Clock::time_point> captured;
    camera_options.on_capture = [&](int number) {
        const Clock::time_point at = Clock::now();
        std::lock_guard guard(capture_mutex);
        captured[number] = at;
    };
    SyntheticCameraInstall camera(camera_options);

    testing_support::ConsoleLog log;
    auto a = call_bench::open_window(log, false);
    auto b = call_bench::open_window(log, true);
    if (!a || !b) return 1;
    call_bench::use_devices(*a, QStringLiteral("Camera 0 [0]"), devices ? audio_test::TEST_MIC : NO_MICROPHONE,
                            NO_SPEAKER);
    call_bench::use_devices(*b, NO_CAMERA, NO_MICROPHONE, NO_SPEAKER);
    if (!call_bench::call(*a, *b)) {
        std::fprintf(stderr, "the call did not start\n");
        return 1;
    }

    // B's side: when B's decoder thread has finished each picture (taken on that thread,
    // before the picture is handed to the window).
    std::mutex decoded_mutex;
    std::unordered_map<int, Clock::time_point> decoded;  // by frame number
    std::atomic<bool> measuring{false};
    const bool observed = b->calls().current() && b->calls().current()->observe_decoded([&](const QImage& image) {
        const Clock::time_point now = Clock::now();
        if (!measuring) return;
        // Read after the time is taken; the reading is not part of the figure.
        const std::optional<int> number = read_frame_number(image);
        if (!number) return;
        std::lock_guard guard(decoded_mutex);
        decoded[*number] = now;
    });
    if (!observed) {
        std::fprintf(stderr, "the call has no video decoder\n");
        return 1;
    }
    PaintWatch paints(b->ui().video_display);

    // Past the start of the call (devices opening, the first frames), then the measurement.
    call_bench::run_for(2000);
    const auto sent_size = [&] {
        const Call::Figures f = a->calls().current()->figures();
        return std::make_pair(f.video_width, f.video_height);
    };
    if (camera_given) {
        // The whole picture at the camera's rate (or the most a call asks of a camera).
        const int fps = std::min(int(camera_options.fps), CameraSender::CAMERA_FPS);
        const Clock::time_point until = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < until &&
               (sent_size() != std::make_pair(camera_options.width, camera_options.height) ||
                a->calls().current()->figures().streamer.video_fps < fps)) {
            call_bench::run_for(250);
        }
    }
    const auto [sent_width, sent_height] = sent_size();
    const int sent_step_fps = a->calls().current()->figures().streamer.video_fps;
    const long long sent_before = a->calls().current()->figures().sent_frames;
    paints.painted.clear();
    measuring = true;
    const Clock::time_point start = Clock::now();
    call_bench::run_for(static_cast<int>(seconds * 1000));
    measuring = false;
    const double elapsed_s = ms_between(start, Clock::now()) / 1000.0;
    const long long sent = a->calls().current()->figures().sent_frames - sent_before;
    const std::vector<PaintWatch::Painted> painted = paints.painted;
    call_bench::hang_up(*a);
    call_bench::run_for(500);

    Figures to_decoded, to_paint, decode_to_paint;
    int unreadable = 0;
    int painted_measured = 0;
    std::lock_guard guard(capture_mutex);
    std::lock_guard decoded_guard(decoded_mutex);
    for (const PaintWatch::Painted& p : painted) {
        if (p.number < 0) {
            ++unreadable;
            continue;
        }
        const auto d = decoded.find(p.number);
        if (d == decoded.end()) continue;  // decoded before the measurement began
        ++painted_measured;
        const auto c = captured.find(p.number);
        if (c == captured.end()) {
            ++unreadable;
            continue;
        }
        to_decoded.values.push_back(ms_between(c->second, d->second));
        to_paint.values.push_back(ms_between(c->second, p.at));
        decode_to_paint.values.push_back(ms_between(d->second, p.at));
    }

    print("video_measured_seconds", elapsed_s, "s");
    print("video_camera_width", camera_options.width, "px");
    print("video_camera_fps", camera_options.fps, "fps");
    print("video_sent_width", sent_width, "px");
    print("video_sent_height", sent_height, "px");
    print("video_step_fps", sent_step_fps, "fps");
    print("video_frames_sent", static_cast<double>(sent), "frames");
    print("video_frames_decoded", static_cast<double>(decoded.size()), "frames");
    print("video_frames_painted", painted_measured, "frames");
    print("video_frames_unreadable", unreadable, "frames");
    print("video_sent_fps", static_cast<double>(sent) / elapsed_s, "fps");
    print("video_delivered_fps", painted_measured / elapsed_s, "fps");
    to_paint.report("video_capture_to_paint");
    to_decoded.report("video_capture_to_decoded");
    decode_to_paint.report("video_decoded_to_paint");
    print("video_call_with_audio", devices ? 1 : 0, "flag");
    b.reset();
    a.reset();
    return 0;
}
