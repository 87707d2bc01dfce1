#pragma once

// The machine's one microphone, on a thread of its own: reads it 20 ms at a time, runs each
// piece once through the echo stage (which hears everything the speaker plays, the mix of
// every call) and hands the processed piece to every subscriber, one per call, which
// encodes it and posts it at once. The device is looked up and opened on this thread,
// never on the one that creates the object. The engine opens it with the first call that
// wants it and stops it after the last.
//
// Subscribers are called on this thread, one after another, under the subscriber lock:
// the piece reaches each encoder without a hand-over to another thread (no extra wake-up,
// no extra wait). A subscriber never blocks in take_piece (a post to the call's send queue
// does not), so that the lock is held only while the pieces are encoded.

#include "media/voice_format.h"
#include "platform/worker_thread.h"

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

class VoiceProcessor;

// One user of the microphone's sound (a call's voice encoder). Called on the capture
// thread only, one piece at a time.
class MicrophoneSubscriber {
public:
    virtual ~MicrophoneSubscriber() = default;
    // Whether this user takes sound now (a muted call does not). Read before each piece:
    // while no subscriber wants it, the echo stage is passed over.
    virtual bool wants_sound() const = 0;
    // A processed piece of CAPTURE_PERIOD_FRAMES samples, the same for every subscriber.
    virtual void take_piece(std::span<const float> piece) = 0;
    // A read failed: the piece is lost, and with it any block begun.
    virtual void lose_piece() = 0;
};

class MicrophoneCapture : public WorkerThread {
    Q_OBJECT

public:
    // Frames per read of the microphone: one Opus frame, a third of an original block, so
    // that a block goes out at most 20 ms after its last sample was captured.
    static constexpr unsigned long CAPTURE_PERIOD_FRAMES = voice_samples_in_ms(20);
    static constexpr unsigned long ERROR_PAUSE_MS = 100;
    // A sound server can take a second or more to deliver a new stream's first sound, and a
    // blocking read cannot be told to stop. Until the first sound is there the thread looks
    // for it this often, so that a microphone let go meanwhile closes at once; after this
    // long it waits in the read as always.
    static constexpr unsigned long FIRST_SOUND_POLL_MS = 5;
    static constexpr unsigned long FIRST_SOUND_WAIT_MS = 5000;
    // The input latency suggested to PortAudio (at least the device's default low input
    // latency): the length of the input buffer. Reads take each 20 ms piece as soon as it
    // is there, so the length costs no delay; it holds the sound while this thread or the
    // sound server is held up on a busy machine. Measurements set it before a call starts.
    static inline double suggested_input_latency_s = 0.05;

    // Any thread. `microphone`: the entry chosen in the device catalogue (NO_MICROPHONE for
    // none); no device is touched here.
    explicit MicrophoneCapture(const QString& microphone);
    // A thread still running is stopped and waited for.
    ~MicrophoneCapture() override;

    // Looked up by the thread, unless set before start().
    std::optional<int> audio_device_idx;
    // Set before start(), or never: each piece read goes through it once, before any
    // subscriber sees it.
    std::shared_ptr<VoiceProcessor> voice_processor;

    // Any thread. A subscriber added gets the pieces read from then on.
    void add_subscriber(std::shared_ptr<MicrophoneSubscriber> subscriber);
    // Any thread but this one's. Returns once the subscriber is out of the list and no
    // piece is being handed to it: it is never called again.
    void remove_subscriber(const std::shared_ptr<MicrophoneSubscriber>& subscriber);
    int subscribers() const;

    // What the thread has done so far (for tests and measurements).
    std::atomic<long long> reads{0};          // pieces read from the microphone, wanted or not
    std::atomic<long long> pieces_handed{0};  // pieces handed to the subscribers (each counted once)
    // The input latency PortAudio reports for the open stream, in seconds (0 until open).
    std::atomic<double> input_latency_s{0.0};
    // Raised once the microphone has been tried (opened or not), and once it was opened.
    std::atomic<bool> microphone_tried{false};
    std::atomic<bool> microphone_opened{false};

protected:
    void work() override;

private:
    const QString selected_mic_;
    mutable std::mutex subscribers_mutex_;  // held while the subscribers are called
    std::vector<std::shared_ptr<MicrophoneSubscriber>> subscribers_;
};
