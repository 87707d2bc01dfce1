/*
 * Opens, starts and closes PortAudio streams under the process-wide mutex. Parameters from
 * mono_float_parameters go into open_started_stream, whose result carries PaStreamCloser as its
 * deleter.
 */
#include "platform/portaudio_stream.h"

#include <algorithm>
#include <mutex>

#ifdef __linux__
#include <pa_linux_alsa.h>
#endif

void PaStreamCloser::operator()(PaStream* stream) const {
    if (!stream) return;
    std::lock_guard guard(portaudio_mutex());
    // 0 means not stopped; a negative value is an error, and the stop is then left out.
    if (Pa_IsStreamStopped(stream) == 0) Pa_StopStream(stream);
    Pa_CloseStream(stream);
}

PaStreamParameters mono_float_parameters(int device, StreamDirection direction, double suggested_latency_s) {
    PaStreamParameters params{};
    params.device = device;
    params.channelCount = 1;
    params.sampleFormat = paFloat32;
    params.suggestedLatency = suggested_latency_s;
    if (const PaDeviceInfo* info = Pa_GetDeviceInfo(device)) {
        const double low =
            direction == StreamDirection::Input ? info->defaultLowInputLatency : info->defaultLowOutputLatency;
        // Asked for 0.02 s on a device whose low latency is 0.035 s, this gives 0.035.
        params.suggestedLatency = std::max(suggested_latency_s, low);
    }
    return params;
}

PaStreamPtr open_started_stream(const PaStreamParameters* input, const PaStreamParameters* output, double sample_rate,
                                unsigned long frames_per_buffer, PaStreamCallback* callback, void* user_data,
                                int alsa_periods) {
    PaStream* raw = nullptr;
    {
        std::lock_guard guard(portaudio_mutex());
#ifdef __linux__
        // A process-wide setting of the ALSA host API: set for this open only.
        constexpr int ALSA_DEFAULT_PERIODS = 4;
        if (alsa_periods > 0) PaAlsa_SetNumPeriods(alsa_periods);
        const PaError rc =
            Pa_OpenStream(&raw, input, output, sample_rate, frames_per_buffer, paNoFlag, callback, user_data);
        // Put back before pa_check can throw, so a failed open does not leave its period count to
        // later streams.
        if (alsa_periods > 0) PaAlsa_SetNumPeriods(ALSA_DEFAULT_PERIODS);
        pa_check(rc);
#else
        (void)alsa_periods;
        pa_check(Pa_OpenStream(&raw, input, output, sample_rate, frames_per_buffer, paNoFlag, callback, user_data));
#endif
    }
    // Owned before the start, and outside both lock scopes: if the start throws, its guard is
    // released first, and the closer can then take the same mutex.
    PaStreamPtr stream(raw);
    {
        std::lock_guard guard(portaudio_mutex());
        pa_check(Pa_StartStream(raw));
    }
    return stream;
}
