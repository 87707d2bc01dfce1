/*
 * Sorts the chunks of each packet from the peer by tag. Sound is decoded here and goes through
 * _play() to the recorder and the playback, pictures go on still encoded to the video decoder, and
 * announcements and keyframe requests reach the negotiation. handle(), attach() and detach() share
 * one mutex, so once detach() has returned no packet can reach the old workers. The Opus state
 * carries over between packets, which therefore have to be handled in the order they were sent.
 */
#include "media/incoming_media.h"

#include "media/audio_playback.h"
#include "media/call_recorder.h"
#include "media/media_payload.h"
#include "media/opus_codec.h"
#include "media/video_decoder.h"
#include "net/wire_protocol.h"

#include <exception>
#include <optional>

// Both are defined here because unique_ptr needs the full type of OpusVoiceDecoder to delete it,
// and the header only declares that class.
IncomingMedia::IncomingMedia() = default;
IncomingMedia::~IncomingMedia() = default;

void IncomingMedia::attach(PlayoutStream* playback, VideoDecoder* decoder, std::shared_ptr<CallRecorder> recorder) {
    std::lock_guard guard(mutex_);
    playback_ = playback;
    decoder_ = decoder;
    recorder_ = std::move(recorder);
}

// The Opus decoder and its expected number are kept, so a later attach() carries on with the same
// stream.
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
    // A view into `payload`, good only during this call; the frame is copied when it is submitted
    // after the walk.
    std::optional<QByteArrayView> last_frame;
    bytes_received.fetch_add(payload.size() + PACKET_HEADER_SIZE, std::memory_order_relaxed);
    walk_media_payload(payload, [&](char tag, QByteArrayView data) {
        if (tag == AUDIO_CHUNK_TAG) {
            audio_blocks_received.fetch_add(1, std::memory_order_relaxed);
            try {
                const std::vector<float> samples = blocks_.decode(data);
                audio_samples_received.fetch_add(static_cast<long long>(samples.size()), std::memory_order_relaxed);
                _play(samples);  // media idle: dropped
            } catch (const std::exception&) {
                // A chunk that is not whole samples is lost without a word.
            }
            return;
        }
        if (tag == OPUS_CHUNK_TAG) {
            _play_opus(data);
            return;
        }
        if (tag == VP8_CHUNK_TAG) {
            const std::optional<Vp8Chunk> chunk = parse_vp8_chunk(data);
            if (!chunk) {
                chunks_refused.fetch_add(1, std::memory_order_relaxed);
                // Later frames may build on the refused one, so a fresh starting point is asked
                // for.
                if (decoder_) decoder_->request_keyframe(/*at_once=*/false);
                return;
            }
            frames_received.fetch_add(1, std::memory_order_relaxed);
            vp8_frames_received.fetch_add(1, std::memory_order_relaxed);
            if (decoder_) {
                // Every VP8 frame is handed over, not just a packet's last, since one may build on
                // another. The bytes are copied because the view ends with the payload.
                decoder_->submit_vp8(
                    {chunk->frame.toByteArray(), chunk->keyframe, chunk->droppable, chunk->number, chunk->builds_on});
            }
            return;
        }
        if (tag == FORMATS_CHUNK_TAG) {
            if (const std::optional<MediaFormats> formats = parse_formats_announcement(data)) {
                negotiation_->peer_announced(*formats, parse_announced_listen_port(data));
            } else {
                chunks_refused.fetch_add(1, std::memory_order_relaxed);
            }
            return;
        }
        if (tag == KEYFRAME_REQUEST_CHUNK_TAG) {
            negotiation_->keyframe_requested();
            return;
        }
        if (tag == GOODBYE_CHUNK_TAG) {
            goodbye_received.store(true, std::memory_order_release);
            return;
        }
        if (tag != VIDEO_CHUNK_TAG) return;
        // Only the newest frame of a packet is worth decoding.
        frames_received.fetch_add(1, std::memory_order_relaxed);
        // Three JPEG chunks in one packet count as three received and two skipped, and the third
        // is submitted.
        if (last_frame) frames_skipped_in_packet.fetch_add(1, std::memory_order_relaxed);
        last_frame = data;
    });
    if (last_frame && decoder_) decoder_->submit(last_frame->toByteArray());
}

void IncomingMedia::_play(const std::vector<float>& samples) {
    if (samples.empty()) return;
    // A recorder that throws must not cost the listener the sound, so its failure ends here and
    // playback follows.
    try {
        if (recorder_) {
            recorder_->add_audio(QByteArrayView(reinterpret_cast<const char*>(samples.data()),
                                                static_cast<qsizetype>(samples.size() * sizeof(float))));
        }
    } catch (const std::exception&) {
    }
    if (playback_) playback_->add_samples(samples);
}

void IncomingMedia::_play_opus(QByteArrayView data) {
    const std::optional<OpusChunk> chunk = parse_opus_chunk(data);
    if (!chunk) {
        chunks_refused.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    try {
        if (!opus_) opus_ = std::make_unique<OpusVoiceDecoder>();
    } catch (const std::exception&) {
        // opus_ stays null, so the next Opus frame tries again.
        return;  // no decoder on this system: the sound is lost, the call goes on
    }
    opus_frames_received.fetch_add(1, std::memory_order_relaxed);
    audio_blocks_received.fetch_add(1, std::memory_order_relaxed);
    if (opus_next_) {
        // Frames the sender dropped (a link too slow for the voice): a short gap is made
        // up by the decoder; a long one is left to the playout buffer.
        const auto missing = static_cast<uint16_t>(chunk->sequence - *opus_next_);
        if (missing > 0 && missing <= OpusVoiceDecoder::MAX_CONCEALED_FRAMES) {
            for (int i = 0; i < missing; ++i) {
                // Done before the new frame is decoded, so that the made-up sound is played in its
                // place in the stream.
                _play(opus_->conceal(opus_frame_samples_));
                opus_frames_concealed.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    // Moved on even if the decoding below fails: that frame's time is filled by concealment at
    // once and must not be counted as a gap again.
    opus_next_ = static_cast<uint16_t>(chunk->sequence + 1);
    std::vector<float> samples = opus_->decode(chunk->packet);
    if (samples.empty()) {
        chunks_refused.fetch_add(1, std::memory_order_relaxed);
        samples = opus_->conceal(opus_frame_samples_);
    } else {
        opus_frame_samples_ = static_cast<int>(samples.size());
        audio_samples_received.fetch_add(static_cast<long long>(samples.size()), std::memory_order_relaxed);
    }
    _play(samples);
}
