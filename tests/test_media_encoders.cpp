// The senders' encoders on their own: the original form's blocks byte for byte and what a
// block held at a switch, Opus frames numbered through a gap, and VP8 chunks whose numbers
// and references let a receiver throw away exactly the droppable ones.

#include "media/media_encoder.h"
#include "media/media_format.h"
#include "media/media_payload.h"
#include "media/opus_codec.h"
#include "media/vp8_codec.h"
#include "tests/support/audio_test_support.h"
#include "tests/support/test_support.h"

#include <QtEndian>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using Chunk = testing_support::MediaChunk;
using testing_support::media_chunks;

// 20 ms pieces of one 440 Hz tone at the call's rate, numbered from `first`.
std::vector<float> tone_piece(int first) {
    return audio_test::sine(440.0, VOICE_SAMPLE_RATE, (long long)first * OpusVoiceEncoder::FRAME_SAMPLES,
                            OpusVoiceEncoder::FRAME_SAMPLES, 0.5f);
}

// The original block's samples: 960 floats after 'A' and the big-endian length.
std::vector<float> block_samples(const QByteArray& payload) {
    EXPECT_EQ(payload.size(), 5 + 3840);
    EXPECT_EQ(payload[0], 'A');
    EXPECT_EQ(qFromBigEndian<quint32>(payload.constData() + 1), 3840u);
    return audio_test::float_samples(QByteArrayView(payload).sliced(5));
}

// How far a block's samples are from the tone sampled at 16 kHz, after the first `from`
// (the resampling filter's delay is 1.25 ms).
double distance_from_tone(const std::vector<float>& block, long long first_sample_16k, size_t from) {
    double worst = 0.0;
    for (size_t n = from; n < block.size(); ++n) {
        const double t = double(first_sample_16k + (long long)n) / ORIGINAL_VOICE_RATE - 0.00125;
        worst = std::max(worst, std::abs(double(block[n]) - 0.5 * std::sin(2 * M_PI * 440.0 * t)));
    }
    return worst;
}

TEST(FloatBlockEncoder, ThreePiecesMakeOneBlockOfTheToneAt16kHz) {
    FloatBlockEncoder blocks;
    std::vector<std::vector<float>> sent;
    for (int k = 0; k < 6; ++k) {
        for (QByteArray& p : blocks.encode(tone_piece(k), 24000)) sent.push_back(block_samples(p));
        EXPECT_EQ(sent.size(), size_t((k + 1) / 3)) << "a block goes the moment its third piece is in";
    }
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(sent[0].size(), 960u);
    EXPECT_LT(distance_from_tone(sent[0], 0, 40), 0.01);
    EXPECT_LT(distance_from_tone(sent[1], 960, 0), 0.01) << "the second block follows the first without a seam";
    EXPECT_TRUE(blocks.take_held().empty()) << "a block sent holds nothing back";
}

TEST(FloatBlockEncoder, WhatIsHeldIsGivenUpOnceAndTheNextBlockStartsAfresh) {
    FloatBlockEncoder blocks;
    blocks.encode(tone_piece(0), 0);
    blocks.encode(tone_piece(1), 0);
    std::vector<float> both = tone_piece(0);
    for (float v : tone_piece(1)) both.push_back(v);
    EXPECT_EQ(blocks.take_held(), both) << "at the call's rate, as read";
    EXPECT_TRUE(blocks.take_held().empty());
    EXPECT_TRUE(blocks.encode(tone_piece(10), 0).empty());
    EXPECT_TRUE(blocks.encode(tone_piece(11), 0).empty());
    const std::vector<QByteArray> out = blocks.encode(tone_piece(12), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_LT(distance_from_tone(block_samples(out[0]), 10 * 320, 40), 0.01);
}

TEST(OpusChunkEncoder, EachPieceIsAFrameOfItsOwnNumberedInOrder) {
    OpusChunkEncoder opus;
    OpusVoiceDecoder decoder;
    std::vector<float> tone(OpusVoiceEncoder::FRAME_SAMPLES);
    // What a switch hands over: two pieces held for a block, then the piece just read.
    std::vector<float> held(2 * tone.size());
    for (size_t i = 0; i < held.size(); ++i) held[i] = 0.3f * std::sin(2 * M_PI * 440.0 * double(i) / VOICE_SAMPLE_RATE);
    // The held sound is two frames long, so this one call returns two payloads, and the piece
    // after it adds the third.
    std::vector<QByteArray> out = opus.encode(held, 16000);
    for (QByteArray& p : opus.encode(tone, 16000)) out.push_back(p);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(opus.bitrate_bps(), 16000);
    for (size_t i = 0; i < out.size(); ++i) {
        const auto chunks = media_chunks(out[i]);
        ASSERT_EQ(chunks.size(), 1u);
        ASSERT_EQ(chunks[0].tag, 'O');
        const std::optional<OpusChunk> chunk = parse_opus_chunk(chunks[0].data);
        ASSERT_TRUE(chunk);
        // The numbering runs on across calls: 0 and 1 come from the held sound, 2 from the second
        // call.
        EXPECT_EQ(chunk->sequence, i);
        EXPECT_EQ(decoder.decode(chunk->packet).size(), size_t(OpusVoiceEncoder::FRAME_SAMPLES));
    }
    EXPECT_TRUE(opus.encode(std::vector<float>(100), 16000).empty()) << "less than a frame makes none";
}

// A camera-like picture: a gradient with a disc moving across it.
cv::Mat picture(int number, cv::Size size = {320, 240}) {
    cv::Mat frame(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) frame.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(x / 2), uchar(y), 110);
    }
    // The disc's centre moves 9 pixels per number and wraps at the width. At number 0 it sits on
    // the left edge, where OpenCV clips the half that falls outside.
    cv::circle(frame, {(number * 9) % size.width, size.height / 2}, size.height / 6, cv::Scalar(30, 40, 220), cv::FILLED);
    return frame;
}

