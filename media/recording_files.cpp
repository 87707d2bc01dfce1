/*
 * Pure helpers without shared state, for converting samples and naming the merged file.
 */
#include "media/recording.h"

#include <cmath>

int16_t float_to_pcm16(float sample) {
    const double scaled = std::trunc(static_cast<double>(sample) * 32767.0);
    if (scaled >= 32767.0) return 32767;
    if (scaled <= -32768.0) return -32768;
    // NaN fails both comparisons above, and casting it would be undefined.
    if (std::isnan(scaled)) return 0;
    return static_cast<int16_t>(scaled);
}

QString merged_path_for(const QString& avi_path) {
    QString base = avi_path;
    if (base.endsWith(QLatin1String(".avi"))) base.chop(4);
    return base + QStringLiteral("_merged.mp4");
}
