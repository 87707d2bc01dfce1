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

// The BGR image as a QImage that owns its pixels, in the raster engine's own format
// (RGB32), so that painting it is a plain copy with no conversion on the GUI thread.
QImage rgb_image_of(const cv::Mat& bgr);
