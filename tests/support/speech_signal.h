#pragma once

// Spoken sentences for the echo-stage tests and the echo benchmark: espeak-ng speaks,
// sox turns the result into mono float samples at the call's rate.

#include "media/voice_format.h"

#include <QString>

#include <vector>

namespace speech_signal {

inline constexpr int RATE = VOICE_SAMPLE_RATE;

// The text spoken by `voice` (an espeak-ng voice such as "en-us" or "en+f3"), normalised
// so that its loudest sample is `peak`. Empty when espeak-ng or sox fail; `problem` then
// says why.
std::vector<float> speak(const QString& text, const QString& voice, float peak, QString* problem = nullptr);

// Root mean square of samples [from, to).
double rms(const std::vector<float>& samples, size_t from = 0, size_t to = size_t(-1));
double db(double ratio_of_powers);
// Level in dBFS of [from, to) (RMS relative to full scale 1.0); −200 for silence.
double level_dbfs(const std::vector<float>& samples, size_t from = 0, size_t to = size_t(-1));

}  // namespace speech_signal
