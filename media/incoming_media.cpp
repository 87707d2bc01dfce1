#include "media/incoming_media.h"

#include "media/audio_playback.h"
#include "media/call_recorder.h"
#include "media/media_payload.h"
#include "media/video_decoder.h"
#include "net/wire_protocol.h"

#include <exception>
#include <optional>

void IncomingMedia::attach(AudioPlayback* playback, VideoDecoder* decoder, std::shared_ptr<CallRecorder> recorder) {
    std::lock_guard guard(mutex_);
    playback_ = playback;
    decoder_ = decoder;
    recorder_ = std::move(recorder);
}

void IncomingMedia::detach() {
    std::lock_guard guard(mutex_);
    playback_ = nullptr;
    decoder_ = nullptr;
    recorder_.reset();
}

void IncomingMedia::handle(const QByteArray& payload) {
    // Held for the walk: a few copies of audio at most, and the GUI thread takes it only
    // to attach or detach.
    std::lock_guard guard(mutex_);
    std::optional<QByteArrayView> last_frame;
    bytes_received.fetch_add(payload.size() + PACKET_HEADER_SIZE, std::memory_order_relaxed);
    walk_media_payload(payload, [&](char tag, QByteArrayView data) {
        if (tag == AUDIO_CHUNK_TAG) {
            audio_blocks_received.fetch_add(1, std::memory_order_relaxed);
            try {
                if (recorder_) recorder_->add_audio(data);
                if (playback_) playback_->add_audio(data);  // media idle: dropped
            } catch (const std::exception&) {
                // A chunk that is not whole samples is lost without a word.
            }
            return;
        }
        if (tag != VIDEO_CHUNK_TAG) return;
        // Only the newest frame of a packet is worth decoding.
        frames_received.fetch_add(1, std::memory_order_relaxed);
        if (last_frame) frames_skipped_in_packet.fetch_add(1, std::memory_order_relaxed);
        last_frame = data;
    });
    if (last_frame && decoder_) decoder_->submit(last_frame->toByteArray());
}
