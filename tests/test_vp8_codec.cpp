// The VP8 codec: camera-like pictures through the real encoder and decoder at call sizes
// and bitrates, keyframes only on request and after a size change, rate changes that keep
// the stream, frames thrown away unsent, the keyframe header, and hostile bytes at the
// decoder.

#include "media/vp8_codec.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using Status = Vp8Decoder::Status;

// A scene as a camera might give it: a soft gradient, a disc and a bar moving across it,
// a line of text, and a little sensor noise (the same noise for the same frame number).
cv::Mat scene(int number, cv::Size size, double noise = 2.0) {
    cv::Mat frame(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y) {
        auto* row = frame.ptr<cv::Vec3b>(y);
        for (int x = 0; x < size.width; ++x) {
            row[x] = cv::Vec3b(static_cast<uchar>(40 + x * 150 / size.width),
                               static_cast<uchar>(60 + y * 120 / size.height), static_cast<uchar>(110));
        }
    }
    const int r = std::max(1, size.height / 7);
    cv::circle(frame, {(number * 6) % std::max(1, size.width), size.height / 2}, r, cv::Scalar(30, 40, 220),
               cv::FILLED);
    const int bar_h = std::max(1, size.height / 6);
    cv::rectangle(
        frame,
        cv::Rect(size.width / 3, (number * 4) % std::max(1, size.height - bar_h), std::max(1, size.width / 5), bar_h),
        cv::Scalar(230, 190, 20), cv::FILLED);
    cv::putText(frame, "frame " + std::to_string(number), {8, size.height - 10}, cv::FONT_HERSHEY_SIMPLEX, 0.8,
                cv::Scalar(250, 250, 250), 2);
    if (noise > 0) {
        cv::Mat grain(size, CV_16SC3);
        cv::RNG rng(static_cast<uint64_t>(number) + 1);
        rng.fill(grain, cv::RNG::NORMAL, 0, noise);
        cv::Mat wide;
        frame.convertTo(wide, CV_16SC3);
        wide += grain;
        wide.convertTo(frame, CV_8UC3);
    }
    return frame;
}

Vp8EncoderSettings settings_for(cv::Size size, int kbps, int fps = 15) {
    Vp8EncoderSettings s;
    s.width = size.width;
    s.height = size.height;
    s.bitrate_kbps = kbps;
    s.fps = fps;
    return s;
}

// One picture that came out of the encoder, with the picture that went in.
struct Sent {
    int number;
    cv::Mat picture;
    Vp8Frame frame;
};

struct EncodeOptions {
    std::function<bool(int)> force_keyframe = [](int) { return false; };
    std::function<bool(int)> droppable = [](int) { return false; };
};

// Frames first .. first + count - 1 of the scene through `encoder`; dropped ones are left out.
std::vector<Sent> encode_scene(Vp8Encoder& encoder, const Vp8EncoderSettings& s, int first, int count,
                               const EncodeOptions& options = {}) {
    std::vector<Sent> out;
    const cv::Size size(s.width, s.height);
    for (int n = first; n < first + count; ++n) {
        cv::Mat picture = scene(n, size);
        auto frame = encoder.encode(picture, s, options.force_keyframe(n), options.droppable(n));
        if (frame) out.push_back({n, picture, std::move(*frame)});
    }
    return out;
}

double kbit_per_s(const std::vector<Sent>& frames, int pictures_in, int fps) {
    double bytes = 0;
    for (const auto& f : frames) bytes += double(f.frame.data.size());
    return bytes * 8.0 / 1000.0 / (double(pictures_in) / fps);
}

// A short stream of pictures of one size: a keyframe, then inter frames.
std::vector<Sent> short_stream(cv::Size size = {480, 360}, int count = 4) {
    Vp8Encoder encoder;
    auto frames = encode_scene(encoder, settings_for(size, 400), 0, count);
    EXPECT_EQ(int(frames.size()), count);
    return frames;
}

std::string status_name(Status s) {
    switch (s) {
        case Status::Picture: return "Picture";
        case Status::NoPicture: return "NoPicture";
        case Status::NeedKeyframe: return "NeedKeyframe";
    }
    return "?";
}

