/*
 * Paints three strips below each other, each with its own scale, from a queue of one-second
 * samples. New samples enter at the back and the queue is trimmed at the front, so its order is
 * the time order the painting relies on. Every change to the queue only asks for a repaint;
 * paintEvent then works out scales, legends and lines afresh from the whole queue, and nothing
 * computed is kept between paints. A strip is described by a list of series, each with a function
 * that picks its value out of a sample, so one drawing routine serves all three.
 */
#include "app/call_graph.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace {

constexpr int STRIP_GAP = 6;
constexpr int LEGEND_HEIGHT = 14;

struct Series {
    QString name;
    QColor colour;
    // Returns nothing for a second whose value is unknown, which draws a gap and not a zero.
    std::function<std::optional<double>(const CallGraph::Sample&)> value;
    QString unit;
};

// A round ceiling for a strip's scale, so that its lines do not jump at every small change.
double nice_ceiling(double top, double floor_value) {
    // The floor must be above zero: it keeps log10 defined when all values are 0, and the result
    // is later a divisor.
    top = std::max(top, floor_value);
    // The power of ten at or below top. For 130 it is 100, so 1 × 100 is too small and 2 × 100
    // gives 200; a quiet strip with floor 30 gets 10, and thus 50.
    const double magnitude = std::pow(10.0, std::floor(std::log10(top)));
    for (double step : {1.0, 2.0, 5.0, 10.0}) {
        if (top <= step * magnitude) return step * magnitude;
    }
    // Reached only if rounding in log10 or pow leaves the magnitude a little too small.
    return 10.0 * magnitude;
}

QString figure(double value) {
    return value >= 10000 ? QStringLiteral("%1k").arg(value / 1000.0, 0, 'f', 0) : QString::number(qRound(value));
}

void draw_strip(QPainter& p, const QRect& area, const std::deque<CallGraph::Sample>& samples,
                const std::vector<Series>& series, double floor_value) {
    p.setPen(QColor(0x44, 0x44, 0x44));
    p.setBrush(QColor(0x26, 0x26, 0x26));
    p.drawRect(area.adjusted(0, 0, -1, -1));

    double top = 0;
    for (const Series& s : series) {
        for (const CallGraph::Sample& sample : samples) {
            // All series of a strip share one scale, taken over every kept sample, so it falls
            // again once a peak has left the queue.
            if (const std::optional<double> v = s.value(sample)) top = std::max(top, *v);
        }
    }
    top = nice_ceiling(top, floor_value);

    // The legend: each series with its newest value, and the scale at the right.
    QFont font = p.font();
    font.setPointSizeF(std::max(6.5, font.pointSizeF() * 0.8));
    p.setFont(font);
    int x = area.left() + 4;
    for (const Series& s : series) {
        QString text = s.name;
        if (!samples.empty()) {
            const std::optional<double> v = s.value(samples.back());
            text += QStringLiteral(" %1").arg(v ? figure(*v) : QStringLiteral("—"));
        }
        p.setPen(s.colour);
        p.drawText(QRect(x, area.top() + 1, area.width(), LEGEND_HEIGHT), Qt::AlignLeft | Qt::AlignVCenter, text);
        x += p.fontMetrics().horizontalAdvance(text) + 10;
    }
    p.setPen(QColor(0x9E, 0x9E, 0x9E));
    p.drawText(QRect(area.left(), area.top() + 1, area.width() - 4, LEGEND_HEIGHT), Qt::AlignRight | Qt::AlignVCenter,
               QStringLiteral("%1 %2").arg(figure(top), series.front().unit));

    const QRectF plot = QRectF(area).adjusted(2, LEGEND_HEIGHT + 2, -2, -2);
    // The empty case must leave here: size() - 1 below is unsigned and would wrap round to a huge
    // number.
    if (plot.height() < 4 || samples.empty()) return;
    // The newest second at the right edge; a call younger than a minute fills from the right.
    const double step = plot.width() / double(CallGraph::KEPT_SAMPLES - 1);
    // Sixty samples have 59 steps between them and fill the width; ten samples start nine steps
    // left of the right edge. The trimming in add_sample keeps this from passing the left edge.
    const double first_x = plot.right() - step * double(samples.size() - 1);
    for (const Series& s : series) {
        QPainterPath path;
        bool drawing = false;
        for (size_t i = 0; i < samples.size(); ++i) {
            const std::optional<double> v = s.value(samples[i]);
            if (!v) {
                drawing = false;  // an unknown second leaves a gap
                continue;
            }
            // Pixel rows grow downwards, hence the subtraction: 50 on a scale of 100 lies halfway
            // up.
            const QPointF point(first_x + step * double(i), plot.bottom() - plot.height() * std::min(*v, top) / top);
            if (drawing) {
                path.lineTo(point);
            } else {
                path.moveTo(point);
                drawing = true;
            }
        }
        p.setPen(QPen(s.colour, 1.6));
        // The brush set for the background is still active and would fill the area under the line.
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    }
}

}  // namespace

CallGraph::CallGraph(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("call_graph"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void CallGraph::add_sample(const Sample& sample) {
    samples_.push_back(sample);
    while (samples_.size() > size_t(KEPT_SAMPLES)) samples_.pop_front();
    update();
}

void CallGraph::clear() {
    if (samples_.empty()) return;
    samples_.clear();
    update();
}

// Comes to 156 pixels: three strips of 48 and two gaps of 6, which paintEvent divides back into
// the same 48.
QSize CallGraph::sizeHint() const { return {480, 3 * (LEGEND_HEIGHT + 34) + 2 * STRIP_GAP}; }

QSize CallGraph::minimumSizeHint() const { return {240, sizeHint().height()}; }

void CallGraph::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int strip_height = (height() - 2 * STRIP_GAP) / 3;
    const auto strip = [&](int i) { return QRect(0, i * (strip_height + STRIP_GAP), width(), strip_height); };

    const QColor blue(0x42, 0xA5, 0xF5), green(0x66, 0xBB, 0x6A), amber(0xFF, 0xB3, 0x00), red(0xEF, 0x53, 0x50);
    draw_strip(p, strip(0), samples_,
               {{QStringLiteral("Round trip"), blue, [](const Sample& s) { return s.rtt_ms; }, QStringLiteral("ms")},
                {QStringLiteral("Audio delay"), amber, [](const Sample& s) { return s.audio_delay_ms; },
                 QStringLiteral("ms")}},
               100.0);
    draw_strip(
        p, strip(1), samples_,
        {{QStringLiteral("↓ In"), green, [](const Sample& s) { return std::optional<double>(s.received_kbit_per_s); },
          QStringLiteral("kbit/s")},
         {QStringLiteral("↑ Out"), blue, [](const Sample& s) { return std::optional<double>(s.sent_kbit_per_s); },
          QStringLiteral("kbit/s")}},
        100.0);
    // Pictures and milliseconds share this scale, so the units are left empty.
    draw_strip(p, strip(2), samples_,
               {{QStringLiteral("↓ Pictures/s"), green,
                 [](const Sample& s) { return std::optional<double>(s.received_fps); }, QString()},
                {QStringLiteral("↑ Pictures/s"), blue,
                 [](const Sample& s) { return std::optional<double>(s.sent_fps); }, QString()},
                {QStringLiteral("Late sound ms"), red,
                 [](const Sample& s) { return std::optional<double>(s.concealed_ms); }, QString()}},
               30.0);
}
