/*
 * Turns each processed microphone piece into packets and posts them within the same call. A piece
 * first passes the mute and connection test, then goes to Opus if the peer accepts it and that
 * encoder exists, otherwise to the float block encoder. The choice is made afresh for each piece,
 * and samples the block encoder still holds are taken out whenever sound is dropped or Opus takes
 * over.
 */
#include "media/microphone_sender.h"

#include "media/media_encoder.h"
#include "media/media_format.h"
#include "net/media_transport.h"
#include "platform/console.h"

#include <exception>
#include <vector>

MicrophoneSender::MicrophoneSender(std::shared_ptr<MediaTransport> sender)
    : sender_(std::move(sender)), blocks_(std::make_unique<FloatBlockEncoder>()) {}

MicrophoneSender::~MicrophoneSender() = default;

bool MicrophoneSender::wants_sound() const { return !is_muted && sender_ && !sender_->ended(); }

// The samples taken out are discarded, so that sound from before and after the gap is not joined
// in one block.
void MicrophoneSender::lose_piece() { blocks_->take_held(); }

void MicrophoneSender::take_piece(std::span<const float> piece) {
    if (!wants_sound()) {  // sound from the muted time is never sent
        blocks_->take_held();
        return;
    }
    pieces_taken.fetch_add(1, std::memory_order_relaxed);
    const bool peer_takes_opus = negotiation && negotiation->usable_formats().opus;
    // Tried on the first unmuted piece after the peer accepts Opus; a failure is remembered, so
    // construction is not repeated every 20 ms.
    if (peer_takes_opus && !opus_ && !opus_failed_) {
        try {
            opus_ = std::make_unique<OpusChunkEncoder>();
            console_line(QStringLiteral("✓ Audio: Opus, %1 ms frames")
                             .arg(MicrophoneCapture::CAPTURE_PERIOD_FRAMES * 1000 / VOICE_SAMPLE_RATE));
        } catch (const std::exception& e) {
            opus_failed_ = true;  // the blocks go on as before
            console_line(QStringLiteral("Opus encoder error: %1").arg(QString::fromLocal8Bit(e.what())));
        }
    }
    const int bitrate = voice_rate->voice_bitrate_bps();
    const bool opus = peer_takes_opus && opus_;
    std::vector<QByteArray> payloads;
    if (opus) {
        // Pieces of a block begun before the peer's announcement go first, so that
        // nothing is lost at the switch.
        payloads = opus_->encode(blocks_->take_held(), bitrate);
        // Appended behind the held samples' payloads, because the loop below posts in vector order
        // and the sound must stay in capture order.
        for (QByteArray& p : opus_->encode(piece, bitrate)) payloads.push_back(std::move(p));
        opus_bitrate_bps = opus_->bitrate_bps();
    } else {
        payloads = blocks_->encode(piece, bitrate);
    }
    for (QByteArray& payload : payloads) {
        if (sender_->ended()) break;  // the connection failed: the reader reports it
        sender_->post(SendKind::Audio, DataPacketType::MEDIA, std::move(payload));
        packets_sent.fetch_add(1);
        if (opus) {
            opus_frames_sent.fetch_add(1, std::memory_order_relaxed);
        } else {
            audio_blocks_sent.fetch_add(1);
        }
    }
}
