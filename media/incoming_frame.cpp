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
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    const QImage view(rgb.data, rgb.cols, rgb.rows, static_cast<qsizetype>(rgb.step), QImage::Format_RGB888);
    return view.copy();  // the converted pixels do not outlive this function
}