TEST(JpegPictureEncoder, APictureIsOneJpegAtTheQualityAsked) {
    JpegPictureEncoder jpeg;
    PictureTarget fine, coarse;
    fine.jpeg_quality = 90;
    coarse.jpeg_quality = 20;
    const auto a = jpeg.encode(picture(1), fine);
    const auto b = jpeg.encode(picture(1), coarse);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->kind, SendKind::Video);
    // Both encodings start from the same picture, so the difference in size comes from the quality
    // alone.
    EXPECT_GT(a->bytes, b->bytes);
    const auto chunks = media_chunks(a->payload);
    ASSERT_EQ(chunks.size(), 1u);
    ASSERT_EQ(chunks[0].tag, 'V');
    EXPECT_EQ(chunks[0].data.size(), a->bytes);
    // The Mat is only a one-row view of the chunk's bytes, without a copy, so chunks must outlive
    // the decoding. The const_cast is there because the constructor takes a non-const pointer;
    // imdecode only reads.
    const cv::Mat back = cv::imdecode(cv::Mat(1, int(chunks[0].data.size()), CV_8UC1, const_cast<char*>(chunks[0].data.constData())), cv::IMREAD_COLOR);
    EXPECT_EQ(back.size(), cv::Size(320, 240));
    EXPECT_FALSE(jpeg.encode(cv::Mat(), fine)) << "no picture, no chunk";
}

// Pictures made as the queue asks (some droppable, one keyframe on request, a size change)
// carry numbers and references by which a receiver that throws away every droppable one
// still decodes all the others.
TEST(Vp8PictureEncoder, NumbersAndReferencesLetTheDroppablePicturesGo) {
    Vp8PictureEncoder vp8;
    Vp8Decoder decoder;
    struct Step {
        bool droppable;
        bool keyframe_asked;
        cv::Size size;
    };
    std::vector<Step> steps;
    for (int i = 0; i < 24; ++i) {
        // Droppable pictures are asked for at steps 1, 4, 7 and so on to 22, eight in all. The
        // keyframes fall at 0 (first), 12 (asked) and 18 (new size), all multiples of 3, so no
        // step is both.
        steps.push_back({i % 3 == 1, i == 12, i < 18 ? cv::Size(320, 240) : cv::Size(480, 360)});
    }
    std::optional<uint32_t> last_kept;
    uint32_t expected_number = 0;
    int decoded = 0, keyframes = 0, dropped = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        PictureTarget target;
        target.fps = 15;
        target.bitrate_kbps = 600;
        target.droppable = steps[i].droppable;
        target.keyframe = steps[i].keyframe_asked;
        const auto out = vp8.encode(picture(int(i), steps[i].size), target);
        ASSERT_TRUE(out);
        const auto chunks = media_chunks(out->payload);
        ASSERT_EQ(chunks.size(), 1u);
        ASSERT_EQ(chunks[0].tag, 'P');
        const std::optional<Vp8Chunk> chunk = parse_vp8_chunk(chunks[0].data);
        ASSERT_TRUE(chunk);
        // Numbers start at 1 and count droppable pictures too, so a receiver that drops some sees
        // gaps in them.
        EXPECT_EQ(chunk->number, ++expected_number);
        EXPECT_EQ(chunk->keyframe, out->keyframe);
        // The test for i == 0 must come first, as it keeps steps[i - 1] from being read before the
        // start.
        const bool must_be_key = i == 0 || steps[i].keyframe_asked || steps[i].size != steps[i - 1].size;
        EXPECT_EQ(chunk->keyframe, must_be_key);
        EXPECT_EQ(chunk->droppable, steps[i].droppable && !must_be_key);
        EXPECT_EQ(out->kind, chunk->droppable ? SendKind::Video : SendKind::VideoStream);
        // A keyframe names itself, so last_kept is not needed at step 0. Number 2 is droppable and
        // builds on 1; number 3 also builds on 1, not on 2, which is why 2 can go.
        EXPECT_EQ(chunk->builds_on, chunk->keyframe ? chunk->number : *last_kept);
        if (chunk->droppable) {
            ++dropped;  // thrown away unsent, as the queue may
            // Skipping the rest keeps a dropped picture away from the decoder and out of
            // last_kept, so the next picture is checked against the last one kept.
            continue;
        }
        last_kept = chunk->number;
        keyframes += chunk->keyframe ? 1 : 0;
        // The same decoder runs through all the steps, so a picture that leaned on a dropped one
        // would be decoded from the wrong reference.
        const Vp8Decoder::Result result = decoder.decode(chunk->frame);
        ASSERT_EQ(result.status, Vp8Decoder::Status::Picture);
        EXPECT_EQ(result.bgr.size(), steps[i].size);
        ++decoded;
    }
    EXPECT_EQ(keyframes, 3);
    EXPECT_GT(dropped, 5);
    EXPECT_EQ(decoded + dropped, 24);
}

}  // namespace
