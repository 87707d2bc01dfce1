#pragma once

// The speaker: one PortAudio output stream with small buffers that plays the mix of every
// received voice. Each voice (a call's far end) has a PlayoutStream of its own, an
// adaptive playout buffer filled from whichever thread reads its connection; the output
// callback takes 10 ms at a time out of each and adds them up, and what it plays (the
// mix, silence included) is what the echo stage hears as the far end. The speaker is
// looked up and opened on the playback thread, never on the thread that creates the object.

#include "media/playout_buffer.h"
#include "media/voice_format.h"
#include "platform/worker_thread.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

class VoiceProcessor;

// One voice's share of the speaker. Any thread, cheap; the output callback pulls it.
class PlayoutStream {
public:
    // Decoded sound of any length (an original block, a 20 ms Opus frame, a concealment),
    // handed to the playout buffer as it is. Counted in blocks_added.
    void add_samples(std::span<const float> samples);
    // The delay of the incoming sound now, in ms: what the playout buffer holds plus the
    // output device's latency.
    double incoming_delay_ms() const;
    PlayoutBuffer::Figures playout_figures() const;
    // Drops everything queued, as on a fresh start.
    void clear_queue();
    // The output callback: the next `frames` samples of this voice.
    void pull(float* out, unsigned long frames, PlayoutBuffer::Clock::time_point now);

    // For measurements: pieces of sound handed in by add_samples; 60 ms blocks' worth dropped at the
    // buffer's cap (oldest first); blocks' worth of received sound taken out and played
    // (as is or time-scaled); blocks' worth removed to shorten the delay (quiet stretches
    // dropped, pitch periods removed).
    std::atomic<long long> blocks_added{0};
    std::atomic<long long> blocks_dropped{0};
    std::atomic<long long> blocks_played{0};
    std::atomic<long long> blocks_trimmed{0};
    // Times the buffer ran dry while playing (each bridged by a fading concealment).
    std::atomic<long long> underruns{0};
    // What the playout buffer held at the last callback, in ms.
    std::atomic<double> playout_delay_ms{0.0};
    // The output latency of the speaker it is played on, in seconds (0 until open).
    std::atomic<double> output_latency_s{0.0};

private:
    mutable std::mutex lock_;  // guards playout_
    PlayoutBuffer playout_;
};

class AudioPlayback : public WorkerThread {
    Q_OBJECT

public:
    // Frames per output buffer: the output is fed 10 ms at a time, so that the device
    // holds only a few short periods rather than several whole blocks.
    static constexpr unsigned long FRAMES_PER_BUFFER = voice_samples_in_ms(10);
    // The output latency suggested to PortAudio (at least the device's default low output
    // latency). Every second of it is a second of delay; the playout buffer, not the
    // device, absorbs the network's jitter. Measurements set it before a call starts.
    static inline double suggested_output_latency_s = 0.03;

    // Any thread. `speaker`: the entry chosen in the device catalogue (NO_SPEAKER for
    // none); no device is touched here.
    explicit AudioPlayback(const QString& speaker);
    // A stop discards what is queued. stop_and_wait() returns once the thread has ended;
    // an owner that must not wait calls request_stop() instead and collects the thread
    // when it finishes.
    ~AudioPlayback() override;

    // Any thread: a new voice in the mix, and one that leaves it (its sound with it).
    std::shared_ptr<PlayoutStream> add_stream();
    void remove_stream(const std::shared_ptr<PlayoutStream>& stream);
    // Any thread: drops everything every voice has queued.
    void clear_queue();

    // The output callback's work (PortAudio's audio thread): `frames` samples of the mix
    // of every voice.
    void _fill_output(float* out, unsigned long frames);
    // The same, then handed to the echo stage as the far end, to be heard at `played_at`.
    void _play_buffer(float* out, unsigned long frames, std::chrono::steady_clock::time_point played_at);

    // The output device. Looked up by the playback thread from the selected speaker,
    // unless set before start().
    std::optional<int> speaker_idx;
    // Set before start(), or never: the echo canceller's reference, handed every buffer
    // the device is given (silence included).
    std::shared_ptr<VoiceProcessor> voice_processor;
    // Callbacks that PortAudio flagged as coming after the device had run dry. Through
    // PulseAudio's ALSA plugin a new stream starts with a run of these, called many times
    // faster than real time while the server's buffer fills (what is handed over then is
    // partly lost); later ones are a machine too busy to call back in time.
    std::atomic<long long> device_underflows{0};
    // The output latency PortAudio reports for the open stream, in seconds (0 until open).
    std::atomic<double> output_latency_s{0.0};
    // Raised once the thread has looked for its speaker and tried to open it.
    std::atomic<bool> speaker_tried{false};

protected:
    void work() override;
    // Any thread: discards what is queued.
    void wake_for_stop() override { clear_queue(); }

private:
    void _play(int device);

    const QString _selected_speaker;  // copied at construction: the catalogue is the GUI's
    // The voices in the mix. Changed rarely (a call's media start or stop), read by every
    // callback: the callback holds the lock while it mixes, which the voices' own locks
    // make short.
    mutable std::mutex _lock;
    std::vector<std::shared_ptr<PlayoutStream>> _streams;
    std::vector<float> _scratch;  // the callback's: one voice's share before it is added
};
