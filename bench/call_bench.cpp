/*
 * Groundwork for benchmarks that place a call between real windows: it isolates the process in a
 * temporary home, drives the windows through their own fields and buttons, and turns measurements
 * into printed lines. The environment has to be prepared before QApplication is constructed, since
 * Qt reads it there. One output stream is shared: it is redirected once at the start, and print
 * writes to it from then on. The audio helpers form a pair, one generating bursts at known times
 * and the other finding them in recorded 16 kHz samples.
 */
#include "bench/call_bench.h"

#include "app/constants.h"
#include "app/metatypes.h"
#include "media/opencv_threads.h"
#include "platform/heap_policy.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace call_bench {

namespace {

FILE* figures = stdout;

}  // namespace

void keep_stdout_for_figures() {
    static bool done = false;
    if (done) return;
    // Set before the attempt, so a failed dup or fdopen is not retried and the figures stay on
    // plain stdout.
    done = true;
    // Text still buffered has to leave through the old descriptor, or it would come out on stderr
    // after the switch.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    if (saved < 0) return;
    FILE* out = ::fdopen(saved, "w");
    if (!out) return;
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    // From here only print reaches the real standard output; whatever else writes to descriptor 1,
    // libraries included, lands on stderr.
    figures = out;
}

QString prepare_process() {
    keep_stdout_for_figures();
    // Static, so the directory lasts until the process exits and a repeated call returns the same
    // path.
    static QTemporaryDir home(QDir::tempPath() + QStringLiteral("/vostrel-bench-XXXXXX"));
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/.local/share")).toUtf8());
    // A platform chosen by the caller wins, which lets a run use a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return home.path();
}

void prepare_application() {
    QApplication::setApplicationName(QString::fromLatin1(APP_NAME));
    QApplication::setOrganizationName(QString::fromLatin1(ORG_NAME));
    register_metatypes();
    run_opencv_single_threaded();
    return_large_blocks_to_the_system();
}

std::unique_ptr<Vostrel> open_window(const testing_support::ConsoleLog& log, bool auto_answer) {
    testing_support::OpenedWindow opened = testing_support::open_listening_window(log, auto_answer);
    if (!opened.listening || !opened.detected) {
        std::fprintf(stderr, "window on port %d did not start (listening: %d, detected: %d)\n", opened.port,
                     int(opened.listening), int(opened.detected));
        return nullptr;
    }
    return std::move(opened.window);
}

// Port 0 means to's own listening port; another value sends the call through something in between,
// such as a relay. True only once both windows are in the call and each one both sends and plays.
bool call(Vostrel& from, Vostrel& to, int port) {
    from.ui().peer_ip_input->setText(QStringLiteral("127.0.0.1"));
    from.ui().peer_port_input->setText(QString::number(port ? port : to.listening_port()));
    QTest::mouseClick(from.ui().connect_button, Qt::LeftButton);
    return testing_support::wait_until(
        [&] { return from.in_call() && to.in_call() && media_running(from) && media_running(to); }, 30000);
}

bool media_running(const Vostrel& w) {
    const Call* call = w.calls().current();
    if (!call) return false;
    // One copy of the figures, so both flags describe the same moment.
    const Call::Figures figures = call->figures();
    return figures.streamer.running && figures.playback.running;
}

void hang_up(Vostrel& w) {
    if (w.in_call()) QTest::mouseClick(w.ui().disconnect_button, Qt::LeftButton);
}

void keep_steady_tones(Vostrel& w) {
    w.ui().noise_suppression_checkbox->setChecked(false);
    w.ui().auto_gain_checkbox->setChecked(false);
}

// Runs the event loop as the program's own does: woken by events, not polled (a polling
// wait would add wake-ups of its own to every figure of CPU time).
void run_for(int ms) {
    QEventLoop loop;
    // The timer can fire only once exec is running, so the quit is not lost even with 0 ms.
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// Interpolates between the two nearest ranks. For 10, 20, 30, 40 and p = 90, at is 2.7, so the
// result is 30 + 10 * 0.7 = 37. The vector is taken by value, so sorting leaves the caller's order
// alone; p must lie in 0 to 100, and an empty vector gives 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const double at = p / 100.0 * static_cast<double>(values.size() - 1);
    const size_t i = static_cast<size_t>(at);
    // At p = 100 i is already the last index, and the clamp keeps j inside the vector.
    const size_t j = std::min(values.size() - 1, i + 1);
    return values[i] + (values[j] - values[i]) * (at - static_cast<double>(i));
}

