#pragma once

// PortAudio streams owned by a unique_ptr whose closer stops and closes them. Opening
// and closing go through PortAudio's process-wide mutex: the media workers open their
// streams on their own threads at the same moment, and PortAudio's host APIs are not
// written for concurrent opens.

#include "platform/portaudio_session.h"

#include <memory>

struct PaStreamCloser {
    // Stops the stream if it still runs, then closes it; errors are passed over.
    void operator()(PaStream* stream) const;
};

using PaStreamPtr = std::unique_ptr<PaStream, PaStreamCloser>;

enum class StreamDirection { Input, Output };

// One channel of 32-bit float on `device`, asking for `suggested_latency_s` or the
// device's own low latency in that direction, whichever is longer (a shorter request
// than the device can keep gives underruns, not less delay).
PaStreamParameters mono_float_parameters(int device, StreamDirection direction, double suggested_latency_s);

// Opens a stream (input, output or both may be given) and starts it. Throws
// PortAudioError; a stream that opened but would not start is closed again.
// alsa_periods (Linux only, 0 for PortAudio's default of 4): how many periods the ALSA
// buffer is cut into. The buffer's length follows the suggested latency, and data moves
// a whole period at a time; a long buffer in few periods arrives in bursts.
PaStreamPtr open_started_stream(const PaStreamParameters* input, const PaStreamParameters* output, double sample_rate,
                                unsigned long frames_per_buffer, PaStreamCallback* callback, void* user_data,
                                int alsa_periods = 0);
