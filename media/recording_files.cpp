#include "media/recording.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <cmath>
#include <stdexcept>

int16_t float_to_pcm16(float sample) {
    const double scaled = std::trunc(static_cast<double>(sample) * 32767.0);
    if (scaled >= 32767.0) return 32767;
    if (scaled <= -32768.0) return -32768;
    if (std::isnan(scaled)) return 0;
    return static_cast<int16_t>(scaled);
}

namespace {

void put_le(QByteArray& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.append(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

void write_wav(const QString& path, const std::vector<float>& samples, int sample_rate) {
    const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
    QByteArray out;
    out.reserve(44 + static_cast<qsizetype>(data_bytes));
    out.append("RIFF");
    put_le(out, 36 + data_bytes, 4);
    out.append("WAVEfmt ");
    put_le(out, 16, 4);                                      // fmt chunk size
    put_le(out, 1, 2);                                       // PCM
    put_le(out, 1, 2);                                       // one channel
    put_le(out, static_cast<uint32_t>(sample_rate), 4);      // frames per second
    put_le(out, static_cast<uint32_t>(sample_rate) * 2, 4);  // bytes per second
    put_le(out, 2, 2);                                       // bytes per frame
    put_le(out, 16, 2);                                      // bits per sample
    out.append("data");
    put_le(out, data_bytes, 4);
    for (float s : samples) put_le(out, static_cast<uint16_t>(float_to_pcm16(s)), 2);

    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error(file.errorString().toStdString());
    if (file.write(out) != out.size()) throw std::runtime_error(file.errorString().toStdString());
    file.close();
}

QString merged_path_for(const QString& avi_path) {
    QString base = avi_path;
    if (base.endsWith(QLatin1String(".avi"))) base.chop(4);
    return base + QStringLiteral("_merged.mp4");
}

MergeResult run_ffmpeg_merge(const QString& avi, const QString& wav, const QString& merged, int timeout_ms) {
    MergeResult result;
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty()) return result;
    result.ffmpeg_found = true;

    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(ffmpeg, {QStringLiteral("-y"), QStringLiteral("-i"), avi, QStringLiteral("-i"), wav,
                           QStringLiteral("-c:v"), QStringLiteral("copy"), QStringLiteral("-c:a"), QStringLiteral("aac"),
                           merged});
    if (!process.waitForStarted(timeout_ms)) {
        result.ffmpeg_found = false;  // vanished or not runnable: treated as not found
        return result;
    }
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        process.waitForFinished(5000);
        result.timed_out = true;
        return result;
    }
    result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}
