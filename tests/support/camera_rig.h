#pragma once

// Synthetic cameras behind the camera seam, for device tests: each index is missing,
// opens and yields real BGR frames, opens but yields nothing, or throws as OpenCV does.
// The rig records every open (index and API preference) and every release.

#include "platform/camera_source.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace testing_support {

enum class CameraBehaviour { Missing, Frames, NoFrames, Throws };

class CameraRig {
public:
    explicit CameraRig(std::map<int, CameraBehaviour> cameras) : state_(std::make_shared<State>()) {
        state_->cameras = std::move(cameras);
        set_camera_factory([state = state_](int index, int api) -> std::unique_ptr<CameraCapture> {
            state->opens.emplace_back(index, api);
            const auto it = state->cameras.find(index);
            const CameraBehaviour behaviour = it == state->cameras.end() ? CameraBehaviour::Missing : it->second;
            if (behaviour == CameraBehaviour::Throws) {
                throw cv::Exception(cv::Error::StsError, "synthetic camera failure", "open", __FILE__, __LINE__);
            }
            return std::make_unique<Capture>(state, behaviour);
        });
    }
    ~CameraRig() { set_camera_factory({}); }
    CameraRig(const CameraRig&) = delete;
    CameraRig& operator=(const CameraRig&) = delete;

    // Changes what an index does from the next open on (a camera unplugged, say).
    void set(int index, CameraBehaviour behaviour) { state_->cameras[index] = behaviour; }

    // (index, API preference) of every open, in order.
    const std::vector<std::pair<int, int>>& opens() const { return state_->opens; }
    // Captures opened and not yet released or destroyed.
    int open_captures() const { return state_->held; }

private:
    struct State {
        std::map<int, CameraBehaviour> cameras;
        std::vector<std::pair<int, int>> opens;
        int held = 0;
    };

    class Capture : public CameraCapture {
    public:
        Capture(std::shared_ptr<State> state, CameraBehaviour behaviour)
            : state_(std::move(state)), behaviour_(behaviour), open_(behaviour != CameraBehaviour::Missing) {
            if (open_) ++state_->held;
        }
        ~Capture() override { release(); }
        bool isOpened() const override { return open_; }
        bool set(int, double) override { return isOpened(); }
        bool grab() override { return isOpened() && behaviour_ == CameraBehaviour::Frames; }
        bool read(cv::Mat& frame) override {
            if (!grab()) {
                frame.release();
                return false;
            }
            frame = cv::Mat(360, 480, CV_8UC3, cv::Scalar(40, 90, 160));
            cv::putText(frame, std::to_string(++frames_), {20, 60}, cv::FONT_HERSHEY_SIMPLEX, 1.5,
                        cv::Scalar(255, 255, 255), 2);
            return true;
        }
        void release() override {
            if (!open_) return;
            open_ = false;
            --state_->held;
        }

    private:
        std::shared_ptr<State> state_;
        CameraBehaviour behaviour_;
        bool open_;
        int frames_ = 0;
    };

    std::shared_ptr<State> state_;
};

}  // namespace testing_support
