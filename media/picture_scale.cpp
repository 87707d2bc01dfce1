/*
 * Resizes a picture, choosing the interpolation by how far it shrinks.
 */
#include "media/picture_scale.h"

#include <opencv2/imgproc.hpp>

cv::Mat scaled_picture(const cv::Mat& picture, cv::Size size) {
    if (picture.empty() || picture.size() == size) return picture;
    // Either side suffices: 640x480 to 320x240 is exactly half and stays bilinear, 319x240 is
    // averaged.
    const bool far_smaller = size.width * 2 < picture.cols || size.height * 2 < picture.rows;
    cv::Mat out;
    cv::resize(picture, out, size, 0, 0, far_smaller ? cv::INTER_AREA : cv::INTER_LINEAR);
    return out;
}
