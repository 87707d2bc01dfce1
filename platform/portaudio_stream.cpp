#include "platform/portaudio_stream.h"

#include <mutex>

namespace {

std::mutex& stream_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

void PaStreamCloser::operator()(PaStream* stream) const {
    if (!stream) return;
    std::lock_guard guard(stream_mutex());
    if (Pa_IsStreamStopped(stream) == 0) Pa_StopStream(stream);
    Pa_CloseStream(stream);
}

PaStreamPtr open_started_stream(const PaStreamParameters* input, const PaStreamParameters* output, double sample_rate,
                                unsigned long frames_per_buffer, PaStreamCallback* callback, void* user_data) {
    PaStream* raw = nullptr;
    {
        std::lock_guard guard(stream_mutex());
        pa_check(Pa_OpenStream(&raw, input, output, sample_rate, frames_per_buffer, paNoFlag, callback, user_data));
    }
    PaStreamPtr stream(raw);
    {
        std::lock_guard guard(stream_mutex());
        pa_check(Pa_StartStream(raw));
    }
    return stream;
}
