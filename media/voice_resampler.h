#pragma once

// The original form's 16 kHz blocks to and from the call's sound: decimation and
// interpolation by a whole factor through one windowed-sinc low-pass. Each keeps the
// filter's history from one piece to the next, so pieces of any length join without a
// seam. A factor of 1 passes the sound through.

#include "media/voice_format.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>
#include <span>
#include <vector>

// From `factor` times the rate down to the rate: the band above the lower rate's
// Nyquist frequency is filtered out first, so that it does not fold back into speech.
class VoiceDownsampler {
public:
    explicit VoiceDownsampler(int factor);
    // One output sample per `factor` input samples; what is left over waits for the next piece.
    std::vector<float> process(std::span<const float> piece);
    // Forgets the history, as at a fresh start.
    void reset();

private:
    int factor_;
    std::vector<float> taps_;
    std::vector<float> held_;  // the filter's history, then the samples not yet used
    size_t next_ = 0;          // index in held_ of the newest input of the next output
};

// From the rate up to `factor` times it: `factor` output samples per input sample, the
// images of the spectrum above the lower rate's Nyquist frequency filtered out.
class VoiceUpsampler {
public:
    explicit VoiceUpsampler(int factor);
    std::vector<float> process(std::span<const float> piece);
    void reset();

private:
    int factor_;
    std::vector<float> taps_;
    std::vector<float> history_;  // the newest inputs, newest last
};

// One block of exactly `samples` floats made from a received "A" chunk: the chunk itself
// when it has the exact size, else its samples padded with zeros or cut. An empty chunk
// gives nothing. Throws std::invalid_argument when the length is not a whole number of
// 4-byte samples.
std::optional<QByteArray> fit_audio_block(QByteArrayView audio_bytes, int samples);

// The peer's original-form blocks as the call's sound, one after another.
class OriginalBlockDecoder {
public:
    // Nothing for an empty chunk. Throws std::invalid_argument for a chunk that is not
    // whole samples (the stream goes on without it).
    std::vector<float> decode(QByteArrayView chunk);

private:
    VoiceUpsampler up_{ORIGINAL_RATE_FACTOR};
};
