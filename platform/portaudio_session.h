#pragma once

#include "platform/audio_library_messages.h"

#include <QString>

#include <portaudio.h>

#include <optional>

#include <stdexcept>
#include <string>

#include <mutex>

// One lock for every call that sets PortAudio up, tears it down, or opens and closes a
// stream. PortAudio counts initialisations but is not written to be entered from two
// threads at once; the media threads, detection and the device tests all use it.
inline std::mutex& portaudio_mutex() {
    static std::mutex m;
    return m;
}

class PortAudioError : public std::runtime_error {
public:
    explicit PortAudioError(PaError code) : std::runtime_error(Pa_GetErrorText(code)), code_(code) {}
    PaError code() const { return code_; }

private:
    PaError code_;
};

// Pairs Pa_Initialize with Pa_Terminate, on any thread. PortAudio counts
// initialisations, so sessions may overlap (detection, a device test and a call's media
// threads each hold their own); only the first sets up and the last tears down, and the
// device list stays valid while any session lives.
class PortAudioSession {
public:
    PortAudioSession() {
        quiet_audio_library_messages();
        std::lock_guard guard(portaudio_mutex());
        const PaError rc = Pa_Initialize();
        if (rc != paNoError) throw PortAudioError(rc);
    }
    ~PortAudioSession() {
        std::lock_guard guard(portaudio_mutex());
        Pa_Terminate();
    }
    PortAudioSession(const PortAudioSession&) = delete;
    PortAudioSession& operator=(const PortAudioSession&) = delete;
};

// The first device, in PortAudio's order, with at least one channel in the wanted
// direction whose whole name occurs within `entry` (a catalogue entry is the trimmed
// device name, so a device normally finds its own entry). Needs an open session.
struct FoundDevice {
    int index;
    QString name;
};
enum class DeviceDirection { Input, Output };
std::optional<FoundDevice> find_device_in_entry(const QString& entry, DeviceDirection direction);

// Throws PortAudioError for a failed call.
inline void pa_check(PaError rc) {
    if (rc < 0) throw PortAudioError(rc);
}

inline std::optional<FoundDevice> find_device_in_entry(const QString& entry, DeviceDirection direction) {
    const int count = Pa_GetDeviceCount();
    pa_check(count);
    for (int i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (!info) continue;
        const int channels = direction == DeviceDirection::Input ? info->maxInputChannels : info->maxOutputChannels;
        if (channels < 1) continue;
        const QString name = QString::fromUtf8(info->name);
        if (entry.contains(name)) return FoundDevice{i, name};
    }
    return std::nullopt;
}
