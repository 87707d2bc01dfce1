#pragma once

// A camera for tests and measurements, installed behind the camera seam: it yields real
// BGR frames (a moving pattern) whose frame number is written into a row of black and
// white blocks along the top edge, coarse enough to survive JPEG and scaling, so that a
// receiver can read back which frame it got.

#include "platform/camera_source.h"

#include <QImage>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

struct SyntheticCameraOptions {
    int width = 480;
    int height = 360;
    // Frames per second the reads are paced to, like a real camera; 0 for no pacing.
    double fps = 15.0;
    // Backends (cv::CAP_V4L2, cv::CAP_ANY, …) on which the camera does not open.
    std::set<int> refused_apis;
    // Opens but never delivers a frame.
    bool delivers_frames = true;
    // Only this camera index opens.
    int index = 0;
    // When not empty, every read throws a std::runtime_error with it.
    std::string read_error;
    // Called on the reading thread at the moment a read delivers frame `number`, before
    // the picture is drawn: the frame's capture time for latency measurements.
    std::function<void(int number)> on_capture;
};

class SyntheticCamera : public CameraCapture {
public:
    // `held`, when given, counts the cameras open: raised here when opened, lowered by
    // the release (or the destruction of an open one).
    SyntheticCamera(const SyntheticCameraOptions& options, bool opened,
                    std::shared_ptr<std::atomic<int>> held = nullptr);
    ~SyntheticCamera() override { release(); }

    bool isOpened() const override { return opened_; }
    bool set(int property, double value) override;
    double get(int property) const override;  // its size and frame rate
    bool grab() override;
    bool read(cv::Mat& frame) override;
    void release() override;

    // Frames grabbed or read so far; the next frame carries this number.
    int frames_delivered() const { return next_frame_; }  // any thread

private:
    void pace();

    SyntheticCameraOptions options_;
    bool opened_;
    std::shared_ptr<std::atomic<int>> held_;
    std::atomic<int> next_frame_{0};
    double next_due_ = 0.0;  // steady-clock seconds
};

// Draws frame `number` (0 to 65535) as the synthetic camera does.
cv::Mat synthetic_frame(int number, int width, int height);

// Reads the frame number back from a frame of the synthetic camera (BGR or a QImage,
// any size it was scaled to); nothing when the marker blocks are not found.
std::optional<int> read_frame_number(const cv::Mat& bgr);
std::optional<int> read_frame_number(const QImage& image);

// Installs the synthetic camera as the camera factory while it lives; the previous
// (default OpenCV) factory comes back when it goes. Counts the cameras opened.
class SyntheticCameraInstall {
public:
    explicit SyntheticCameraInstall(SyntheticCameraOptions options = {});
    ~SyntheticCameraInstall();
    SyntheticCameraInstall(const SyntheticCameraInstall&) = delete;
    SyntheticCameraInstall& operator=(const SyntheticCameraInstall&) = delete;

    int opened() const { return *opened_; }
    // Of those, the ones not yet released.
    int held() const { return *held_; }

private:
    std::shared_ptr<std::atomic<int>> opened_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);
};
