#pragma once

#include <portaudio.h>

#include <stdexcept>
#include <string>

// Pairs Pa_Initialize with Pa_Terminate. PortAudio counts initialisations, so sessions
// may overlap (detection, a device test and a call's streams each hold their own).
class PortAudioError : public std::runtime_error {
public:
    explicit PortAudioError(PaError code) : std::runtime_error(Pa_GetErrorText(code)), code_(code) {}
    PaError code() const { return code_; }

private:
    PaError code_;
};

class PortAudioSession {
public:
    PortAudioSession() {
        const PaError rc = Pa_Initialize();
        if (rc != paNoError) throw PortAudioError(rc);
    }
    ~PortAudioSession() { Pa_Terminate(); }
    PortAudioSession(const PortAudioSession&) = delete;
    PortAudioSession& operator=(const PortAudioSession&) = delete;
};

// Throws PortAudioError for a failed call.
inline void pa_check(PaError rc) {
    if (rc < 0) throw PortAudioError(rc);
}
