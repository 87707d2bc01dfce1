#pragma once

// The sound of a call, from the microphone through the echo stage, the encoder, the
// playout buffer and the speaker into the recording: mono at this many samples a second.
// One rate for every stage, so that nothing resamples between them; 48 kHz is what sound
// servers and Opus work at natively.
inline constexpr int VOICE_SAMPLE_RATE = 48000;

// The original form's blocks, which every peer decodes: 60 ms of 16 kHz float samples.
// They are made from the call's sound and turned back into it at the wire's edge.
inline constexpr int ORIGINAL_VOICE_RATE = 16000;
inline constexpr int ORIGINAL_BLOCK_SAMPLES = 960;
inline constexpr int ORIGINAL_RATE_FACTOR = VOICE_SAMPLE_RATE / ORIGINAL_VOICE_RATE;
static_assert(VOICE_SAMPLE_RATE % ORIGINAL_VOICE_RATE == 0, "the voice rate is a whole multiple of the blocks' rate");

// Samples of the call's sound in `ms` milliseconds.
constexpr int voice_samples_in_ms(int ms) { return VOICE_SAMPLE_RATE / 1000 * ms; }
