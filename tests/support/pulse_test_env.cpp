/*
 * Drives the test PulseAudio daemon through the pactl and paplay tools. A sink is a module loaded
 * under a unique name and unloaded by the index pactl printed; a tone is a generated WAV file that
 * a child process plays into a sink. A failed pactl call becomes empty text, which callers see as
 * no daemon, no module or no state.
 */
#include "tests/support/pulse_test_env.h"

#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QFile>

#include <atomic>
#include <cmath>
#include <numbers>

#include <unistd.h>

namespace testing_support {

namespace {

QString pactl(const QStringList& args) { return QString::fromUtf8(run_pactl(args).value_or(QByteArray())); }

std::atomic<int> next_sink{0};

}  // namespace

testing::AssertionResult test_pulseaudio_running() {
    if (!pactl({QStringLiteral("info")}).isEmpty()) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "The test PulseAudio daemon is not running (pactl info failed). Start it in the shell that runs "
              "the tests: `source scripts/audio_test_env.sh && start_test_pulseaudio`, or run scripts/test.sh.";
}

// The pid separates test processes and the counter separates sinks within one: process 4021 makes
// vostrel_t4021_0, then vostrel_t4021_1.
PrivateSink::PrivateSink() : name_(QStringLiteral("vostrel_t%1_%2").arg(::getpid()).arg(next_sink.fetch_add(1))) {
    const QString out =
        pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
               QStringLiteral("sink_name=%1").arg(name_), QStringLiteral("rate=44100"), QStringLiteral("channels=1")});
    bool ok = false;
    // Empty or non-numeric text leaves module_ at -1, so loaded() is false and the destructor
    // unloads nothing.
    const int module = out.trimmed().toInt(&ok);
    if (ok) module_ = module;
}

PrivateSink::~PrivateSink() {
    if (module_ >= 0) pactl({QStringLiteral("unload-module"), QString::number(module_)});
}

QString PrivateSink::state() const {
    const QString out = pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")});
    for (const QString& line : out.split(QLatin1Char('\n'))) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        // The short listing is tab-separated with the name second and the state last; shorter
        // lines, such as the empty one at the end, are passed over.
        if (fields.size() >= 5 && fields[1] == name_) return fields.last().trimmed();
    }
    return {};
}

// The PulseAudio client library takes this from the environment when it sets up a context, so call
// it before audio is opened.
void PrivateSink::make_default_output() const { qputenv("PULSE_SINK", name_.toUtf8()); }
void PrivateSink::make_default_input() const { qputenv("PULSE_SOURCE", monitor().toUtf8()); }

namespace {

// 16-bit mono WAV of a 440 Hz sine, amplitude 0.5.
bool write_tone(const QString& path, double seconds) {
    constexpr int rate = 44100;
    const auto frames = static_cast<quint32>(seconds * rate);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    QDataStream out(&f);
    out.setByteOrder(QDataStream::LittleEndian);
    const quint32 data_bytes = frames * 2;
    out.writeRawData("RIFF", 4);
    // The 36 bytes are "WAVE" (4), the fmt chunk (8 + 16) and the data chunk's header (8). For 30
    // s there are 1323000 frames, 2646000 data bytes and 2646036 here.
    out << quint32(36 + data_bytes);
    out.writeRawData("WAVEfmt ", 8);
    out << quint32(16) << quint16(1) << quint16(1) << quint32(rate) << quint32(rate * 2) << quint16(2) << quint16(16);
    out.writeRawData("data", 4);
    out << data_bytes;
    for (quint32 k = 0; k < frames; ++k) {
        const double v = 0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * k / rate);
        // The peak is 0.5 * 32767, about 16384, well inside qint16.
        out << qint16(std::lround(v * 32767.0));
    }
    return out.status() == QDataStream::Ok;
}

}  // namespace

TonePlayer::TonePlayer(const QString& sink) {
    const QString path = dir_.path() + QStringLiteral("/tone.wav");
    // Without the file no player starts, and the destructor finds nothing to kill.
    if (!write_tone(path, 30.0)) return;
    process_.start(QStringLiteral("paplay"), {QStringLiteral("-d"), sink, path});
}

TonePlayer::~TonePlayer() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

bool TonePlayer::wait_until_playing(const PrivateSink& sink) {
    return wait_until([&] { return sink.state() == QStringLiteral("RUNNING"); }, 15000);
}

}  // namespace testing_support
