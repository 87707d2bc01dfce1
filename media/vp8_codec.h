#pragma once

// The video codec spoken between two Vostrels: VP8 through libvpx, set up for a real-time
// call on a small machine (one thread, constant bitrate, no lookahead, keyframes only on
// request). The encoder takes the camera's BGR pictures, the decoder gives BGR pictures
// back; libvpx's own headers stay inside vp8_codec.cpp.

#include <QByteArray>
#include <QByteArrayView>

#include <opencv2/core.hpp>

#include <memory>
#include <optional>
#include <utility>

struct Vp8EncoderSettings {
    int width = 480;  // the picture is scaled to this size by the caller; encode() takes it as it is
    int height = 360;
    int fps = 15;            // the expected frame rate (the timebase and rate control)
    int bitrate_kbps = 400;  // constant bitrate target
};

struct Vp8Frame {
    QByteArray data;  // one compressed VP8 frame
    bool keyframe = false;
    bool droppable = false;  // no later frame refers to it: it may be thrown away unsent
};

class Vp8Encoder {
public:
    // The largest picture side encode() takes.
    static constexpr int MAX_SIDE = 4096;

    Vp8Encoder();
    ~Vp8Encoder();
    Vp8Encoder(const Vp8Encoder&) = delete;
    Vp8Encoder& operator=(const Vp8Encoder&) = delete;

    // One BGR picture (CV_8UC3, any even or odd size up to 4096x4096). The encoder is (re)made
    // when the picture's size differs from the last one's (the first frame after is a keyframe).
    // Settings' fps and bitrate changes apply without a new encoder. fps is taken within
    // 1..120, bitrate_kbps within 10..100000.
    // force_keyframe: this frame is a keyframe. droppable: encode it so that no later frame
    // refers to it (neither its pictures nor its probability updates), ignored for keyframes.
    // Returns nothing when the encoder chose to drop the frame (rate control) or failed;
    // never throws for a bad picture (empty, wrong type: nothing). A keyframe that was due
    // (asked for, or the first of an encoder) and not delivered is made from the next frame.
    std::optional<Vp8Frame> encode(const cv::Mat& bgr, const Vp8EncoderSettings& settings, bool force_keyframe = false,
                                   bool droppable = false);
    // Frames that came out of encode() so far.
    long long frames_encoded() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The width and height a VP8 keyframe announces in its header (RFC 6386 section 9.1: the
// 3-byte frame tag, the start code 9d 01 2a, two 14-bit little-endian sizes); nothing for
// an inter frame or bytes that are not a keyframe header.
std::optional<std::pair<int, int>> vp8_keyframe_size(QByteArrayView frame);

class Vp8Decoder {
public:
    // A received frame larger than this is refused without being looked at.
    static constexpr qsizetype MAX_FRAME_BYTES = 4 * 1024 * 1024;

    enum class Status { Picture, NoPicture, NeedKeyframe };
    struct Result {
        Status status;
        cv::Mat bgr;  // CV_8UC3 when status == Picture
    };
    explicit Vp8Decoder(int max_side = 4096);
    ~Vp8Decoder();
    Vp8Decoder(const Vp8Decoder&) = delete;
    Vp8Decoder& operator=(const Vp8Decoder&) = delete;

    // One received frame. Until a keyframe has been decoded, inter frames give NeedKeyframe
    // without being decoded. A keyframe whose announced size exceeds max_side on either
    // side (or is 0), a frame of 0 bytes or more than 4 MiB, and a frame libvpx refuses or
    // marks corrupted all give NeedKeyframe and the decoder then waits for the next keyframe
    // (it resets itself: the references are gone). After a refused frame the next inter
    // frames are not decoded either.
    // NoPicture: decoded but no picture came out (rare). Never throws, never crashes on garbage.
    // What the bytes cannot tell: an inter frame carries no size and no reference number, so
    // an inter frame whose reference never arrived (a lost frame that was not droppable, or
    // the keyframe of a larger picture) is decoded against the wrong picture without notice.
    // libvpx notices only when the frame runs out of data (the new picture is smaller); the
    // caller that knows of a gap calls reset().
    Result decode(QByteArrayView frame);
    // Forget the references: the next frame must be a keyframe (a recording that starts).
    void reset();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
