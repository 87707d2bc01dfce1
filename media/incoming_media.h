#pragma once

// Where the peer's MEDIA packets go, on the reader thread: original audio blocks brought
// up to the call's rate, into playback (and the recording), Opus frames decoded first (a gap in their numbers made up
// by the decoder's concealment), the last JPEG picture of each packet and every VP8 frame
// to the video decoder; the peer's announcement and keyframe requests to the call's
// negotiation.
// The call attaches its workers when its media start and detaches them before it lets
// them go, so the reader never touches a worker that is being dropped.

#include "media/media_format.h"
#include "media/voice_resampler.h"

#include <QByteArray>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class PlayoutStream;
class CallRecorder;
class OpusVoiceDecoder;
class VideoDecoder;

class IncomingMedia {
public:
    IncomingMedia();
    ~IncomingMedia();

    // GUI thread. Any of them may be null (media idle, no recording).
    void attach(PlayoutStream* playback, VideoDecoder* decoder, std::shared_ptr<CallRecorder> recorder);
    void detach();

    // Reader thread (tests: any thread). Never throws: a chunk that cannot be handled is
    // lost without a word, a truncated payload ends the walk.
    void handle(const QByteArray& payload);

    // Video chunks of a packet that were not the packet's last, never decoded.
    std::atomic<long long> frames_skipped_in_packet{0};
    // What has arrived so far, for the connection figure: MEDIA packets' bytes (header
    // included), audio blocks and pictures.
    std::atomic<long long> bytes_received{0};
    std::atomic<long long> audio_blocks_received{0};
    std::atomic<long long> frames_received{0};
    // How much sound the peer has sent, in samples at VOICE_SAMPLE_RATE, whatever the form
    // and the length of its frames (Opus frames last 2.5 to 120 ms): what decoded, not
    // what the decoder made up for gaps.
    std::atomic<long long> audio_samples_received{0};
    // Of those: Opus frames (audio) and VP8 frames (pictures); Opus frames made up for
    // gaps; chunks of the compressed forms refused as malformed.
    std::atomic<long long> opus_frames_received{0};
    std::atomic<long long> opus_frames_concealed{0};
    std::atomic<long long> vp8_frames_received{0};
    std::atomic<long long> chunks_refused{0};
    // The peer said goodbye: the end of the stream that follows is its hang-up, not a loss.
    std::atomic<bool> goodbye_received{false};

    // What the peer announced and asked for; shared with the call's media senders.
    const std::shared_ptr<MediaNegotiation>& negotiation() const { return negotiation_; }

private:
    std::mutex mutex_;
    PlayoutStream* playback_ = nullptr;  // guarded by mutex_
    VideoDecoder* decoder_ = nullptr;    // guarded by mutex_
    std::shared_ptr<CallRecorder> recorder_;
    // Reader thread (under mutex_): made at the first Opus frame.
    std::unique_ptr<OpusVoiceDecoder> opus_;
    OriginalBlockDecoder blocks_;
    std::optional<uint16_t> opus_next_;
    // The length of the peer's last Opus frame: a frame it dropped is made up at that length.
    int opus_frame_samples_ = VOICE_SAMPLE_RATE / 50;
    const std::shared_ptr<MediaNegotiation> negotiation_ = std::make_shared<MediaNegotiation>();

    void _play_opus(QByteArrayView data);
    void _play(const std::vector<float>& samples);
};
