#pragma once

// The sound of a call, from the microphone through the echo stage, the wire, the playout
// buffer and the speaker into the recording: mono at this many samples a second. One rate
// for every stage, so that nothing resamples between them.
inline constexpr int VOICE_SAMPLE_RATE = 16000;