// ---------------------------------------------------------------------------------------
// Round trips

TEST(Vp8RoundTrip, PicturesComeBackCloseToTheOriginalsAtTheTargetRate) {
    struct Case {
        cv::Size size;
        int kbps;
        double min_mean_psnr;
    };
    const Case cases[] = {
        {{480, 360}, 400, 32.0},
        {{480, 360}, 150, 29.0},
        {{640, 480}, 800, 32.0},
        {{640, 480}, 300, 29.0},
    };
    constexpr int PICTURES = 60;  // four seconds at 15 fps
    constexpr int FORCED = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size.width) + "x" + std::to_string(c.size.height) + " at " +
                     std::to_string(c.kbps) + " kbit/s");
        Vp8Encoder encoder;
        Vp8Decoder decoder;
        EncodeOptions options;
        options.force_keyframe = [](int n) { return n == FORCED; };
        const auto sent = encode_scene(encoder, settings_for(c.size, c.kbps), 0, PICTURES, options);
        ASSERT_GE(sent.size(), size_t(PICTURES * 9 / 10)) << "the rate control dropped too many frames";
        EXPECT_EQ(encoder.frames_encoded(), (long long)sent.size());

        ASSERT_EQ(sent.front().number, 0);
        EXPECT_TRUE(sent.front().frame.keyframe);
        int keyframes_after_first = 0;
        for (size_t i = 1; i < sent.size(); ++i) {
            if (!sent[i].frame.keyframe) continue;
            ++keyframes_after_first;
            // The forced one, or the next frame if the rate control dropped that picture.
            EXPECT_GE(sent[i].number, FORCED);
            EXPECT_LT(sent[i - 1].number, FORCED);
            EXPECT_EQ(vp8_keyframe_size(sent[i].frame.data), std::pair(c.size.width, c.size.height));
        }
        EXPECT_EQ(keyframes_after_first, 1);

        double sum = 0;
        double worst = 100;
        for (const auto& s : sent) {
            const auto got = decoder.decode(s.frame.data);
            ASSERT_EQ(got.status, Status::Picture) << "frame " << s.number;
            ASSERT_EQ(got.bgr.type(), CV_8UC3);
            ASSERT_EQ(got.bgr.size(), c.size);
            const double psnr = cv::PSNR(got.bgr, s.picture);
            sum += psnr;
            worst = std::min(worst, psnr);
        }
        EXPECT_GT(sum / double(sent.size()), c.min_mean_psnr);
        EXPECT_GT(worst, c.min_mean_psnr - 5);

        // Constant bitrate: the stream's rate over the run stays near the target.
        const double rate = kbit_per_s(sent, PICTURES, 15);
        EXPECT_GT(rate, 0.6 * c.kbps);
        EXPECT_LT(rate, 1.3 * c.kbps);
    }
}

// A gentle gradient that drifts with the frame number: no edge for chroma subsampling to
// smear, so every row and column of the picture must come back close.
cv::Mat smooth(int number, cv::Size size) {
    cv::Mat frame(size, CV_8UC3);
    const int span_x = std::max(size.width, 64);
    const int span_y = std::max(size.height, 64);
    for (int y = 0; y < size.height; ++y) {
        auto* row = frame.ptr<cv::Vec3b>(y);
        for (int x = 0; x < size.width; ++x) {
            row[x] = cv::Vec3b(static_cast<uchar>(60 + x * 60 / span_x + 2 * number),
                               static_cast<uchar>(90 + y * 60 / span_y), static_cast<uchar>(150 - number));
        }
    }
    return frame;
}

