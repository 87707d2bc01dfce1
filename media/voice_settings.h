#pragma once

// What the user switched on in the microphone's processing stage; stored under the same
// names in the settings. On its own so that the catalogue, the settings and the call can
// carry the choice without the stage and its audio library.

struct VoiceSettings {
    bool echo_cancellation = true;
    bool noise_suppression = true;
    bool auto_gain = true;

    bool any() const { return echo_cancellation || noise_suppression || auto_gain; }
    bool operator==(const VoiceSettings&) const = default;
};
