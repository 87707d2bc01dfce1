#include "media/incoming_frame.h"

#include "media/jpeg_guard.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

cv::Mat decode_incoming_frame(QByteArrayView jpeg) {
    // Only a JPEG image of sane size reaches the decoder: a header is cheap to read,
    // a 65535 x 65535 picture is not cheap to decode.
    if (!jpeg_frame_acceptable(jpeg)) return {};
    const cv::Mat encoded(1, static_cast<int>(jpeg.size()), CV_8UC1,
                          const_cast<char*>(jpeg.data()));  // imdecode only reads it
    return cv::imdecode(encoded, cv::IMREAD_COLOR);
}

QImage rgb_image_of(const cv::Mat& bgr) {
    // RGB32 is 0xffRRGGBB per pixel, which in memory (little-endian) is B, G, R, 255:
    // what BGR → BGRA makes.
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "RGB32 laid out as BGRA bytes");
    QImage image(bgr.cols, bgr.rows, QImage::Format_RGB32);
    if (image.isNull()) return image;
    cv::Mat bgra(bgr.rows, bgr.cols, CV_8UC4, image.bits(), static_cast<size_t>(image.bytesPerLine()));
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);  // same size and type: written in place
    return image;
}
