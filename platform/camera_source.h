#pragma once

// The one seam through which the program opens a camera. By default it is OpenCV's
// VideoCapture by index; tests install a factory that presents synthetic cameras. It sits
// below the media senders and the device catalogue alike, as PortAudio's streams do.

#include <opencv2/core/mat.hpp>

#include <functional>
#include <memory>

class CameraCapture {
public:
    virtual ~CameraCapture() = default;
    virtual bool isOpened() const = 0;
    virtual bool set(int property, double value) = 0;
    // A property's value as the camera reports it (cv::CAP_PROP_FPS, …); 0 when unknown.
    virtual double get(int /*property*/) const { return 0; }
    virtual bool grab() = 0;
    virtual bool read(cv::Mat& frame) = 0;
    virtual void release() = 0;
};

using CameraFactory = std::function<std::unique_ptr<CameraCapture>(int index, int api_preference)>;

// Opens camera `index` with the given OpenCV API preference (cv::CAP_V4L2, cv::CAP_ANY, …).
// Never returns null; the capture may be closed. OpenCV failures may throw cv::Exception.
std::unique_ptr<CameraCapture> open_camera(int index, int api_preference);

// Replaces the factory (an empty one restores OpenCV). For tests.
void set_camera_factory(CameraFactory factory);
