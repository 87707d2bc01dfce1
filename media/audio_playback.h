#pragma once

// Playback of the peer's audio: received 60 ms blocks go into an adaptive playout buffer
// (from whichever thread reads the connection), and a PortAudio output stream with small
// buffers takes samples out of it 10 ms at a time. The speaker is looked up and opened on
// the playback thread, never on the thread that creates the object.

#include "media/playout_buffer.h"
#include "media/voice_format.h"
#include "platform/worker_thread.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

class HardwareManager;
class VoiceProcessor;

// One block of exactly frames_per_chunk float samples made from a received chunk: the
// chunk itself when it has the exact size, else its samples padded with zeros or cut.
// An empty chunk gives nothing. Throws std::invalid_argument when the length is not a
// whole number of 4-byte samples.
std::optional<QByteArray> fit_audio_block(QByteArrayView audio_bytes, int frames_per_chunk);

class AudioPlayback : public WorkerThread {
    Q_OBJECT

public:
    static constexpr int CHUNK_MS = 60;
    // Frames per output buffer: the output is fed 10 ms at a time, so that the device
    // holds only a few short periods rather than several whole blocks.
    static constexpr unsigned long FRAMES_PER_BUFFER = 160;
    // The output latency suggested to PortAudio (at least the device's default low output
    // latency). Every second of it is a second of delay; the playout buffer, not the
    // device, absorbs the network's jitter. Measurements set it before a call starts.
    static inline double suggested_output_latency_s = 0.03;

    // Any thread. Takes a copy of the selected speaker; touches no device.
    explicit AudioPlayback(HardwareManager& hw_manager);
    // A stop discards what is queued. stop_and_wait() returns once the thread has ended;
    // an owner that must not wait calls request_stop() instead and collects the thread
    // when it finishes.
    ~AudioPlayback() override;

    // Any thread, cheap: hands one received block (or nothing) to the playout buffer.
    // Throws std::invalid_argument for a chunk that is not a whole number of samples;
    // the caller passes that over.
    void add_audio(QByteArrayView audio_bytes);
    // Any thread, cheap: decoded sound of any length (a 20 ms Opus frame, a concealment),
    // handed to the playout buffer as it is. Counted in blocks_added like a block.
    void add_samples(std::span<const float> samples);

    // Any thread: the delay of the incoming sound now, in ms: what the playout buffer
    // holds plus the output device's latency.
    double incoming_delay_ms() const;
    // Any thread: the playout buffer's figures.
    PlayoutBuffer::Figures playout_figures() const;
    // Any thread: drops everything queued, as on a fresh start.
    void clear_queue();

    // The output callback's work (PortAudio's audio thread): `frames` samples from the
    // playout buffer.
    void _fill_output(float* out, unsigned long frames);

    HardwareManager& hw_manager;
    // The output device. Looked up by the playback thread from the selected speaker,
    // unless set before start().
    std::optional<int> speaker_idx;
    // Set before start(), or never: the echo canceller's reference, handed every buffer
    // the device is given (silence included).
    std::shared_ptr<VoiceProcessor> voice_processor;
    const int frames_per_chunk = VOICE_SAMPLE_RATE * CHUNK_MS / 1000;

    // For measurements: blocks handed in by add_audio; blocks' worth dropped at the
    // buffer's cap (oldest first); blocks' worth of received sound taken out and played
    // (as is or time-scaled); blocks' worth removed to shorten the delay (quiet stretches
    // dropped, pitch periods removed).
    std::atomic<long long> blocks_added{0};
    std::atomic<long long> blocks_dropped{0};
    std::atomic<long long> blocks_played{0};
    std::atomic<long long> blocks_trimmed{0};
    // Times the buffer ran dry while playing (each bridged by a fading concealment).
    std::atomic<long long> underruns{0};
    // Callbacks that PortAudio flagged as coming after the device had run dry. Through
    // PulseAudio's ALSA plugin a new stream starts with a run of these, called many times
    // faster than real time while the server's buffer fills (what is handed over then is
    // partly lost); later ones are a machine too busy to call back in time.
    std::atomic<long long> device_underflows{0};
    // The output latency PortAudio reports for the open stream, in seconds (0 until open).
    std::atomic<double> output_latency_s{0.0};
    // What the playout buffer held at the last callback, in ms.
    std::atomic<double> playout_delay_ms{0.0};
    // Raised once the thread has looked for its speaker and tried to open it.
    std::atomic<bool> speaker_tried{false};

protected:
    void work() override;
    // Any thread: discards what is queued.
    void wake_for_stop() override { clear_queue(); }

private:
    void _play(int device);

    const QString _selected_speaker;  // copied at construction: the catalogue is the GUI's
    mutable std::mutex _lock;         // guards _playout
    PlayoutBuffer _playout;
};
