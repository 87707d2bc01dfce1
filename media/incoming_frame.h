#pragma once

// A video chunk from the peer turned into a picture, apart from the window: the header
// check, the decoding and the conversion for the screen.

#include <QByteArrayView>
#include <QImage>

#include <opencv2/core.hpp>

// The chunk's JPEG image decoded as three-channel BGR, or an empty matrix when the header
// check refuses it or it does not decode. OpenCV's own failures are thrown as
// cv::Exception.
cv::Mat decode_incoming_frame(QByteArrayView jpeg);

// The BGR image as an RGB888 QImage that owns its pixels.
QImage rgb_image_of(const cv::Mat& bgr);
