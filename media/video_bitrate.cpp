#include "media/video_bitrate.h"

#include <algorithm>
#include <cmath>

void VideoBitrate::set_camera(int width, int height, int fps) {
    camera_width_ = std::max(0, width);
    camera_height_ = std::max(0, height);
    camera_fps_ = std::max(0, fps);
}

bool VideoBitrate::fits_camera(int step) const {
    const Step& s = STEPS[size_t(step)];
    // A camera smaller than the last step still gets that one, at its own size.
    return step == OFF - 1 ||
           ((camera_width_ == 0 || s.width <= camera_width_) && (camera_height_ == 0 || s.height <= camera_height_));
}

int VideoBitrate::best_step_for(double kbps, bool entering) const {
    for (int i = 0; i < OFF; ++i) {
        const Step& s = STEPS[size_t(i)];
        if (fits_camera(i) && kbps >= (entering ? s.up_kbps : s.min_kbps)) return i;
    }
    return OFF;
}

int VideoBitrate::next_step_up(int step) const {
    for (int i = step - 1; i >= 0; --i) {
        if (fits_camera(i)) return i;
    }
    return step;
}

void VideoBitrate::apply(int step, double kbps) {
    if (step != step_) ++changes_;
    step_ = step;
    if (step == OFF) {
        settings_ = {};
        return;
    }
    const Step& s = STEPS[size_t(step)];
    settings_.width = camera_width_ > 0 ? std::min(s.width, camera_width_) : s.width;
    settings_.height = camera_height_ > 0 ? std::min(s.height, camera_height_) : s.height;
    settings_.fps = camera_fps_ > 0 ? std::min(s.fps, camera_fps_) : s.fps;
    settings_.bitrate_kbps = int(std::lround(std::clamp(kbps, double(s.min_kbps), double(s.max_kbps))));
}

const CompressedVideoSettings& VideoBitrate::update(Clock::time_point now, double budget_bytes_per_s) {
    const double kbps = std::max(0.0, budget_bytes_per_s) * 8.0 / 1000.0;
    const bool failed_up = entered_up_at_ && now - *entered_up_at_ < tuning_.probation &&
                           kbps < tuning_.probation_share * STEPS[size_t(step_)].up_kbps;
    if (!started_ || (step_ != OFF && !fits_camera(step_)) || failed_up) {
        // The first choice, a camera that no longer gives this step, or a step just
        // reached that the link did not bear: the best step the budget allows, by the
        // thresholds for going up.
        started_ = true;
        up_since_.reset();
        entered_up_at_.reset();
        apply(best_step_for(kbps, true), kbps);
        return settings_;
    }
    if (step_ != OFF && kbps < STEPS[size_t(step_)].min_kbps) {
        // Down at once, as far as needed: the best lower step the budget still covers.
        int to = OFF;
        for (int i = step_ + 1; i < OFF; ++i) {
            if (fits_camera(i) && kbps >= STEPS[size_t(i)].min_kbps) {
                to = i;
                break;
            }
        }
        up_since_.reset();
        entered_up_at_.reset();
        apply(to, kbps);
        return settings_;
    }
    const int up = next_step_up(step_);
    if (up != step_ && kbps >= STEPS[size_t(up)].up_kbps) {
        if (!up_since_) up_since_ = now;
        if (now - *up_since_ >= tuning_.up_hold) {
            up_since_.reset();
            entered_up_at_ = now;
            apply(up, kbps);
            return settings_;
        }
    } else {
        up_since_.reset();
    }
    apply(step_, kbps);
    return settings_;
}
