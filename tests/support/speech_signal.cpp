/*
 * Turns text into samples through two external programs and a temporary directory: espeak-ng
 * writes a WAV file, sox converts it to bare floats, and the result is loaded and scaled to the
 * wanted peak. A failed step gives an empty vector, with the reason in the optional problem
 * string. The measuring functions take such vectors and an index range, and turn power or
 * amplitude into decibels.
 */
#include "tests/support/speech_signal.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace speech_signal {

namespace {

bool run(const QString& program, const QStringList& args, QString* problem) {
    QProcess p;
    p.start(program, args);
    // A failed start, a time-out, a crash and a non-zero exit are handled alike; problem is
    // written only here, so success leaves it untouched.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        if (problem) {
            *problem = QStringLiteral("%1 failed (%2); run scripts/deps.sh test")
                           .arg(program, QString::fromLocal8Bit(p.readAllStandardError()).trimmed());
        }
        return false;
    }
    return true;
}

}  // namespace

std::vector<float> speak(const QString& text, const QString& voice, float peak, QString* problem) {
    QTemporaryDir dir;
    if (!dir.isValid()) {
        if (problem) *problem = QStringLiteral("no temporary directory");
        return {};
    }
    const QString wav = dir.filePath(QStringLiteral("speech.wav"));
    const QString raw = dir.filePath(QStringLiteral("speech.f32"));
    if (!run(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), voice, QStringLiteral("-w"), wav, text}, problem)) {
        return {};
    }
    // The options after the input file describe the output. Raw output has no header, so the
    // file's bytes can be copied straight into floats.
    if (!run(QStringLiteral("sox"),
             {wav, QStringLiteral("-r"), QString::number(RATE), QStringLiteral("-c"), QStringLiteral("1"),
              QStringLiteral("-e"), QStringLiteral("floating-point"), QStringLiteral("-b"), QStringLiteral("32"),
              QStringLiteral("-t"), QStringLiteral("raw"), raw},
             problem)) {
        return {};
    }
    QFile f(raw);
    if (!f.open(QIODevice::ReadOnly)) {
        if (problem) *problem = QStringLiteral("cannot read %1").arg(raw);
        return {};
    }
    const QByteArray bytes = f.readAll();
    // The division drops an incomplete last sample, and the copy below uses the rounded size.
    // 32000 bytes give 8000 samples, half a second.
    std::vector<float> out(static_cast<size_t>(bytes.size()) / sizeof(float));
    std::memcpy(out.data(), bytes.constData(), out.size() * sizeof(float));
    float loudest = 0.0f;
    for (float s : out) loudest = std::max(loudest, std::abs(s));
    // Silence is left as it is, since scaling it would divide by zero. With a loudest sample of
    // 0.8 and a peak of 0.4, each sample is halved.
    if (loudest > 0.0f) {
        for (float& s : out) s *= peak / loudest;
    }
    if (out.empty() && problem) *problem = QStringLiteral("espeak-ng produced no sound");
    return out;
}

double rms(const std::vector<float>& samples, size_t from, size_t to) {
    // Clamping lets the default end, the largest size_t, mean the end of the samples.
    to = std::min(to, samples.size());
    if (from >= to) return 0.0;
    double sum = 0.0;
    for (size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(to - from));
}

// The floor keeps log10 away from zero and limits the result to -200 dB, the value level_dbfs
// gives for silence.
double db(double ratio_of_powers) { return 10.0 * std::log10(std::max(ratio_of_powers, 1e-20)); }

// An RMS is an amplitude, hence the factor 20 where db() uses 10 for powers: 0.1 gives -20 dBFS.
double level_dbfs(const std::vector<float>& samples, size_t from, size_t to) {
    const double r = rms(samples, from, to);
    return r > 0.0 ? 20.0 * std::log10(r) : -200.0;
}

}  // namespace speech_signal
