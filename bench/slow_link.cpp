// A call between two real windows over a slow link: the link is a pair of veth links
// between this process's network namespace and a relay's (link_relay), each shaped with
// tc's token bucket filter (tbf) to the same rate, so that A's stream to B crosses one
// shaped link and B's stream to A the other. Both windows send video (synthetic camera);
// A's microphone hears a quiet continuous tone with a loud 1 kHz burst each second, and
// B's speaker is recorded. Each rate is run twice: with the compressed forms (Opus and
// VP8, "vp8_" in the names) and with the announcement turned off, so that both sides
// send the original form ("orig_"). For each run it prints: mouth-to-ear delay of the
// bursts (median, 95th percentile), audio continuity (share of the tone heard, and audio
// that reached B per slot of call), video frames per second, picture size, JPEG quality
// and bytes per picture received, the received pictures' PSNR against what the camera
// gave, chat delivery time, and memory. Asserts nothing.
//
//   build/<dir>/bench/bench_slow_link [seconds per rate] [kbit/s ...]
//       [--noise-suppression] [--compressed-only | --original-only]
//       (default 25 s at 4000 2000 1000 400 200 100 kbit/s; A's noise suppression and
//       automatic gain are off unless --noise-suppression, as the tone would be removed)
// Needs the test PulseAudio daemon (source scripts/audio_test_env.sh &&
// start_test_pulseaudio), unshare/nsenter (util-linux), ip and tc (iproute2). It runs
// itself again in a new user and network namespace: the host's network is never touched,
// and the only addresses it talks to are those of its own veth links.

#include "bench/call_bench.h"
#include "bench/timed_recorder.h"
#include "call/call.h"
#include "media/media_format.h"
#include "media/media_payload.h"
#include "media/vp8_codec.h"
#include "tests/support/audio_test_support.h"
#include "tests/support/process_stats.h"
#include "tests/support/synthetic_camera.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

using Clock = std::chrono::steady_clock;
using call_bench::print;

namespace {

const char* const SANDBOX_VARIABLE = "VOSTREL_SLOW_LINK_SANDBOX";
constexpr int RATE = 16000;
constexpr int BURST_EVERY_MS = 1000;
constexpr float BURST_LEVEL = 0.7f;
constexpr float TONE_LEVEL = 0.12f;
constexpr float ONSET_LEVEL = 0.3f;
constexpr int QUIET_BEFORE_ONSET_MS = 500;
// A 20 ms window of the recording with at least this RMS holds sound.
constexpr double HEARD_RMS = 0.04;
constexpr int RELAY_PORT = 9000;
const QString A_SIDE_IP = QStringLiteral("10.78.0.1");  // A's link to the relay
const QString RELAY_IP = QStringLiteral("10.78.0.2");
const QString B_SIDE_IP = QStringLiteral("10.79.0.1");  // the relay's link to B
const QString RELAY_B_IP = QStringLiteral("10.79.0.2");

double seconds_of(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

QString run_tool(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(10000)) return program + QStringLiteral(": ") + p.errorString();
    if (!p.waitForFinished(30000)) return program + QStringLiteral(" hangs");
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        return program + ' ' + args.join(' ') + QStringLiteral(": ") + QString::fromLocal8Bit(p.readAll()).trimmed();
    }
    return {};
}

