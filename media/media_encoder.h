#pragma once

// The encoders behind the two media senders, one small interface per stream. The voice's
// take the microphone's 20 ms pieces, the pictures' take camera pictures already scaled to
// the size to be sent; both give back the data of whole MEDIA packets. The original form's
// encoders (60 ms float blocks, JPEG) are the ones every peer decodes; Opus and VP8 go only
// to a peer that announced them.

#include "media/voice_resampler.h"
#include "net/send_kind.h"

#include <QByteArray>

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

class OpusVoiceEncoder;
class Vp8Encoder;

class VoiceEncoder {
public:
    virtual ~VoiceEncoder() = default;
    // One piece of sound; the payloads now ready to be sent, each a MEDIA packet of its
    // own (none while a block is still being filled). `bitrate_bps`: what the link leaves
    // the voice, for an encoder that can follow it.
    virtual std::vector<QByteArray> encode(std::span<const float> piece, int bitrate_bps) = 0;
    // Gives up the sound held for a block not yet whole.
    virtual std::vector<float> take_held() { return {}; }
    // The bitrate in use; 0 for a form without one.
    virtual int bitrate_bps() const { return 0; }
};

// The original form: each 60 ms of sound brought down to 16 kHz, its 960 floats in an
// "A" chunk, sent the moment its last piece is in.
class FloatBlockEncoder final : public VoiceEncoder {
public:
    FloatBlockEncoder();
    std::vector<QByteArray> encode(std::span<const float> piece, int bitrate_bps) override;
    // The sound of the block begun, at the call's rate; the next block starts afresh.
    std::vector<float> take_held() override;

private:
    std::vector<float> block_;  // at the call's rate
    size_t filled_ = 0;
    VoiceDownsampler down_{ORIGINAL_RATE_FACTOR};
};

// Each 20 ms piece as one Opus frame in an "O" chunk, numbered; a frame the encoder gives
// up still takes its number, so that the receiver conceals the gap.
class OpusChunkEncoder final : public VoiceEncoder {
public:
    // Throws std::runtime_error when libopus refuses to make the encoder.
    OpusChunkEncoder();
    ~OpusChunkEncoder() override;
    std::vector<QByteArray> encode(std::span<const float> piece, int bitrate_bps) override;
    int bitrate_bps() const override;

private:
    std::unique_ptr<OpusVoiceEncoder> opus_;
    uint16_t sequence_ = 0;
};

// What a picture is to be made as.
struct PictureTarget {
    int fps = 15;
    int jpeg_quality = 55;
    int bitrate_kbps = 400;
    bool keyframe = false;   // asked for by the peer
    bool droppable = false;  // the queue is long: make one that no later picture needs
};

struct EncodedPicture {
    QByteArray payload;               // one MEDIA packet's data
    SendKind kind = SendKind::Video;  // how the send queue treats it
    bool keyframe = false;
    qsizetype bytes = 0;  // of the compressed picture alone
};

class PictureEncoder {
public:
    virtual ~PictureEncoder() = default;
    // One picture (BGR, at the size it is to be sent); nothing when none was made.
    virtual std::optional<EncodedPicture> encode(const cv::Mat& picture, const PictureTarget& target) = 0;
};

// The original form: each picture a JPEG of its own in a "V" chunk.
class JpegPictureEncoder final : public PictureEncoder {
public:
    std::optional<EncodedPicture> encode(const cv::Mat& picture, const PictureTarget& target) override;
};

// VP8 in "P" chunks, each numbered with the number of the picture it builds on. The first
// picture, and one after a size change, is a keyframe. A droppable picture is sent as
// plain video (the queue may give it up); every other one as part of the stream.
class Vp8PictureEncoder final : public PictureEncoder {
public:
    // libvpx's encoder is made at the first picture (and remade at a size change); a picture
    // it cannot encode gives nothing.
    Vp8PictureEncoder();
    ~Vp8PictureEncoder() override;
    std::optional<EncodedPicture> encode(const cv::Mat& picture, const PictureTarget& target) override;

private:
    std::unique_ptr<Vp8Encoder> vp8_;
    uint32_t number_ = 0;
    std::optional<uint32_t> reference_;  // the newest picture sent that later ones may build on
};
