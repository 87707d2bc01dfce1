#pragma once

// Playback of the peer's audio: a short queue of 60 ms blocks between the GUI thread,
// which adds each received block, and a PortAudio output stream whose callback takes
// one block per buffer. The callback leaves a reserve of three blocks untouched and
// plays silence instead, so that late packets do not cut the sound at once.

#include "platform/portaudio_session.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QThread>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

class HardwareManager;

// --- the queue rules, free of PortAudio and of locking ---------------------------------

inline constexpr int MAX_QUEUED_BLOCKS = 12;
// The callback takes a block only while at least this many are queued.
inline constexpr int MIN_BLOCKS_TO_PLAY = 4;

// One block of exactly frames_per_chunk float samples made from a received chunk: the
// chunk itself when it has the exact size, else its samples padded with zeros or cut.
// An empty chunk gives nothing. Throws std::invalid_argument when the length is not a
// whole number of 4-byte samples.
std::optional<QByteArray> fit_audio_block(QByteArrayView audio_bytes, int frames_per_chunk);

// Appends a block and drops the oldest ones beyond MAX_QUEUED_BLOCKS; returns how many
// it dropped.
int push_audio_block(std::deque<QByteArray>& queue, QByteArray block);

// The oldest block, taken out, when MIN_BLOCKS_TO_PLAY or more are queued; else nothing.
std::optional<QByteArray> take_playable_block(std::deque<QByteArray>& queue);

// Blocks arrive exactly as fast as they are played, so a backlog, once formed, would add
// its length to the delay for the rest of the call: audio that piled up while the window
// was busy starting the call's media, or a block of silence played when a packet came
// late. A callback finds a backlog when more than the reserve, the block it plays and one
// block of jitter are queued; after BACKLOG_CALLBACKS_TO_TRIM such callbacks in a row
// (about a second) one block is dropped, the quietest, so that the silence queued at the
// start goes before any sound.
inline constexpr int BACKLOG_ABOVE_BLOCKS = MIN_BLOCKS_TO_PLAY + 1;
inline constexpr int BACKLOG_CALLBACKS_TO_TRIM = 17;

// Called by each callback before it takes a block: counts the callbacks in a row that
// found a backlog in `backlog_callbacks` and drops a block once there have been enough.
// True when a block was dropped.
bool trim_lasting_backlog(std::deque<QByteArray>& queue, int& backlog_callbacks);

// Writes a block's samples into a mono float buffer of `frames` samples, padded with
// zeros or cut; silence when there is no block.
void write_block(float* out, unsigned long frames, const std::optional<QByteArray>& block);

// --- the worker ------------------------------------------------------------------------

class AudioPlayback : public QThread {
    Q_OBJECT

public:
    static constexpr int SAMPLE_RATE = 16000;
    static constexpr int CHUNK_MS = 60;
    // The output latency suggested to PortAudio (at least the device's default low output
    // latency): room for scheduling jitter on the output side; the queue's own reserve of
    // three blocks is what absorbs the network's. Every second of it is a second of delay.
    // Measurements set it before a call starts.
    static inline double suggested_output_latency_s = 0.12;

    // Looks the selected speaker up (GUI thread). Never fails.
    explicit AudioPlayback(HardwareManager& hw_manager);
    ~AudioPlayback() override;

    // Raises `running`, then starts the playback thread.
    void start();

    // GUI thread: queues one block (or nothing). Throws std::invalid_argument for a
    // chunk that is not a whole number of samples; the caller passes that over.
    void add_audio(QByteArrayView audio_bytes);

    // GUI thread: ends the thread, discards what is queued, returns once it has ended.
    void stop();

    // The output callback's work (PortAudio's audio thread): one buffer of `frames`
    // samples, from the oldest block when the reserve allows, else silence.
    void _fill_output(float* out, unsigned long frames);

    HardwareManager& hw_manager;
    std::atomic<bool> running{false};
    std::deque<QByteArray> audio_queue;  // guarded by lock
    std::mutex lock;
    std::optional<int> speaker_idx;
    const int frames_per_chunk = SAMPLE_RATE * CHUNK_MS / 1000;

    // For measurements: blocks queued by add_audio, dropped from the queue at its cap
    // (oldest first), and taken and played by the callback.
    std::atomic<long long> blocks_added{0};
    std::atomic<long long> blocks_dropped{0};
    std::atomic<long long> blocks_played{0};
    // Blocks dropped to shorten a lasting backlog.
    std::atomic<long long> blocks_trimmed{0};
    // The output latency PortAudio reports for the open stream, in seconds (0 until open).
    std::atomic<double> output_latency_s{0.0};

protected:
    void run() override;

private:
    int _backlog_callbacks = 0;  // guarded by lock
    void _init_speaker();
    void _idle_until_stopped();

    // Held from the speaker lookup until the object goes, so that PortAudio is set up
    // and torn down on the GUI thread only.
    std::unique_ptr<PortAudioSession> _pa_session;
};
