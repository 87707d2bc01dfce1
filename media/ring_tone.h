#pragma once

// The sound of an incoming call: a synthesised tone in a repeating cadence, played on the
// selected speaker by a thread of its own until the ring ends. Nothing here may keep the
// GUI thread waiting: the device is looked up and opened on the tone's thread, and
// request_stop() only raises a flag; the tone fades out and the thread ends by itself.

#include "media/voice_format.h"
#include "platform/worker_thread.h"

#include <QString>

#include <atomic>
#include <vector>

// What is played: tones summed with equal weight, switched on and off in a cadence that
// repeats for as long as the ring lasts.
struct RingCadence {
    std::vector<double> frequencies_hz;
    float level = 0.0f;            // peak of the summed tones
    std::vector<int> segments_ms;  // on, off, on, off, …: an even number, repeated
};

// The classic ring: 440 + 480 Hz, 1.5 s on, 2.5 s off.
RingCadence ring_cadence();
// While a call is in progress: a quieter, single 440 Hz tone in two short beeps every four
// seconds, noticed without drowning the conversation (and less of it reaches the peer
// through the microphone).
RingCadence call_waiting_cadence();

// The samples of a cadence, one buffer after the other (the audio callback's only). Each
// burst rises and falls with a raised-cosine edge, and release() fades out from wherever
// it is, so that neither a burst nor the end of the ring clicks.
class RingSynth {
public:
    static constexpr int EDGE_MS = 30;

    RingSynth(RingCadence cadence, int sample_rate);

    // The next `frames` samples.
    void fill(float* out, unsigned long frames);
    // From the next sample on, fades out over EDGE_MS and stays silent.
    void release();
    // Released and faded out: nothing but silence follows.
    bool finished() const { return releasing_ && release_left_ == 0; }

private:
    float envelope(long long position_in_cycle) const;

    RingCadence cadence_;
    int sample_rate_;
    long long edge_samples_;
    std::vector<long long> segment_ends_;  // sample offsets of each segment's end in the cycle
    long long cycle_samples_ = 0;
    long long position_ = 0;  // within the cycle
    std::vector<double> phases_;
    std::vector<double> steps_;
    bool releasing_ = false;
    long long release_left_ = 0;
};

class RingTone : public WorkerThread {
    Q_OBJECT

public:
    enum class Kind { Ring, CallWaiting };


    // Any thread. `speaker_entry`: the catalogue entry of the speaker to play on (the
    // device is looked up on the tone's thread, the default output when it is missing).
    RingTone(const QString& speaker_entry, Kind kind, QObject* parent = nullptr);
    // Guards against a forgotten stop: a QThread must not be destroyed while it runs.
    ~RingTone() override;

    // Raised once the tone's stream has started (for tests and measurements).
    std::atomic<bool> sounding{false};

    // The output callback's work (PortAudio's audio thread).
    void _fill_output(float* out, unsigned long frames);

protected:
    void work() override;

private:
    const QString speaker_entry_;
    RingSynth synth_;  // touched by the output callback alone while the stream runs
    std::atomic<bool> faded_out_{false};
};
