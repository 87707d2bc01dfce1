// A video chunk from the peer, as the window handles it: the header check, the JPEG
// decoder and the conversion for the screen. The decoder is OpenCV's (libjpeg), which is
// not instrumented; what this catches is an image that gets past the header check larger
// than it said, an allocation beyond the fuzzer's memory limit, a crash, or a decoded
// picture that the conversion mishandles.

#include "media/incoming_frame.h"
#include "media/jpeg_guard.h"

#include <opencv2/core/utils/logger.hpp>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArrayView chunk(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    cv::Mat bgr;
    try {
        bgr = decode_incoming_frame(chunk);
    } catch (const cv::Exception&) {
        return 0;  // the window prints it and goes on with the next chunk
    }
    if (bgr.empty()) return 0;

    // Only what the header check let through was decoded, at the size it declared (or
    // turned by a quarter for the EXIF orientation, which imdecode applies).
    const auto declared = jpeg_declared_size(chunk);
    if (!declared || !jpeg_frame_acceptable(chunk)) __builtin_trap();
    const QSize got(bgr.cols, bgr.rows);
    if (got != *declared && got != declared->transposed()) __builtin_trap();
    if (bgr.type() != CV_8UC3) __builtin_trap();

    const QImage image = rgb_image_of(bgr);
    if (image.size() != got || image.format() != QImage::Format_RGB32) __builtin_trap();
    const int y = bgr.rows - 1, x = bgr.cols - 1;
    const cv::Vec3b px = bgr.at<cv::Vec3b>(y, x);
    if (image.pixel(x, y) != qRgb(px[2], px[1], px[0])) __builtin_trap();
    return 0;
}
