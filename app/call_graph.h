#pragma once

// How the call has gone over the last minute, at a glance: three small strips drawn with a
// plain painter (one sample a second, 60 kept): the delays (round trip and audio delay, ms),
// the rates (in and out, kbit/s), and the pictures each second in and out with the sound
// that was late or made up. A painter rather than Qt's charts module: sixty points in
// three strips need no axes objects, no extra library to install, and a repaint stays
// well under a millisecond on the GUI thread. Empty outside a call.

#include <QWidget>

#include <deque>
#include <optional>

class CallGraph : public QWidget {
    Q_OBJECT

public:
    // One second of the call.
    struct Sample {
        std::optional<double> rtt_ms;
        std::optional<double> audio_delay_ms;
        double sent_kbit_per_s = 0;
        double received_kbit_per_s = 0;
        double sent_fps = 0;
        double received_fps = 0;
        double concealed_ms = 0;  // sound that came too late or never, made up by playback
    };
    static constexpr int KEPT_SAMPLES = 60;

    explicit CallGraph(QWidget* parent = nullptr);

    // The newest second; the oldest beyond KEPT_SAMPLES goes.
    void add_sample(const Sample& sample);
    void clear();
    const std::deque<Sample>& samples() const { return samples_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::deque<Sample> samples_;
};
