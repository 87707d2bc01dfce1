#pragma once

// The voice of a call, on a thread of its own: reads the microphone 20 ms at a time,
// passes each piece through the call's voice stage and hands it to an encoder (the 60 ms
// float blocks every peer decodes, or Opus once the peer has announced it), and posts
// what comes out to the call's packet sender at once. The device is looked up and opened
// on this thread, never on the one that creates the object.

#include "media/media_engine.h"
#include "media/rate_controller.h"
#include "media/voice_format.h"
#include "platform/worker_thread.h"

#include <QString>

#include <atomic>
#include <memory>
#include <optional>

class MediaNegotiation;
class MediaTransport;
class VoiceProcessor;

class MicrophoneSender : public WorkerThread {
    Q_OBJECT

public:
    static constexpr int CHUNK_MS = 60;
    static constexpr int FRAMES_PER_CHUNK = voice_samples_in_ms(CHUNK_MS);
    // Frames per read of the microphone: one Opus frame, a third of a block, so that a
    // block goes out at most 20 ms after its last sample was captured.
    static constexpr unsigned long CAPTURE_PERIOD_FRAMES = FRAMES_PER_CHUNK / 3;
    static constexpr unsigned long ERROR_PAUSE_MS = 100;
    // A sound server can take a second or more to deliver a new stream's first sound, and a
    // blocking read cannot be told to stop. Until the first sound is there the thread looks
    // for it this often, so that a call ended meanwhile lets go at once; after this long it
    // waits in the read as always.
    static constexpr unsigned long FIRST_SOUND_POLL_MS = 5;
    static constexpr unsigned long FIRST_SOUND_WAIT_MS = 5000;
    // The input latency suggested to PortAudio (at least the device's default low input
    // latency): the length of the input buffer. Reads take each 20 ms piece as soon as it
    // is there, so the length costs no delay; it holds the sound while this thread or the
    // sound server is held up on a busy machine. Measurements set it before a call starts.
    static inline double suggested_input_latency_s = 0.05;

    // Any thread. `microphone`: the entry chosen in the device catalogue (NO_MICROPHONE for
    // none); no device is touched here. `sender` (not null) takes what is sent.
    MicrophoneSender(std::shared_ptr<MediaTransport> sender, const QString& microphone);
    // A thread still running is stopped and waited for.
    ~MicrophoneSender() override;

    // While raised, captured sound is dropped (the microphone stays open).
    std::atomic<bool> is_muted{false};
    // Looked up by the thread, unless set before start().
    std::optional<int> audio_device_idx;
    // Set before start(), or never: each piece read goes through it before it is encoded.
    std::shared_ptr<VoiceProcessor> voice_processor;
    // The engine's leave to run voice_processor (one microphone at a time may): given back
    // with this object, once its thread has ended, never while a piece may still be in it.
    MediaEngine::Hold stage_hold;
    // Set before start(), or never (only the original form is sent): what the peer decodes.
    std::shared_ptr<MediaNegotiation> negotiation;
    // The Opus bitrate the call's rate controller allows, handed over by whoever runs it
    // (the camera sender, which is given this one before start()).
    const std::shared_ptr<VoiceRateHandOver> voice_rate = std::make_shared<VoiceRateHandOver>();

    // What the thread has done so far (for tests and measurements).
    std::atomic<long long> reads{0};  // pieces read from the microphone, muted or not
    std::atomic<long long> packets_sent{0};
    std::atomic<long long> audio_blocks_sent{0};
    std::atomic<long long> opus_frames_sent{0};
    // The Opus bitrate in use (0 while the original form is sent).
    std::atomic<int> opus_bitrate_bps{0};
    // The input latency PortAudio reports for the open stream, in seconds (0 until open).
    std::atomic<double> input_latency_s{0.0};
    // Raised once the microphone has been tried (opened or not).
    std::atomic<bool> microphone_tried{false};

protected:
    void work() override;

private:
    const std::shared_ptr<MediaTransport> sender_;
    const QString selected_mic_;
};