void print_percentiles(const char* name, const std::vector<double>& values, std::initializer_list<int> percentiles,
                       const char* unit) {
    for (const int p : percentiles) {
        const std::string suffix = p == 50 ? "_median" : p == 100 ? "_max" : "_p" + std::to_string(p);
        print((std::string(name) + suffix).c_str(), percentile(values, p), unit);
    }
}

void print(const char* name, double value, const char* unit) {
    std::fprintf(figures, "%s %.2f %s\n", name, value, unit);
    // Flushed line by line, so figures already printed survive if the run dies later.
    std::fflush(figures);
}

// User plus system time of the whole process since it started; the cost of a span is the
// difference between two calls.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool parse_camera(const char* text, SyntheticCameraOptions& options) {
    int width = 0, height = 0;
    double fps = 0;
    if (!text || std::sscanf(text, "%dx%d@%lf", &width, &height, &fps) != 3 || width < 16 || height < 16 || fps <= 0) {
        std::fprintf(stderr, "--camera wants WIDTHxHEIGHT@FPS, as 640x480@30\n");
        return false;
    }
    // Written only after every check has passed, so a rejected text leaves options unchanged.
    options.width = width;
    options.height = height;
    options.fps = fps;
    return true;
}

std::map<std::string, double> thread_cpu_seconds() {
    std::map<std::string, double> out;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(tid) + QStringLiteral("/stat"));
        // A thread may end between the listing and this open; it is then left out.
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = stat.readAll();
        // pid (comm) state ppid … utime stime: the name may hold spaces and brackets, so
        // the fields are counted from its closing bracket.
        const qsizetype open = line.indexOf('(');
        const qsizetype close = line.lastIndexOf(')');
        if (open < 0 || close < open) continue;
        // Skips the bracket and the space after it, which makes state field 0.
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() < 13) continue;
        // After the name: state(0) ppid pgrp session tty tpgid flags minflt cminflt majflt
        // cmajflt utime(11) stime(12).
        const double seconds = (fields[11].toDouble() + fields[12].toDouble()) / ticks;
        // Threads that share a name are added together.
        out[line.mid(open + 1, close - open - 1).toStdString()] += seconds;
    }
    return out;
}

// Builds a complete mono 16-bit WAV in memory. Levels are fractions of full scale and must not
// exceed 1, or the samples overflow; burst_every_ms must be above 0, as it becomes a divisor.
QByteArray tone_with_bursts(double seconds, const BurstTrack& track) {
    constexpr int RATE = 16000;
    constexpr double TONE_HZ = 440.0;
    constexpr double BURST_HZ = 1000.0;
    constexpr int BURST_MS = 30;
    const int n = static_cast<int>(seconds * RATE);
    QByteArray pcm(n * 2, '\0');
    auto* out = reinterpret_cast<qint16*>(pcm.data());
    const int period = track.burst_every_ms * RATE / 1000;
    const int length = BURST_MS * RATE / 1000;
    for (int i = 0; i < n; ++i) {
        double v = track.tone_level * std::sin(2.0 * M_PI * TONE_HZ * i / RATE);
        const int at = i % period;
        // The first period stays free of bursts: at 1500 ms they start at samples 24000, 48000 and
        // so on, each 480 samples long. A burst replaces the tone, and its phase runs from at, so
        // all bursts are identical and start from zero.
        if (i >= period && at < length) v = track.burst_level * std::sin(2.0 * M_PI * BURST_HZ * at / RATE);
        out[i] = static_cast<qint16>(std::lround(v * 32767.0));
    }
    QByteArray wav;
    auto u32 = [&](quint32 v) { wav.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](quint16 v) { wav.append(reinterpret_cast<const char*>(&v), 2); };
    wav.append("RIFF");
    // The RIFF size leaves out its own first 8 bytes: 44 header bytes less 8 is 36, plus the
    // samples.
    u32(36 + static_cast<quint32>(pcm.size()));
    wav.append("WAVEfmt ");
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(RATE);
    u32(RATE * 2);
    u16(2);
    u16(16);
    wav.append("data");
    u32(static_cast<quint32>(pcm.size()));
    wav.append(pcm);
    return wav;
}

// Returns indices counted from the start of samples, not from the from argument. With quiet_ms =
// 500, 8000 quiet samples must come before a loud one for it to count, so the dips between a
// burst's own peaks do not start a new onset.
std::vector<size_t> onsets(const std::vector<float>& samples, float level, int quiet_ms, size_t from) {
    std::vector<size_t> found;
    const size_t quiet_needed = static_cast<size_t>(quiet_ms) * 16000 / 1000;
    // Starts as if quiet had gone before, so a loud first sample counts as an onset.
    size_t quiet = quiet_needed;
    for (size_t i = from; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) >= level) {
            if (quiet >= quiet_needed) found.push_back(i);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return found;
}

}  // namespace call_bench
