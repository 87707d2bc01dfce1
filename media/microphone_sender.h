#pragma once

// The voice of one call: takes each processed 20 ms piece from the machine's microphone
// (MicrophoneCapture, shared by every call), hands it to an encoder (the 60 ms float
// blocks every peer decodes, or Opus once the peer has announced it) and posts what comes
// out to the call's packet sender at once. It runs on the capture's thread, inside its
// hand-round of a piece: no thread of its own, no queue in between.

#include "media/microphone_capture.h"
#include "media/rate_controller.h"
#include "media/voice_format.h"

#include <atomic>
#include <memory>

class FloatBlockEncoder;
class MediaNegotiation;
class MediaTransport;
class OpusChunkEncoder;

class MicrophoneSender final : public MicrophoneSubscriber {
public:
    static constexpr int CHUNK_MS = 60;
    static constexpr int FRAMES_PER_CHUNK = voice_samples_in_ms(CHUNK_MS);
    static_assert(MicrophoneCapture::CAPTURE_PERIOD_FRAMES * 3 == FRAMES_PER_CHUNK);

    // Any thread. `sender` (not null) takes what is sent.
    explicit MicrophoneSender(std::shared_ptr<MediaTransport> sender);
    ~MicrophoneSender() override;

    // While raised, sound is dropped (the microphone stays open for the other calls).
    std::atomic<bool> is_muted{false};
    // Set before the first piece, or never (only the original form is sent): what the
    // peer decodes.
    std::shared_ptr<MediaNegotiation> negotiation;
    // The Opus bitrate the call's rate controller allows, handed over by whoever runs it
    // (the camera sender, which is given this one before it starts).
    const std::shared_ptr<VoiceRateHandOver> voice_rate = std::make_shared<VoiceRateHandOver>();

    // What has been sent so far (any thread; for figures, tests and measurements).
    std::atomic<long long> pieces_taken{0};  // pieces encoded (not those dropped while muted)
    std::atomic<long long> packets_sent{0};
    std::atomic<long long> audio_blocks_sent{0};
    std::atomic<long long> opus_frames_sent{0};
    // The Opus bitrate in use (0 while the original form is sent).
    std::atomic<int> opus_bitrate_bps{0};

    // The capture's thread.
    bool wants_sound() const override;
    void take_piece(std::span<const float> piece) override;
    void lose_piece() override;

private:
    const std::shared_ptr<MediaTransport> sender_;
    // The capture's thread only (one piece at a time, under its lock).
    std::unique_ptr<FloatBlockEncoder> blocks_;
    std::unique_ptr<OpusChunkEncoder> opus_;
    bool opus_failed_ = false;
};
