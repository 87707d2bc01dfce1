/*
 * Plays a repeating tone pattern on the chosen speaker until asked to stop. A worker thread opens
 * a PortAudio stream and then only sleeps; the samples are made in the stream's callback, which
 * pulls them from a synthesizer holding the phases and the place in the cycle. A stop request
 * reaches the callback too, which starts the fade-out and raises an atomic flag once it is done.
 * The worker waits a limited time for that flag before the stream closes.
 */
#include "media/ring_tone.h"

#include "media/device_entry.h"
#include "platform/console.h"
#include "platform/portaudio_stream.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>
#include <utility>

namespace {

constexpr unsigned long FRAMES_PER_BUFFER = voice_samples_in_ms(20);
// Nothing here is urgent: a roomy buffer rides out a busy machine without a crackle.
constexpr double SUGGESTED_LATENCY_S = 0.1;
constexpr unsigned long POLL_MS = 10;
// How long the thread lets the callback fade out before it closes the stream regardless.
constexpr int FADE_WAIT_MS = 500;

int ring_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                  PaStreamCallbackFlags, void* user_data) {
    static_cast<RingTone*>(user_data)->_fill_output(static_cast<float*>(output), frames);
    return paContinue;
}

// 0 → 1 along half a cosine: no corner at either end.
float raised_cosine(double x) { return float(0.5 - 0.5 * std::cos(std::numbers::pi * std::clamp(x, 0.0, 1.0))); }

}  // namespace

RingCadence ring_cadence() { return {{440.0, 480.0}, 0.3f, {1500, 2500}}; }

RingCadence call_waiting_cadence() { return {{440.0}, 0.12f, {200, 200, 200, 3600}}; }

// Turns segment lengths into running end positions in samples: at 16000 Hz, 1500 and 2500 ms give
// ends at 24000 and 64000, the latter also being the cycle length. Each frequency becomes a phase
// step in radians per sample.
RingSynth::RingSynth(RingCadence cadence, int sample_rate)
    : cadence_(std::move(cadence)),
      sample_rate_(sample_rate),
      edge_samples_(static_cast<long long>(sample_rate) * EDGE_MS / 1000) {
    for (int ms : cadence_.segments_ms) {
        cycle_samples_ += static_cast<long long>(sample_rate) * ms / 1000;
        segment_ends_.push_back(cycle_samples_);
    }
    for (double f : cadence_.frequencies_hz) {
        phases_.push_back(0.0);
        steps_.push_back(2.0 * std::numbers::pi * f / sample_rate);
    }
}

float RingSynth::envelope(long long position) const {
    long long start = 0;
    for (size_t i = 0; i < segment_ends_.size(); ++i) {
        const long long end = segment_ends_[i];
        if (position < end) {
            // Segments alternate starting with sound, so even indexes sound and odd ones are
            // silent.
            if (i % 2 == 1) return 0.0f;  // an off segment
            // The distance to the nearer end shapes both edges alike: in a segment of 24000
            // samples, positions 0 and 23999 both give 0, hence zero gain.
            const long long from_edge = std::min(position - start, end - 1 - position);
            return raised_cosine(double(from_edge) / double(std::max(edge_samples_, 1LL)));
        }
        start = end;
    }
    return 0.0f;
}

void RingSynth::fill(float* out, unsigned long frames) {
    // The level is shared among the tones so that their sum stays within it: 0.3 over two tones is
    // 0.15 each.
    const float per_tone = cadence_.frequencies_hz.empty() ? 0.0f : cadence_.level / float(phases_.size());
    for (unsigned long n = 0; n < frames; ++n) {
        float gain = envelope(position_);
        if (releasing_) {
            gain *= raised_cosine(double(release_left_) / double(std::max(edge_samples_, 1LL)));
            if (release_left_ > 0) --release_left_;
        }
        double sum = 0.0;
        for (size_t k = 0; k < phases_.size(); ++k) {
            sum += std::sin(phases_[k]);
            phases_[k] = std::fmod(phases_[k] + steps_[k], 2.0 * std::numbers::pi);
        }
        out[n] = gain * per_tone * float(sum);
        // An empty cadence has a cycle of 0, which must not reach the modulo.
        if (cycle_samples_ > 0) position_ = (position_ + 1) % cycle_samples_;
    }
}

void RingSynth::release() {
    // The callback calls this for every buffer after a stop request; without the guard each call
    // would restart the fade.
    if (releasing_) return;
    releasing_ = true;
    release_left_ = edge_samples_;
}

RingTone::RingTone(const QString& speaker_entry, Kind kind, QObject* parent)
    : WorkerThread(parent),
      speaker_entry_(speaker_entry),
      synth_(kind == Kind::Ring ? ring_cadence() : call_waiting_cadence(), VOICE_SAMPLE_RATE) {}

// The thread must end here, while the members its callback uses still exist.
RingTone::~RingTone() { stop_and_wait(); }

void RingTone::_fill_output(float* out, unsigned long frames) {
    if (stop_requested()) synth_.release();
    synth_.fill(out, frames);
    // Pairs with the acquire load in work().
    if (synth_.finished()) faded_out_.store(true, std::memory_order_release);
}

void RingTone::work() {
    if (speaker_entry_ == NO_SPEAKER) {
        console_line(QStringLiteral("Ring tone: no speaker selected"));
        return;
    }
    try {
        PortAudioSession session;
        if (stop_requested()) return;
        int device = Pa_GetDefaultOutputDevice();
        // The default output device stays in use when the entry matches no device.
        if (const auto found = find_device_in_entry(speaker_entry_, DeviceDirection::Output)) device = found->index;
        if (device == paNoDevice) throw PortAudioError(paInvalidDevice);
        const PaStreamParameters params = mono_float_parameters(device, StreamDirection::Output, SUGGESTED_LATENCY_S);
        PaStreamPtr stream =
            open_started_stream(nullptr, &params, VOICE_SAMPLE_RATE, FRAMES_PER_BUFFER, &ring_callback, this);
        sounding = true;
        sleep_until_stop();
        // The callback fades the tone out; closing before that would cut it with a click.
        QElapsedTimer fading;
        fading.start();
        while (!faded_out_.load(std::memory_order_acquire) && fading.elapsed() < FADE_WAIT_MS) msleep(POLL_MS);
        // The stream is stopped and closed here, before the session ends.
    } catch (const std::exception& e) {
        console_line(QStringLiteral("Ring tone: %1").arg(QString::fromLocal8Bit(e.what())));
    }
}