// The picture size and the quality setting a JPEG image was written with, read from its
// frame header and its first quantization table against the standard luminance table
// that the libjpeg quality scale is applied to.
struct JpegFacts {
    int width = 0, height = 0;
    double quality = 0;
};
JpegFacts jpeg_facts(QByteArrayView jpeg) {
    static const int LUMINANCE[64] = {16, 11, 12,  14,  12,  10, 16, 14,  13,  14,  18,  17,  16, 19,  24,  40,
                                      26, 24, 22,  22,  24,  49, 35, 37,  29,  40,  58,  51,  61, 60,  57,  51,
                                      56, 55, 64,  72,  92,  78, 64, 68,  87,  69,  55,  56,  80, 109, 81,  87,
                                      95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};
    // The table in the file is in zigzag order; so is this list of the natural positions.
    static const int ZIGZAG[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                   12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                   35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                   58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    JpegFacts facts;
    const auto* d = reinterpret_cast<const unsigned char*>(jpeg.data());
    const qsizetype n = jpeg.size();
    qsizetype i = 2;
    bool have_table = false;
    while (i + 4 <= n && d[i] == 0xFF) {
        const int marker = d[i + 1];
        const int length = (d[i + 2] << 8) | d[i + 3];
        const qsizetype body = i + 4;
        if (marker == 0xDB && !have_table && body + 65 <= n && (d[body] >> 4) == 0) {
            // The libjpeg quality whose scaled table is nearest to this one.
            long best_error = -1;
            for (int q = 1; q <= 100; ++q) {
                const long scale = q < 50 ? 5000 / q : 200 - 2 * q;
                long error = 0;
                for (int k = 0; k < 64; ++k) {
                    const long t = std::clamp((LUMINANCE[ZIGZAG[k]] * scale + 50) / 100, 1L, 255L);
                    error += std::labs(t - d[body + 1 + k]);
                }
                if (best_error < 0 || error < best_error) {
                    best_error = error;
                    facts.quality = q;
                }
            }
            have_table = true;
        }
        if ((marker == 0xC0 || marker == 0xC1 || marker == 0xC2) && body + 5 <= n) {
            facts.height = (d[body + 1] << 8) | d[body + 2];
            facts.width = (d[body + 3] << 8) | d[body + 4];
            break;
        }
        i += 2 + length;
    }
    return facts;
}

// The relay in a network namespace of its own, joined to this one by two veth links.
class Relay {
public:
    ~Relay() {
        if (child_.state() != QProcess::NotRunning) {
            child_.kill();
            child_.waitForFinished(10000);
        }
    }
    QString start(int b_port) {
        child_.start(QStringLiteral("unshare"), {"--net", "--", QStringLiteral(LINK_RELAY_PATH), RELAY_IP,
                                                 QString::number(RELAY_PORT), B_SIDE_IP, QString::number(b_port)});
        if (!child_.waitForStarted(10000)) return QStringLiteral("relay: ") + child_.errorString();
        if (!expect_line("waiting")) return QStringLiteral("relay did not start");
        const QString pid = QString::number(child_.processId());
        const QStringList in_relay{"--target", pid, "--net", "--", "ip"};
        for (const auto& [program, args] : std::initializer_list<std::pair<QString, QStringList>>{
                 {"ip", {"link", "set", "lo", "up"}},
                 {"ip", {"link", "add", "sa", "type", "veth", "peer", "name", "ra", "netns", pid}},
                 {"ip", {"link", "add", "sb", "type", "veth", "peer", "name", "rb", "netns", pid}},
                 {"ip", {"addr", "add", A_SIDE_IP + "/24", "dev", "sa"}},
                 {"ip", {"addr", "add", B_SIDE_IP + "/24", "dev", "sb"}},
                 {"ip", {"link", "set", "sa", "up"}},
                 {"ip", {"link", "set", "sb", "up"}},
                 {"nsenter", in_relay + QStringList{"link", "set", "lo", "up"}},
                 {"nsenter", in_relay + QStringList{"addr", "add", RELAY_IP + "/24", "dev", "ra"}},
                 {"nsenter", in_relay + QStringList{"addr", "add", RELAY_B_IP + "/24", "dev", "rb"}},
                 {"nsenter", in_relay + QStringList{"link", "set", "ra", "up"}},
                 {"nsenter", in_relay + QStringList{"link", "set", "rb", "up"}},
             }) {
            if (QString problem = run_tool(program, args); !problem.isEmpty()) return problem;
        }
        child_.write("go\n");
        if (!expect_line("listening")) return QStringLiteral("relay does not listen");
        return {};
    }
    // A's stream leaves through "sa", B's through "sb": both shaped to the same rate.
    // The bucket holds 300 ms at that rate, a home router's worth of buffer.
    static QString shape(int kbit) {
        for (const char* dev : {"sa", "sb"}) {
            const int burst = std::max(4096, kbit * 1000 / 8 / 50);
            const QString problem = run_tool(QStringLiteral("tc"), {"qdisc", "replace", "dev", dev, "root", "tbf",
                                                                    "rate", QStringLiteral("%1kbit").arg(kbit), "burst",
                                                                    QString::number(burst), "latency", "300ms"});
            if (!problem.isEmpty()) return problem;
        }
        return {};
    }

private:
    bool expect_line(const QByteArray& line) {
        bool seen = false;
        testing_support::wait_until(
            [&] {
                while (child_.canReadLine()) seen = seen || child_.readLine().trimmed() == line;
                return seen || child_.state() == QProcess::NotRunning;
            },
            20000);
        return seen;
    }
    QProcess child_;
};

bool dial(Vostrel& from, Vostrel& to) {
    from.ui().peer_ip_input->setText(RELAY_IP);
    from.ui().peer_port_input->setText(QString::number(RELAY_PORT));
    QTest::mouseClick(from.ui().connect_button, Qt::LeftButton);
    return testing_support::wait_until(
        [&] {
            return from.in_call() && to.in_call() && call_bench::media_running(from) && call_bench::media_running(to);
        },
        30000);
}

// A received picture, kept to be decoded and compared after the run.
struct Picture {
    char tag = 0;  // 'V' JPEG, 'P' VP8 (in order, all of them: each builds on the last)
    QByteArray data;
    bool measured = false;  // arrived in the measured span
};

// PSNR of the received pictures against the synthetic camera's picture of the same
// number at the same size (made the way the sender makes a smaller picture).
std::vector<double> picture_psnr(const std::vector<Picture>& pictures) {
    std::vector<double> out;
    Vp8Decoder vp8;
    for (const Picture& p : pictures) {
        cv::Mat got;
        if (p.tag == VIDEO_CHUNK_TAG) {
            got = cv::imdecode(std::vector<uchar>(p.data.begin(), p.data.end()), cv::IMREAD_COLOR);
        } else if (const std::optional<Vp8Chunk> c = parse_vp8_chunk(p.data)) {
            const Vp8Decoder::Result r = vp8.decode(c->frame);
            if (r.status == Vp8Decoder::Status::Picture) got = r.bgr;
        }
        if (got.empty() || !p.measured) continue;
        const std::optional<int> number = read_frame_number(got);
        if (!number) continue;
        cv::Mat sent = synthetic_frame(*number, 480, 360);
        if (sent.cols != got.cols || sent.rows != got.rows) {
            cv::Mat scaled;
            cv::resize(sent, scaled, got.size(), 0, 0, cv::INTER_AREA);
            sent = scaled;
        }
        out.push_back(cv::PSNR(sent, got));
    }
    return out;
}

struct Received {
    std::mutex mutex;
    double audio_ms = 0;  // sound that arrived, either form
    std::vector<double> frame_times;
    std::vector<JpegFacts> frames;
    std::vector<Picture> pictures;
    std::map<QString, int> vp8_sizes;
    QString vp8_size;  // of the last keyframe
    long long frame_bytes = 0;
    std::map<QByteArray, double> chat_arrivals;  // text -> time (s)
    bool counting = false;
};

int measure(Vostrel& a, Vostrel& b, const audio_test::PrivateAudioDevices& devices, int kbit, double seconds,
            bool compressed) {
    MediaNegotiation::announce_enabled = compressed;
    if (const QString problem = Relay::shape(kbit); !problem.isEmpty()) {
        std::fprintf(stderr, "tc: %s\n", problem.toLocal8Bit().constData());
        return 1;
    }
    TimedRecorder mouth(devices.mic_sink() + QStringLiteral(".monitor"), RATE);
    TimedRecorder ear(devices.speaker_monitor(), RATE);
    if (!mouth.started() || !ear.started() ||
        !testing_support::wait_until([&] { return mouth.size() > 0 && ear.size() > 0; }, 30000)) {
        std::fprintf(stderr, "the recorders (parec) did not start\n");
        return 1;
    }
    const long rss_before = testing_support::resident_kib();
    if (!dial(a, b)) {
        std::fprintf(stderr, "the call at %d kbit/s did not start\n", kbit);
        return 1;
    }
    Received got;
    const bool observed = b.calls().current()->observe_received(
        [&](const QByteArray& payload) {
            const double now = seconds_of(Clock::now());
            std::lock_guard guard(got.mutex);
            walk_media_payload(payload, [&](char tag, QByteArrayView data) {
                // Every VP8 frame, from the first keyframe on, is needed to decode the
                // measured ones.
                std::optional<Vp8Chunk> vp8;
                if (tag == VP8_CHUNK_TAG) vp8 = parse_vp8_chunk(data);
                if (vp8) {
                    if (const auto size = vp8_keyframe_size(vp8->frame)) {
                        got.vp8_size = QStringLiteral("%1x%2").arg(size->first).arg(size->second);
                    }
                    got.pictures.push_back({tag, data.toByteArray(), got.counting});
                }
                if (!got.counting) return;
                if (tag == AUDIO_CHUNK_TAG) got.audio_ms += 60;
                if (tag == OPUS_CHUNK_TAG) got.audio_ms += 20;
                if (tag == VIDEO_CHUNK_TAG) {
                    got.frame_times.push_back(now);
                    got.frames.push_back(jpeg_facts(data));
                    got.frame_bytes += data.size();
                    // Of JPEG pictures every fifth is enough.
                    if (got.frames.size() % 5 == 1) got.pictures.push_back({tag, data.toByteArray(), true});
                }
                if (vp8) {
                    got.frame_times.push_back(now);
                    got.frame_bytes += vp8->frame.size();
                    ++got.vp8_sizes[got.vp8_size];
                }
            });
        },
        [&](const QByteArray& text) {
            const double now = seconds_of(Clock::now());
            std::lock_guard guard(got.mutex);
            got.chat_arrivals.emplace(text, now);
        });
    if (!observed) {
        std::fprintf(stderr, "B's call at %d kbit/s has no reader\n", kbit);
        return 1;
    }

    // The tone starts before the measured span and lasts beyond it (the span ends with
    // the first chat line after `seconds`, and what is on its way is still heard), so
    // that every moment of the span at B's speaker has tone behind it.
    QTemporaryDir dir;
    const QString track = dir.path() + QStringLiteral("/speech.wav");
    {
        QFile file(track);
        if (!file.open(QIODevice::WriteOnly)) return 1;
        file.write(call_bench::tone_with_bursts(seconds + 10.0, {TONE_LEVEL, BURST_EVERY_MS, BURST_LEVEL}));
    }
    QProcess player;
    player.start(QStringLiteral("paplay"), {QStringLiteral("-d"), devices.mic_sink(), track});
    if (!player.waitForStarted(10000)) {
        std::fprintf(stderr, "paplay did not start\n");
        return 1;
    }
    call_bench::run_for(2000);  // past the start of playback and of the tone
    const double started = seconds_of(Clock::now());
    {
        std::lock_guard guard(got.mutex);
        got.counting = true;
    }
    // A chat line every two seconds, typed and sent like a user does.
    std::map<QByteArray, double> chat_sent;
    int line = 0;
    while (seconds_of(Clock::now()) < started + seconds) {
        call_bench::run_for(2000);
        const QByteArray text = QByteArray("probe ") + QByteArray::number(++line);
        a.ui().chat_input->setText(QString::fromUtf8(text));
        const double at = seconds_of(Clock::now());
        QTest::mouseClick(a.ui().send_button, Qt::LeftButton);
        chat_sent.emplace(text, at);
    }
    const double ended = seconds_of(Clock::now());
    {
        std::lock_guard guard(got.mutex);
        got.counting = false;
    }
    call_bench::run_for(3000);  // what is on its way may still arrive and be heard
    const long rss_after = testing_support::resident_kib();
    const long long audio_dropped_at_b = b.in_call() ? b.calls().current()->figures().playback.blocks_dropped : 0;
    call_bench::hang_up(a);
    testing_support::wait_until([&] { return !a.calls().current() && !b.calls().current(); }, 30000);
    call_bench::run_for(1000);
    player.kill();
    player.waitForFinished(5000);

    // Bursts: from the mouth's recording to the ear's.
    const auto [mouth_samples, mouth_start] = mouth.take();
    const auto [ear_samples, ear_start] = ear.take();
    std::vector<double> bursts;
    for (size_t i : call_bench::onsets(mouth_samples, ONSET_LEVEL, QUIET_BEFORE_ONSET_MS)) {
        const double t = mouth_start + static_cast<double>(i) / RATE;
        if (t >= started && t < ended) bursts.push_back(t);
    }
    const std::vector<size_t> ear_onsets = call_bench::onsets(ear_samples, ONSET_LEVEL, QUIET_BEFORE_ONSET_MS);
    std::vector<double> mouth_to_ear;
    for (size_t k = 0; k < bursts.size(); ++k) {
        for (size_t i : ear_onsets) {
            const double t = ear_start + static_cast<double>(i) / RATE;
            // The bursts are alike and a second apart: one heard later than that cannot be
            // told from the next, so it counts as not heard.
            if (t > bursts[k] && t < bursts[k] + BURST_EVERY_MS / 1000.0) {
                mouth_to_ear.push_back((t - bursts[k]) * 1000.0);
                break;
            }
        }
    }
    // Continuity: the 20 ms windows of the ear's recording in the measured span that hold
    // sound.
    const size_t window = RATE / 50;
    long heard = 0;
    for (size_t i = 0; i + window <= ear_samples.size(); i += window) {
        const double t = ear_start + static_cast<double>(i) / RATE;
        if (t < started || t + 0.02 > ended) continue;
        double sum = 0;
        for (size_t j = i; j < i + window; ++j) sum += double(ear_samples[j]) * ear_samples[j];
        if (std::sqrt(sum / window) >= HEARD_RMS) ++heard;
    }
    const double spoken_windows = (ended - started) * 50.0;

    std::lock_guard guard(got.mutex);
    std::vector<double> chat_delay;
    for (const auto& [text, at] : chat_sent) {
        if (auto it = got.chat_arrivals.find(text); it != got.chat_arrivals.end()) {
            chat_delay.push_back((it->second - at) * 1000.0);
        }
    }
    std::vector<double> quality;
    std::map<QString, int> sizes;
    for (const JpegFacts& f : got.frames) {
        quality.push_back(f.quality);
        ++sizes[QStringLiteral("%1x%2").arg(f.width).arg(f.height)];
    }
    const double span = ended - started;

    for (const auto& [size, count] : got.vp8_sizes) sizes[size] += count;
    const std::vector<double> psnr = picture_psnr(got.pictures);

    const std::string p = "link_" + std::to_string(kbit) + "k_" + (compressed ? "vp8_" : "orig_");
    print((p + "measured_span").c_str(), span, "s");
    call_bench::print_percentiles((p + "audio_mouth_to_ear").c_str(), mouth_to_ear, {50, 95}, "ms");
    print((p + "audio_bursts_heard_within_1s").c_str(),
          bursts.empty() ? 0.0 : 100.0 * double(mouth_to_ear.size()) / double(bursts.size()), "%");
    print((p + "audio_continuity_heard").c_str(), std::min(100.0, 100.0 * double(heard) / spoken_windows), "%");
    print((p + "audio_arrived").c_str(), 100.0 * got.audio_ms / 1000.0 / span, "% of the call's time");
    print((p + "audio_blocks_dropped_at_b").c_str(), double(audio_dropped_at_b), "blocks");
    print((p + "video_fps_received").c_str(), double(got.frame_times.size()) / span, "fps");
    if (!quality.empty()) {
        print((p + "video_quality_received_median").c_str(), call_bench::percentile(quality, 50), "jpeg q");
    }
    print((p + "video_kbit_per_s").c_str(), double(got.frame_bytes) * 8.0 / 1000.0 / span, "kbit/s");
    call_bench::print_percentiles((p + "video_psnr").c_str(), psnr, {10, 50}, "dB");
    print((p + "video_bytes_per_frame").c_str(),
          got.frame_times.empty() ? 0.0 : double(got.frame_bytes) / double(got.frame_times.size()), "bytes");
    for (const auto& [size, count] : sizes) {
        print((p + "video_frames_" + size.toStdString()).c_str(), double(count), "frames");
    }
    call_bench::print_percentiles((p + "chat_delivery").c_str(), chat_delay, {50, 100}, "ms");
    print((p + "chat_lines_arrived").c_str(), double(chat_delay.size()), "lines");
    print((p + "chat_lines_sent").c_str(), double(chat_sent.size()), "lines");
    print((p + "memory_growth").c_str(), double(rss_after - rss_before) / 1024.0, "MiB");
    print((p + "memory_resident").c_str(), double(rss_after) / 1024.0, "MiB");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariable(SANDBOX_VARIABLE) != QLatin1String("1")) {
        // Again, in a user and network namespace of its own.
        ::setenv(SANDBOX_VARIABLE, "1", 1);
        std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("--user"),
                                   const_cast<char*>("--map-root-user"), const_cast<char*>("--net"),
                                   const_cast<char*>("--")};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("unshare", args.data());
        std::perror("unshare (util-linux) could not make a user and network namespace");
        return 1;
    }
    double seconds = 25;
    std::vector<int> rates;
    bool noise_suppression = false;
    std::vector<bool> forms = {true, false};
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--noise-suppression") {
            noise_suppression = true;
        } else if (QByteArray(argv[i]) == "--compressed-only") {
            forms = {true};
        } else if (QByteArray(argv[i]) == "--original-only") {
            forms = {false};
        } else if (i == 1) {
            seconds = std::max(5.0, QByteArray(argv[i]).toDouble());
        } else {
            rates.push_back(QByteArray(argv[i]).toInt());
        }
    }
    if (rates.empty()) rates = {4000, 2000, 1000, 400, 200, 100};

    call_bench::prepare_process();
    QApplication app(argc, argv);
    call_bench::prepare_application();
    audio_test::PrivateAudioDevices devices;  // before any use of PortAudio
    if (!devices.problem().isEmpty()) {
        std::fprintf(stderr, "%s\n", devices.problem().toLocal8Bit().constData());
        return 1;
    }
    SyntheticCameraInstall camera;
    testing_support::ConsoleLog log;
    auto a = call_bench::open_window(log, false);
    auto b = call_bench::open_window(log, true);
    if (!a || !b) return 1;
    // Both send video; A's microphone and B's speaker carry the measured sound.
    call_bench::use_devices(*a, QStringLiteral("Camera 0 [0]"), audio_test::TEST_MIC, NO_SPEAKER);
    call_bench::use_devices(*b, QStringLiteral("Camera 0 [0]"), NO_MICROPHONE, audio_test::TEST_SPEAKER);
    if (!noise_suppression) call_bench::keep_steady_tones(*a);

    Relay relay;
    if (const QString problem = relay.start(b->listening_port()); !problem.isEmpty()) {
        std::fprintf(stderr, "the shaped link could not be made: %s\n", problem.toLocal8Bit().constData());
        return 1;
    }
    for (const int kbit : rates) {
        for (const bool compressed : forms) {
            if (measure(*a, *b, devices, kbit, seconds, compressed) != 0) return 1;
        }
    }
    b.reset();
    a.reset();
    return 0;
}
