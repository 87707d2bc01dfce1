/*
 * Opens a camera through the installed factory or, when none is installed, through OpenCV's
 * VideoCapture. Any thread may open a camera or swap the factory.
 */
#include "platform/camera_source.h"

#include <opencv2/videoio.hpp>

#include <mutex>

namespace {

class OpenCvCamera : public CameraCapture {
public:
    OpenCvCamera(int index, int api) : cap_(index, api) {}
    bool isOpened() const override { return cap_.isOpened(); }
    bool set(int property, double value) override { return cap_.set(property, value); }
    double get(int property) const override { return cap_.get(property); }
    bool grab() override { return cap_.grab(); }
    bool read(cv::Mat& frame) override { return cap_.read(frame); }
    void release() override { cap_.release(); }

private:
    cv::VideoCapture cap_;
};

std::mutex factory_mutex;
CameraFactory current_factory;

}  // namespace

std::unique_ptr<CameraCapture> open_camera(int index, int api_preference) {
    CameraFactory factory;
    {
        // The factory is copied and the lock released before it runs, so a slow open holds up no
        // other thread and a factory that calls set_camera_factory does not deadlock.
        std::lock_guard guard(factory_mutex);
        factory = current_factory;
    }
    if (factory) return factory(index, api_preference);
    return std::make_unique<OpenCvCamera>(index, api_preference);
}

void set_camera_factory(CameraFactory factory) {
    std::lock_guard guard(factory_mutex);
    current_factory = std::move(factory);
}