// The largest mean absolute difference of any one row or column, over the three channels.
double worst_line_error(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    diff = diff.reshape(1, a.rows);  // one channel, three values a pixel
    cv::Mat rows, cols;
    cv::reduce(diff, rows, 1, cv::REDUCE_AVG, CV_64F);
    cv::reduce(diff, cols, 0, cv::REDUCE_SUM, CV_64F);
    double worst_row = 0, worst_col = 0;
    cv::minMaxLoc(rows, nullptr, &worst_row);
    for (int x = 0; x < a.cols; ++x) {
        const double col = (cols.at<double>(0, 3 * x) + cols.at<double>(0, 3 * x + 1) + cols.at<double>(0, 3 * x + 2)) /
                           (3.0 * a.rows);
        worst_col = std::max(worst_col, col);
    }
    return std::max(worst_row, worst_col);
}

TEST(Vp8RoundTrip, OddAndExtremeSizesKeepTheirSizeAndEveryLine) {
    const cv::Size sizes[] = {{1, 1},     {2, 2},     {3, 3},     {17, 9},   {481, 360},
                              {480, 361}, {481, 361}, {4096, 16}, {15, 4096}};
    for (const auto size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        Vp8Encoder encoder;
        Vp8Decoder decoder;
        for (int n = 0; n < 3; ++n) {
            SCOPED_TRACE("frame " + std::to_string(n));
            const cv::Mat picture = smooth(n, size);
            const auto frame = encoder.encode(picture, settings_for(size, 400));
            ASSERT_TRUE(frame.has_value());
            EXPECT_EQ(frame->keyframe, n == 0);
            if (n == 0) {
                EXPECT_EQ(vp8_keyframe_size(frame->data), std::pair(size.width, size.height));
            }
            const auto got = decoder.decode(frame->data);
            ASSERT_EQ(got.status, Status::Picture);
            ASSERT_EQ(got.bgr.size(), size);
            // A picture inside one macroblock is coded coarsely.
            EXPECT_GT(cv::PSNR(got.bgr, picture), size.area() >= 64 ? 30 : 25);
            // Chroma planes read from the wrong place, or a padding column taken for the
            // picture, spoil whole rows or columns while the rest may look fine.
            EXPECT_LT(worst_line_error(got.bgr, picture), 10);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Encoder

TEST(Vp8Encoder, PicturesItCannotTakeGiveNothingAndLeaveItWorking) {
    struct Case {
        const char* name;
        cv::Mat picture;
    };
    const Case cases[] = {
        {"empty", cv::Mat()},
        {"grey", cv::Mat(360, 480, CV_8UC1, cv::Scalar(100))},
        {"BGRA", cv::Mat(360, 480, CV_8UC4, cv::Scalar(1, 2, 3, 4))},
        {"float BGR", cv::Mat(360, 480, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5))},
        {"16-bit BGR", cv::Mat(360, 480, CV_16UC3, cv::Scalar(1000, 1000, 1000))},
        {"4097 wide", cv::Mat(16, 4097, CV_8UC3, cv::Scalar(9, 9, 9))},
        {"4097 high", cv::Mat(4097, 16, CV_8UC3, cv::Scalar(9, 9, 9))},
    };
    Vp8Encoder encoder;
    const auto s = settings_for({480, 360}, 400);
    for (const auto& c : cases) {
        EXPECT_FALSE(encoder.encode(c.picture, s).has_value()) << c.name;
        EXPECT_FALSE(encoder.encode(c.picture, s, true, false).has_value()) << c.name;
    }
    EXPECT_EQ(encoder.frames_encoded(), 0);

    // A picture of a different size between good ones remakes nothing: the stream goes on.
    const auto first = encoder.encode(scene(0, {480, 360}), s);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->keyframe);
    for (const auto& c : cases) EXPECT_FALSE(encoder.encode(c.picture, s).has_value()) << c.name;
    const auto next = encoder.encode(scene(1, {480, 360}), s);
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(next->keyframe);
    EXPECT_EQ(encoder.frames_encoded(), 2);
}

TEST(Vp8Encoder, BitrateAndFrameRateChangesKeepTheStream) {
    const cv::Size size(480, 360);
    Vp8Encoder encoder;
    Vp8Decoder decoder;
    struct Phase {
        int kbps;
        int fps;
    };
    // Each phase lasts three seconds; the rate is measured over its last two, once the
    // rate control has followed the change.
    const Phase phases[] = {{600, 15}, {200, 15}, {200, 30}, {500, 10}};
    int number = 0;
    bool first = true;
    for (const auto& p : phases) {
        SCOPED_TRACE(std::to_string(p.kbps) + " kbit/s at " + std::to_string(p.fps) + " fps");
        const auto s = settings_for(size, p.kbps, p.fps);
        const auto settling = encode_scene(encoder, s, number, p.fps);
        number += p.fps;
        const auto measured = encode_scene(encoder, s, number, 2 * p.fps);
        number += 2 * p.fps;
        for (const auto* part : {&settling, &measured}) {
            for (const auto& f : *part) {
                // Only the very first frame is a keyframe: no change made a new encoder.
                EXPECT_EQ(f.frame.keyframe, first) << "frame " << f.number;
                first = false;
                EXPECT_EQ(decoder.decode(f.frame.data).status, Status::Picture) << "frame " << f.number;
            }
        }
        const double rate = kbit_per_s(measured, 2 * p.fps, p.fps);
        EXPECT_GT(rate, 0.6 * p.kbps);
        EXPECT_LT(rate, 1.3 * p.kbps);
    }
}

TEST(Vp8Encoder, KeyframesAskedForComeOutWhileTheRateControlDropsFrames) {
    // At a starved bitrate the rate control drops most pictures; every keyframe asked for
    // comes out all the same, as the first frame delivered from the ask on.
    const cv::Size size(640, 480);
    Vp8Encoder encoder;
    const auto s = settings_for(size, 30);
    std::vector<int> asked;
    std::vector<int> delivered_keys;
    int dropped = 0;
    bool due = false;
    for (int n = 0; n < 90; ++n) {
        const bool force = n % 15 == 5;
        if (force) asked.push_back(n);
        due = due || force;
        const auto frame = encoder.encode(scene(n, size, 6.0), s, force);
        if (!frame) {
            ++dropped;
            continue;
        }
        if (frame->keyframe && n > 0) delivered_keys.push_back(n);
        if (due) {
            EXPECT_TRUE(frame->keyframe) << "frame " << n << " came while a keyframe was due";
        }
        due = false;
    }
    EXPECT_GT(dropped, 0) << "the rate control never dropped a frame: the case shows nothing";
    EXPECT_EQ(delivered_keys.size(), asked.size());
}

// ---------------------------------------------------------------------------------------
// Size changes

TEST(Vp8SizeChange, NewSizeStartsWithAKeyframeAndADecoderThatMissedItWaitsForOne) {
    const cv::Size big(640, 480);
    const cv::Size small(320, 240);
    Vp8Encoder encoder;
    Vp8Decoder everything;
    Vp8Decoder missed;
    const auto before = encode_scene(encoder, settings_for(big, 500), 0, 10);
    for (const auto& f : before) {
        ASSERT_EQ(everything.decode(f.frame.data).status, Status::Picture);
        ASSERT_EQ(missed.decode(f.frame.data).status, Status::Picture);
    }

    const auto after = encode_scene(encoder, settings_for(small, 300), 10, 20);
    ASSERT_GE(after.size(), 15u);
    ASSERT_EQ(after.front().number, 10);
    EXPECT_TRUE(after.front().frame.keyframe);
    EXPECT_EQ(vp8_keyframe_size(after.front().frame.data), std::pair(320, 240));
    for (size_t i = 1; i < after.size(); ++i) EXPECT_FALSE(after[i].frame.keyframe) << "frame " << after[i].number;

    for (const auto& f : after) {
        const auto got = everything.decode(f.frame.data);
        ASSERT_EQ(got.status, Status::Picture) << "frame " << f.number;
        EXPECT_EQ(got.bgr.size(), small);
        EXPECT_GT(cv::PSNR(got.bgr, f.picture), 28) << "frame " << f.number;
    }
    // The inter frames of the new size against references of the old one: never a picture.
    for (size_t i = 1; i < after.size(); ++i) {
        EXPECT_EQ(missed.decode(after[i].frame.data).status, Status::NeedKeyframe) << "frame " << after[i].number;
    }
    // The keyframe it asked for brings it back.
    const auto key = encoder.encode(scene(30, small), settings_for(small, 300), true);
    ASSERT_TRUE(key && key->keyframe);
    const auto got = missed.decode(key->data);
    ASSERT_EQ(got.status, Status::Picture);
    EXPECT_EQ(got.bgr.size(), small);
    EXPECT_EQ(everything.decode(key->data).status, Status::Picture);

    // Back to the larger size: again a new encoder and a keyframe first.
    const auto grown = encode_scene(encoder, settings_for(big, 500), 31, 10);
    ASSERT_GE(grown.size(), 8u);
    ASSERT_EQ(grown.front().number, 31);
    EXPECT_TRUE(grown.front().frame.keyframe);
    EXPECT_EQ(vp8_keyframe_size(grown.front().frame.data), std::pair(640, 480));
    for (const auto& f : grown) {
        EXPECT_EQ(f.frame.keyframe, f.number == 31) << "frame " << f.number;
        const auto picture = everything.decode(f.frame.data);
        ASSERT_EQ(picture.status, Status::Picture) << "frame " << f.number;
        EXPECT_EQ(picture.bgr.size(), big);
        EXPECT_GT(cv::PSNR(picture.bgr, f.picture), 28) << "frame " << f.number;
    }
}

// ---------------------------------------------------------------------------------------
// Droppable frames

TEST(Vp8Droppable, ThrowingAwayTheDroppableFramesLeavesTheRestIntact) {
    const cv::Size size(480, 360);
    Vp8Encoder encoder;
    EncodeOptions options;
    // Every other frame may go, the keyframe among them: a keyframe is never droppable.
    options.droppable = [](int n) { return n % 2 == 0; };
    options.force_keyframe = [](int n) { return n == 40; };
    const auto sent = encode_scene(encoder, settings_for(size, 400), 0, 60, options);
    ASSERT_GE(sent.size(), 54u);

    Vp8Decoder decoder;
    int decoded = 0;
    for (const auto& f : sent) {
        EXPECT_EQ(f.frame.droppable, f.number % 2 == 0 && !f.frame.keyframe) << "frame " << f.number;
        if (f.frame.droppable) continue;
        const auto got = decoder.decode(f.frame.data);
        ASSERT_EQ(got.status, Status::Picture) << "frame " << f.number;
        // A frame that referred to a thrown-away one would be predicted from the wrong
        // picture, with the moving shapes in the wrong places.
        EXPECT_GT(cv::PSNR(got.bgr, f.picture), 29) << "frame " << f.number;
        ++decoded;
    }
    EXPECT_GE(decoded, 27);
}

// ---------------------------------------------------------------------------------------
// Keyframe header

TEST(Vp8KeyframeSize, ReadsTheSizeOfKeyframesAndNothingElse) {
    for (const cv::Size size : {cv::Size(480, 360), cv::Size(1, 1), cv::Size(4096, 16), cv::Size(33, 4095)}) {
        Vp8Encoder encoder;
        const auto key = encoder.encode(scene(0, size, 0), settings_for(size, 400));
        ASSERT_TRUE(key && key->keyframe);
        EXPECT_EQ(vp8_keyframe_size(key->data), std::pair(size.width, size.height));
        const auto inter = encoder.encode(scene(1, size, 0), settings_for(size, 400));
        ASSERT_TRUE(inter && !inter->keyframe);
        EXPECT_EQ(vp8_keyframe_size(inter->data), std::nullopt);
    }

    const auto header = [](std::initializer_list<int> bytes) {
        QByteArray out;
        for (int b : bytes) out.append(static_cast<char>(b));
        return out;
    };
    struct Case {
        const char* name;
        QByteArray bytes;
        std::optional<std::pair<int, int>> size;
    };
    const Case cases[] = {
        {"480x360", header({0x50, 0x42, 0x00, 0x9d, 0x01, 0x2a, 0xe0, 0x01, 0x68, 0x01}), std::pair(480, 360)},
        // The scaling bits above each size are not part of it.
        {"480x360 scaled", header({0x50, 0x42, 0x00, 0x9d, 0x01, 0x2a, 0xe0, 0xc1, 0x68, 0x41}), std::pair(480, 360)},
        {"largest", header({0x50, 0x42, 0x00, 0x9d, 0x01, 0x2a, 0xff, 0x3f, 0xff, 0x3f}), std::pair(16383, 16383)},
        {"zero", header({0x50, 0x42, 0x00, 0x9d, 0x01, 0x2a, 0x00, 0x00, 0x00, 0x00}), std::pair(0, 0)},
        {"inter frame bit", header({0x51, 0x42, 0x00, 0x9d, 0x01, 0x2a, 0xe0, 0x01, 0x68, 0x01}), std::nullopt},
        {"wrong start code", header({0x50, 0x42, 0x00, 0x9d, 0x01, 0x2b, 0xe0, 0x01, 0x68, 0x01}), std::nullopt},
        {"one size byte short", header({0x50, 0x42, 0x00, 0x9d, 0x01, 0x2a, 0xe0, 0x01, 0x68}), std::nullopt},
        {"empty", QByteArray(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(vp8_keyframe_size(c.bytes), c.size) << c.name;
}

// ---------------------------------------------------------------------------------------
// Decoder

// The keyframe with its announced size rewritten.
QByteArray announcing(QByteArray key, int width, int height) {
    key[6] = static_cast<char>(width & 0xff);
    key[7] = static_cast<char>((width >> 8) & 0x3f);
    key[8] = static_cast<char>(height & 0xff);
    key[9] = static_cast<char>((height >> 8) & 0x3f);
    return key;
}

QByteArray flipped(QByteArray frame, std::initializer_list<qsizetype> at) {
    for (qsizetype i : at) frame[i] = static_cast<char>(~frame[i]);
    return frame;
}

TEST(Vp8Decoder, HostileFramesNeverGiveAPictureAndAKeyframeRecovers) {
    const auto stream = short_stream();
    const QByteArray& key = stream[0].frame.data;
    const QByteArray& inter = stream[1].frame.data;
    ASSERT_GT(key.size(), 200);

    QByteArray random(3000, '\0');
    cv::RNG rng(42);
    for (auto& b : random) b = static_cast<char>(rng.uniform(0, 256));
    QByteArray random_key = random;
    random_key[0] = static_cast<char>(random_key[0] & ~1);
    QByteArray random_inter = random;
    random_inter[0] = static_cast<char>(random_inter[0] | 1);
    // A keyframe header in front of noise: it gets past the size check into libvpx.
    QByteArray key_header_then_noise = key.left(10) + random;

    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"empty", QByteArray()},
        {"one byte, keyframe bit", QByteArray(1, '\x00')},
        {"one byte, inter bit", QByteArray(1, '\x01')},
        {"random, keyframe bit", random_key},
        {"random, inter bit", random_inter},
        {"keyframe header then noise", key_header_then_noise},
        {"announces 16383x16383", announcing(key, 16383, 16383)},
        {"announces 0x0", announcing(key, 0, 0)},
        {"announces 480x0", announcing(key, 480, 0)},
        {"announces 4097x360", announcing(key, 4097, 360)},
        {"keyframe cut after its tag", key.left(3)},
        {"keyframe cut inside its header", key.left(8)},
        {"keyframe cut after its header", key.left(10)},
        {"keyframe cut at 30 bytes", key.left(30)},
        {"keyframe cut in half", key.left(key.size() / 2)},
        {"keyframe without its last quarter", key.left(key.size() * 3 / 4)},
        {"keyframe with its start code flipped", flipped(key, {4})},
        {"keyframe with its partition size flipped", flipped(key, {1, 2})},
        {"keyframe over 4 MiB", key + QByteArray(Vp8Decoder::MAX_FRAME_BYTES - key.size() + 1, '\0')},
        {"inter frame cut after its tag", inter.left(3)},
        {"inter frame with its partition size flipped", flipped(inter, {1, 2})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both to a decoder that waits for its first keyframe and to one in a running stream.
        for (const bool running : {false, true}) {
            SCOPED_TRACE(running ? "in a running stream" : "before any keyframe");
            Vp8Decoder decoder;
            if (running) {
                ASSERT_EQ(decoder.decode(key).status, Status::Picture);
                ASSERT_EQ(decoder.decode(inter).status, Status::Picture);
            }
            const auto got = decoder.decode(c.bytes);
            EXPECT_EQ(got.status, Status::NeedKeyframe) << status_name(got.status);
            EXPECT_TRUE(got.bgr.empty());
            // The decoder reset itself: the stream's next inter frame is not decoded.
            EXPECT_EQ(decoder.decode(stream[2].frame.data).status, Status::NeedKeyframe);
            const auto again = decoder.decode(key);
            ASSERT_EQ(again.status, Status::Picture);
            EXPECT_EQ(again.bgr.size(), cv::Size(480, 360));
            EXPECT_EQ(decoder.decode(inter).status, Status::Picture);
        }
    }
}

TEST(Vp8Decoder, AFrameUpToTheByteLimitIsDecoded) {
    // Bytes after the last partition are not read: only the limit refuses the one above.
    const auto stream = short_stream();
    const QByteArray key = stream[0].frame.data;
    Vp8Decoder decoder;
    const auto got = decoder.decode(key + QByteArray(Vp8Decoder::MAX_FRAME_BYTES - key.size(), '\0'));
    ASSERT_EQ(got.status, Status::Picture);
    EXPECT_EQ(got.bgr.size(), cv::Size(480, 360));
}

TEST(Vp8Decoder, InterFramesBeforeAnyKeyframeAreNotDecoded) {
    const auto stream = short_stream();
    Vp8Decoder decoder;
    for (size_t i = 1; i < stream.size(); ++i) {
        EXPECT_EQ(decoder.decode(stream[i].frame.data).status, Status::NeedKeyframe) << "frame " << i;
    }
    EXPECT_EQ(decoder.decode(stream[0].frame.data).status, Status::Picture);
    EXPECT_EQ(decoder.decode(stream[1].frame.data).status, Status::Picture);
}

TEST(Vp8Decoder, ResetForgetsTheReferences) {
    const auto stream = short_stream();
    Vp8Decoder decoder;
    ASSERT_EQ(decoder.decode(stream[0].frame.data).status, Status::Picture);
    ASSERT_EQ(decoder.decode(stream[1].frame.data).status, Status::Picture);
    decoder.reset();
    EXPECT_EQ(decoder.decode(stream[2].frame.data).status, Status::NeedKeyframe);
    EXPECT_EQ(decoder.decode(stream[3].frame.data).status, Status::NeedKeyframe);
    const auto got = decoder.decode(stream[0].frame.data);
    ASSERT_EQ(got.status, Status::Picture);
    EXPECT_GT(cv::PSNR(got.bgr, stream[0].picture), 28);
}

TEST(Vp8Decoder, KeyframesAboveItsLargestSideAreRefused) {
    struct Case {
        cv::Size size;
        Status expected;
    };
    // A decoder for at most 320 pixels a side.
    const Case cases[] = {
        {{320, 240}, Status::Picture},      {{240, 320}, Status::Picture},      {{321, 240}, Status::NeedKeyframe},
        {{240, 321}, Status::NeedKeyframe}, {{480, 360}, Status::NeedKeyframe},
    };
    const auto small = short_stream({320, 240});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size.width) + "x" + std::to_string(c.size.height));
        Vp8Decoder decoder(320);
        const auto stream = short_stream(c.size);
        EXPECT_EQ(decoder.decode(stream[0].frame.data).status, c.expected);
        // Its inter frames follow the keyframe's fate.
        EXPECT_EQ(decoder.decode(stream[1].frame.data).status, c.expected);
        // A keyframe that fits is decoded after a refused one.
        EXPECT_EQ(decoder.decode(small[0].frame.data).status, Status::Picture);
    }
}

}  // namespace
