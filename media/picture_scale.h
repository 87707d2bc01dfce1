#pragma once

// Pictures brought to another size: the camera's to the size a call sends, a received one
// to the size of the view.

#include <opencv2/core.hpp>

// `picture` at `size` (the picture itself when it has that size already). A picture made
// smaller by less than half on each side is interpolated bilinearly, where every source
// pixel still counts; OpenCV's area averaging is four to five times slower at such
// factors (1.1 ms against 0.23 ms for 640x480 to 480x360) for a picture that differs by
// less than the codecs' own loss. Smaller still, the area average keeps detail from
// folding back; larger, bilinear. Throws cv::Exception as cv::resize does.
cv::Mat scaled_picture(const cv::Mat& picture, cv::Size size);
