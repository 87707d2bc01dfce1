#pragma once

// The script both echo benches play: the far end talks alone for 8 s, then B joins in
// (alone from 8 s while the far end is still talking, then with pauses), and white noise
// at −30 dBFS lies under B's microphone from 16 s on.

#include "tests/support/speech_signal.h"

#include <QString>

#include <cmath>
#include <random>
#include <vector>

namespace echo_script {

struct Script {
    std::vector<float> far;       // what the far end says
    std::vector<float> talk;      // what B's microphone hears of B: speech and noise
    std::vector<float> near_ref;  // B's speech alone, the reference for its loss
};

inline size_t at_s(double seconds) { return static_cast<size_t>(seconds * speech_signal::RATE); }

// Empty vectors, and `problem` set, when the speech cannot be made.
inline Script make(double seconds, QString* problem) {
    const std::vector<float> far_speech = speech_signal::speak(
        QStringLiteral("Can you hear me now? I am talking from the other end of the call, and my voice comes out of "
                       "your loudspeaker. The weather today is cold and windy, with rain in the evening. Please "
                       "tell me when you are ready, and we will go through the plan."),
        QStringLiteral("en-us"), 0.5f, problem);
    const std::vector<float> near_speech =
        speech_signal::speak(QStringLiteral("Yes, I hear you well. Let us begin with the first step."),
                             QStringLiteral("en+f3"), 0.5f, problem);
    if (far_speech.empty() || near_speech.empty()) return {};
    const size_t total = at_s(seconds);
    Script s{std::vector<float>(total, 0.0f), std::vector<float>(total, 0.0f), std::vector<float>(total, 0.0f)};
    for (size_t i = 0; i < at_s(16) && i < total; ++i) s.far[i] = far_speech[i % far_speech.size()];
    for (const double start_s : {8.2, 12.2, 16.2, 21.2, 26.2}) {
        for (size_t i = 0; i < near_speech.size() && at_s(start_s) + i < total; ++i) {
            s.near_ref[at_s(start_s) + i] = near_speech[i];
        }
    }
    std::mt19937 gen(11);
    std::normal_distribution<float> noise(0.0f, static_cast<float>(std::pow(10.0, -30.0 / 20.0)));
    for (size_t i = 0; i < total; ++i) s.talk[i] = s.near_ref[i] + (i >= at_s(16) ? noise(gen) : 0.0f);
    return s;
}

}  // namespace echo_script
