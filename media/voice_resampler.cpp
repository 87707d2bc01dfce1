/*
 * Converts float audio between two rates a whole factor apart, and brings received blocks to a
 * fixed length before raising their rate. Both resamplers build their taps with the same
 * windowed-sinc design and carry past input between calls, so the pieces of one stream must go
 * through one object in order. The block decoder chains the two halves: a chunk is first padded or
 * cut, then interpolated with the history left by the block before it.
 */
#include "media/voice_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

namespace {

// Taps per factor: 40 at a factor of 3 gives 121 taps, 1.25 ms of delay at 48 kHz and
// about 70 dB of rejection beyond the transition band.
constexpr int TAPS_PER_FACTOR = 40;
// The pass band ends at this share of the lower rate's Nyquist frequency.
constexpr double CUTOFF = 0.9;
constexpr double KAISER_BETA = 7.0;

// Sums the power series of the modified Bessel function I0, each term made from the last. Its 29
// steps are ample for the arguments used here, which run from 0 to KAISER_BETA.
double bessel_i0(double x) {
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k < 30; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

// A symmetric low-pass at CUTOFF / factor of the higher rate's Nyquist frequency, with
// unity gain at DC.
std::vector<float> low_pass(int factor) {
    if (factor < 1) throw std::invalid_argument("resampling factor below 1");
    if (factor == 1) return {1.0f};
    const int n = TAPS_PER_FACTOR * factor + 1;
    const double middle = (n - 1) / 2.0;
    // At a factor of 3 this is 0.9 / 6 = 0.15 cycles per sample, or 7.2 kHz at 48 kHz.
    const double fc = CUTOFF / (2.0 * factor);  // cycles per sample
    std::vector<double> h(static_cast<size_t>(n));
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const double t = i - middle;
        // The centre tap takes the sinc's limit, since the formula would divide zero by zero
        // there.
        const double sinc = t == 0.0 ? 2.0 * fc : std::sin(2.0 * std::numbers::pi * fc * t) / (std::numbers::pi * t);
        const double r = t / middle;
        // Rounding could push 1 - r * r just below zero at the ends, and the square root would
        // then give NaN.
        const double window = bessel_i0(KAISER_BETA * std::sqrt(std::max(0.0, 1.0 - r * r))) / bessel_i0(KAISER_BETA);
        h[size_t(i)] = sinc * window;
        sum += h[size_t(i)];
    }
    std::vector<float> taps(h.size());
    std::transform(h.begin(), h.end(), taps.begin(), [sum](double v) { return float(v / sum); });
    return taps;
}

}  // namespace

VoiceDownsampler::VoiceDownsampler(int factor) : factor_(factor), taps_(low_pass(factor)) { reset(); }

void VoiceDownsampler::reset() {
    // Span - 1 zeros stand in for the past, so the very first input sample already has a full
    // filter span behind it.
    held_.assign(taps_.size() - 1, 0.0f);
    next_ = held_.size();
}

std::vector<float> VoiceDownsampler::process(std::span<const float> piece) {
    if (factor_ == 1) return {piece.begin(), piece.end()};
    held_.insert(held_.end(), piece.begin(), piece.end());
    std::vector<float> out;
    out.reserve(piece.size() / size_t(factor_) + 1);
    const size_t span = taps_.size();
    for (; next_ < held_.size(); next_ += size_t(factor_)) {
        const float* x = held_.data() + next_ + 1 - span;
        float acc = 0.0f;
        for (size_t k = 0; k < span; ++k) acc += taps_[k] * x[k];  // symmetric taps
        out.push_back(acc);
    }
    // Keeps the last span - 1 samples and moves next_ with them. With a factor of 3 (121 taps), a
    // first piece of 4 samples gives outputs at 120 and 123; next_ goes to 126, 4 samples are
    // dropped and next_ becomes 122, so two more inputs are skipped before the next output.
    const size_t drop = held_.size() - (span - 1);
    held_.erase(held_.begin(), held_.begin() + long(drop));
    next_ -= drop;
    return out;
}

VoiceUpsampler::VoiceUpsampler(int factor) : factor_(factor), taps_(low_pass(factor)) { reset(); }

void VoiceUpsampler::reset() {
    // Taps per phase, rounded up: 121 taps at a factor of 3 need 41 past inputs.
    history_.assign((taps_.size() + size_t(factor_) - 1) / size_t(factor_), 0.0f);
}

std::vector<float> VoiceUpsampler::process(std::span<const float> piece) {
    if (factor_ == 1) return {piece.begin(), piece.end()};
    std::vector<float> out;
    out.reserve(piece.size() * size_t(factor_));
    const size_t depth = history_.size();
    const auto gain = float(factor_);  // the zeros put in between take that much energy
    for (const float sample : piece) {
        std::rotate(history_.begin(), history_.begin() + 1, history_.end());
        history_.back() = sample;
        for (size_t phase = 0; phase < size_t(factor_); ++phase) {
            float acc = 0.0f;
            for (size_t j = 0; j < depth; ++j) {
                const size_t k = phase + j * size_t(factor_);
                // Only phase 0 reaches the 41st input in that case; phases 1 and 2 run out of taps
                // after 40.
                if (k >= taps_.size()) break;
                acc += taps_[k] * history_[depth - 1 - j];
            }
            out.push_back(gain * acc);
        }
    }
    return out;
}

std::optional<QByteArray> fit_audio_block(QByteArrayView audio_bytes, int samples) {
    const qsizetype block_bytes = static_cast<qsizetype>(samples) * qsizetype(sizeof(float));
    if (audio_bytes.size() == block_bytes) return audio_bytes.toByteArray();
    if (audio_bytes.isEmpty()) return std::nullopt;
    if (audio_bytes.size() % qsizetype(sizeof(float)) != 0) {
        throw std::invalid_argument("audio chunk length is not a whole number of float32 samples");
    }
    QByteArray block(block_bytes, '\0');  // the missing tail stays zero
    std::memcpy(block.data(), audio_bytes.data(), static_cast<size_t>(std::min(block_bytes, audio_bytes.size())));
    return block;
}

std::vector<float> OriginalBlockDecoder::decode(QByteArrayView chunk) {
    // Copied out first: a chunk inside a payload need not be aligned for floats.
    const std::optional<QByteArray> block = fit_audio_block(chunk, ORIGINAL_BLOCK_SAMPLES);
    // An empty chunk, like one that throws above, leaves the interpolator's history untouched.
    if (!block) return {};
    std::vector<float> samples(static_cast<size_t>(ORIGINAL_BLOCK_SAMPLES));
    std::memcpy(samples.data(), block->constData(), samples.size() * sizeof(float));
    return up_.process(samples);
}
