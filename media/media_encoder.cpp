/*
 * Turns pieces of sound and camera pictures into finished chunk payloads, in an original form and
 * a compressed form for each. Both picture encoders and both voice encoders end in
 * append_media_chunk, so the caller gets data it can send as it stands. What lasts between calls
 * is the half-filled block and downsampler, the Opus sequence number, and the VP8 numbering that
 * tells the receiver which picture each one needs.
 */
#include "media/media_encoder.h"

#include "media/media_format.h"
#include "media/media_payload.h"
#include "media/opus_codec.h"
#include "media/vp8_codec.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>

namespace {

QByteArrayView bytes_of(std::span<const float> samples) {
    return QByteArrayView(reinterpret_cast<const char*>(samples.data()), qsizetype(samples.size_bytes()));
}

}  // namespace

// --- the voice ------------------------------------------------------------------------------

FloatBlockEncoder::FloatBlockEncoder() : block_(size_t(ORIGINAL_BLOCK_SAMPLES) * ORIGINAL_RATE_FACTOR) {}

std::vector<QByteArray> FloatBlockEncoder::encode(std::span<const float> piece, int) {
    std::vector<QByteArray> out;
    while (!piece.empty()) {
        // A piece may straddle two blocks: only what still fits is copied, and the loop carries
        // the rest into the next block. With 20 ms pieces, two calls give nothing and the third
        // gives one payload.
        const size_t take = std::min(piece.size(), block_.size() - filled_);
        std::copy_n(piece.begin(), take, block_.begin() + long(filled_));
        filled_ += take;
        piece = piece.subspan(take);
        // Still short of a block means the piece is used up, and its sound waits in block_ for the
        // next call.
        if (filled_ < block_.size()) break;
        filled_ = 0;
        const std::vector<float> original = down_.process(block_);
        QByteArray payload;
        append_media_chunk(payload, AUDIO_CHUNK_TAG, bytes_of(original));
        out.push_back(std::move(payload));
    }
    return out;
}

std::vector<float> FloatBlockEncoder::take_held() {
    std::vector<float> held(block_.begin(), block_.begin() + long(filled_));
    filled_ = 0;
    // The held sound leaves by another way, so the downsampler must not carry its past into the
    // next block.
    down_.reset();
    return held;
}

OpusChunkEncoder::OpusChunkEncoder() : opus_(std::make_unique<OpusVoiceEncoder>()) {}
OpusChunkEncoder::~OpusChunkEncoder() = default;

int OpusChunkEncoder::bitrate_bps() const { return opus_->bitrate(); }

std::vector<QByteArray> OpusChunkEncoder::encode(std::span<const float> piece, int bitrate_bps) {
    std::vector<QByteArray> out;
    // Zero or less leaves the encoder at the bitrate it already has.
    if (bitrate_bps > 0) opus_->set_bitrate(bitrate_bps);
    for (; piece.size() >= size_t(OpusVoiceEncoder::FRAME_SAMPLES); piece = piece.subspan(OpusVoiceEncoder::FRAME_SAMPLES)) {
        const QByteArray packet = opus_->encode(piece.first(OpusVoiceEncoder::FRAME_SAMPLES));
        // Taken before the packet is looked at: if frame 7 comes out empty, the receiver sees 6
        // and then 8 and knows one is missing. Wraps from 65535 to 0.
        const uint16_t sequence = sequence_++;
        if (packet.isEmpty()) continue;  // a gap, made up at the receiver
        QByteArray payload;
        append_media_chunk(payload, OPUS_CHUNK_TAG, opus_chunk_data(sequence, packet));
        out.push_back(std::move(payload));
    }
    return out;
}

// --- the pictures ---------------------------------------------------------------------------

std::optional<EncodedPicture> JpegPictureEncoder::encode(const cv::Mat& picture, const PictureTarget& target) {
    std::vector<uchar> jpeg;
    if (picture.empty() || !cv::imencode(".jpg", picture, jpeg, {cv::IMWRITE_JPEG_QUALITY, target.jpeg_quality})) {
        return std::nullopt;
    }
    EncodedPicture out;
    append_media_chunk(out.payload, VIDEO_CHUNK_TAG,
                       QByteArrayView(reinterpret_cast<const char*>(jpeg.data()), qsizetype(jpeg.size())));
    out.kind = SendKind::Video;
    out.keyframe = true;
    out.bytes = qsizetype(jpeg.size());
    return out;
}

Vp8PictureEncoder::Vp8PictureEncoder() : vp8_(std::make_unique<Vp8Encoder>()) {}
Vp8PictureEncoder::~Vp8PictureEncoder() = default;

std::optional<EncodedPicture> Vp8PictureEncoder::encode(const cv::Mat& picture, const PictureTarget& target) {
    Vp8EncoderSettings settings;
    settings.width = picture.cols;
    settings.height = picture.rows;
    settings.fps = target.fps;
    settings.bitrate_kbps = target.bitrate_kbps;
    // Without a reference there is nothing to build on, so a keyframe is forced. Droppable is then
    // not asked for, since later pictures will need this one.
    const bool key = !reference_ || target.keyframe;
    const std::optional<Vp8Frame> frame = vp8_->encode(picture, settings, key, !key && target.droppable);
    if (!frame || frame->data.isEmpty()) return std::nullopt;
    // Counted only once a frame exists, so a failed encode leaves no hole in the numbers. The
    // first picture is 1.
    const uint32_t number = ++number_;
    Vp8Chunk chunk;
    chunk.keyframe = frame->keyframe;
    chunk.droppable = frame->droppable && !frame->keyframe;
    chunk.number = number;
    // For example keyframe 1 names itself, 2 builds on 1, droppable 3 builds on 2, and 4 builds on
    // 2 as well, so losing 3 harms nothing.
    chunk.builds_on = frame->keyframe ? number : reference_.value_or(0);
    chunk.frame = frame->data;
    if (!chunk.droppable) reference_ = number;
    EncodedPicture out;
    append_media_chunk(out.payload, VP8_CHUNK_TAG, vp8_chunk_data(chunk));
    out.kind = chunk.droppable ? SendKind::Video : SendKind::VideoStream;
    out.keyframe = frame->keyframe;
    out.bytes = frame->data.size();
    return out;
}
