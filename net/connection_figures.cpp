/*
 * Turns figures that the caller has already measured into display text, keeping no state between
 * calls. The connection line and the VP8 part share one rate formatter, so their bitrates round
 * and change unit alike, while the Opus bitrate is printed as the whole number it arrives as.
 */
#include "net/connection_figures.h"

#include <algorithm>
#include <cmath>

namespace {
QString rate_text(double kbit) {
    // The unit is chosen before rounding: 9999.6 still reads "10000 kbit/s", while 10000 reads
    // "10.0 Mbit/s". Negative rates show as 0.
    if (kbit >= 10000) return QStringLiteral("%1 Mbit/s").arg(kbit / 1000.0, 0, 'f', 1);
    return QStringLiteral("%1 kbit/s").arg(std::lround(std::max(0.0, kbit)));
}
QString direction_text(const char* arrow, double kbit, double fps) {
    return QStringLiteral("%1 %2, %3 fps")
        .arg(QString::fromUtf8(arrow), rate_text(kbit))
        .arg(std::lround(std::max(0.0, fps)));
}
}  // namespace

QString connection_figure_text(const ConnectionFigures& f) {
    const QString rtt = f.rtt_ms ? QStringLiteral("RTT %1 ms").arg(std::lround(*f.rtt_ms)) : QStringLiteral("RTT —");
    const QString separator = QStringLiteral("  ·  ");
    return rtt + separator + direction_text("↑", f.sent_kbit_per_s, f.sent_fps) + separator +
           direction_text("↓", f.received_kbit_per_s, f.received_fps);
}

QString codec_figure_text(const CodecFigures& f) {
    // Tested first, so any Opus or VP8 figures are ignored for a peer without the compressed
    // forms.
    if (!f.compressed) return QStringLiteral("original format");
    const QString audio =
        f.opus_kbit_per_s ? QStringLiteral("Opus %1 kbit/s").arg(*f.opus_kbit_per_s) : QStringLiteral("Opus");
    const QString video = f.vp8 ? QStringLiteral("VP8 %1x%2 %3 fps %4")
                                      .arg(f.vp8->width)
                                      .arg(f.vp8->height)
                                      .arg(std::lround(std::max(0.0, f.vp8->fps)))
                                      .arg(rate_text(f.vp8->kbit_per_s))
                                : QStringLiteral("VP8");
    return audio + QStringLiteral(" · ") + video;
}
