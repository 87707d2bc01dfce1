#pragma once

// Where the peer's MEDIA packets go, on the reader thread: audio chunks straight into
// playback (and the recording), the last video frame of each packet to the decoder.
// The call attaches its workers when its media start and detaches them before it lets
// them go, so the reader never touches a worker that is being dropped.

#include <QByteArray>

#include <atomic>
#include <memory>
#include <mutex>

class AudioPlayback;
class CallRecorder;
class VideoDecoder;

class IncomingMedia {
public:
    // GUI thread. Any of them may be null (media idle, no recording).
    void attach(AudioPlayback* playback, VideoDecoder* decoder, std::shared_ptr<CallRecorder> recorder);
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

private:
    std::mutex mutex_;
    AudioPlayback* playback_ = nullptr;  // guarded by mutex_
    VideoDecoder* decoder_ = nullptr;    // guarded by mutex_
    std::shared_ptr<CallRecorder> recorder_;
};
