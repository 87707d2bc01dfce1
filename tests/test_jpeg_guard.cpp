// The header check that runs before an incoming image is decoded.

#include "media/jpeg_guard.h"
#include "media/media_payload.h"
#include "media/video_decoder.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QImage>
#include <QObject>

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

namespace {

QByteArray encode(int w, int h, const char* ext = ".jpg") {
    cv::Mat img(h, w, CV_8UC3, cv::Scalar(10, 120, 200));
    std::vector<uchar> out;
    cv::imencode(ext, img, out);
    return QByteArray(reinterpret_cast<const char*>(out.data()), static_cast<qsizetype>(out.size()));
}

// A JPEG whose frame header is rewritten to declare w x h (the rest stays as it was).
QByteArray declaring(int w, int h) {
    QByteArray jpeg = encode(16, 16);
    const qsizetype sof = jpeg.indexOf(QByteArray("\xFF\xC0", 2));
    jpeg[sof + 5] = static_cast<char>(h >> 8);
    jpeg[sof + 6] = static_cast<char>(h & 0xFF);
    jpeg[sof + 7] = static_cast<char>(w >> 8);
    jpeg[sof + 8] = static_cast<char>(w & 0xFF);
    return jpeg;
}

// A stuffed zero where a marker should be, then the 65535 x 65535 image, then a small
// frame header. A decoder skips the stuffed zero as garbage and decodes the big frame; a
// reader that took the two bytes after it for a segment length would jump straight to
// the small header.
QByteArray frame_hidden_behind_a_stuffed_zero() {
    const QByteArray real = declaring(65535, 65535);
    const QByteArray small("\xFF\xC0\x00\x11\x08\x00\x10\x00\x10\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 19);
    const int jump = 2 + static_cast<int>(real.size()) - 2;  // its own two bytes and the image after its SOI
    QByteArray out("\xFF\xD8\xFF\x00", 4);
    out += static_cast<char>(jump >> 8);
    out += static_cast<char>(jump & 0xFF);
    out += real.mid(2);
    out += small;
    return out;
}

TEST(JpegGuard, ReadsTheDeclaredSizeOfRealImages) {
    for (auto [w, h] : {std::pair{480, 360}, std::pair{1, 1}, std::pair{4096, 16}, std::pair{640, 4096}}) {
        EXPECT_EQ(jpeg_declared_size(encode(w, h)), QSize(w, h)) << w << "x" << h;
        EXPECT_TRUE(jpeg_frame_acceptable(encode(w, h))) << w << "x" << h;
    }
}

TEST(JpegGuard, RefusesOversizedNonJpegAndTruncatedInput) {
    struct Case {
        const char* name;
        QByteArray data;
    };
    const Case refused[] = {
        {"65535 x 65535", declaring(65535, 65535)},
        {"4097 wide", declaring(4097, 10)},
        {"4097 high", declaring(10, 4097)},
        {"zero width", declaring(0, 10)},
        {"png", encode(32, 32, ".png")},
        {"text", QByteArray("not an image at all")},
        {"empty", QByteArray()},
        {"only SOI", QByteArray("\xFF\xD8", 2)},
        {"cut before the frame header", encode(480, 360).left(20)},
        {"frame header hidden behind a stuffed zero", frame_hidden_behind_a_stuffed_zero()},
    };
    for (const Case& c : refused) EXPECT_FALSE(jpeg_frame_acceptable(c.data)) << c.name;
    EXPECT_EQ(jpeg_declared_size(declaring(65535, 65535)), QSize(65535, 65535));
}

TEST(JpegGuard, TheDecoderDecodesOnlyAcceptableFrames) {
    VideoDecoder decoder;
    std::vector<QSize> pictures;
    QObject context;
    QObject::connect(&decoder, &VideoDecoder::frame_ready, &context,
                     [&](const QImage& image) { pictures.push_back(image.size()); });
    decoder.start();
    long long fed = 0;
    auto feed = [&](const QByteArray& image) {
        decoder.submit(image);
        ++fed;
        ASSERT_TRUE(testing_support::wait_until([&] { return decoder.frames_taken.load() == fed; }, 10000));
        QCoreApplication::processEvents();
    };
    feed(declaring(65535, 65535));
    feed(encode(32, 32, ".png"));
    EXPECT_TRUE(pictures.empty());
    EXPECT_EQ(decoder.frames_decoded, 0);
    feed(encode(480, 360));
    ASSERT_TRUE(testing_support::wait_until([&] { return !pictures.empty(); }, 10000));
    EXPECT_EQ(pictures, std::vector<QSize>{QSize(480, 360)});
}

}  // namespace
