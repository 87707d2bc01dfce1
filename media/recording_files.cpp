#include "media/recording.h"

#include "media/wav_writer.h"

#include <cmath>

int16_t float_to_pcm16(float sample) {
    const double scaled = std::trunc(static_cast<double>(sample) * 32767.0);
    if (scaled >= 32767.0) return 32767;
    if (scaled <= -32768.0) return -32768;
    if (std::isnan(scaled)) return 0;
    return static_cast<int16_t>(scaled);
}

void write_wav(const QString& path, const std::vector<float>& samples, int sample_rate) {
    WavWriter writer;
    writer.open(path, sample_rate);
    writer.append(samples.data(), samples.size());
    writer.finish();
}

QString merged_path_for(const QString& avi_path) {
    QString base = avi_path;
    if (base.endsWith(QLatin1String(".avi"))) base.chop(4);
    return base + QStringLiteral("_merged.mp4");
}
