#pragma once

// The VP8 pictures' size, frame rate and bitrate, from the budget the rate controller
// leaves them beside the voice (media/rate_controller.h).
//
// The video goes in steps of size and frame rate; within a step
// the VP8 bitrate follows the budget between the step's least and most, so that a
// falling budget costs bits first, then frames, then size. Down is immediate once the
// budget falls below the step's least; up needs the budget to stay above the next
// step's threshold for a few seconds, so that a steady link settles on one step.
//
// Going up is how the call finds out what the link carries (while a step's most is all
// the encoder sends, the target runs ahead of what was proven). So a step entered on the
// way up whose budget falls back below its threshold within a few seconds has failed:
// the choice is made afresh from the budget, as at the start, rather than kept at a
// step that the budget would never have led to.
//
// Plain logic with the time passed in; the rate controller asks it a few times a second
// with what the target leaves the pictures.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

struct CompressedVideoSettings {
    // All zero while the video is off (the link cannot carry it besides the voice).
    int width = 0;
    int height = 0;
    int fps = 0;
    int bitrate_kbps = 0;
    bool off() const { return bitrate_kbps == 0; }
    bool operator==(const CompressedVideoSettings&) const = default;
};

class VideoBitrate {
public:
    using Clock = std::chrono::steady_clock;

    struct Step {
        int width;
        int height;
        int fps;
        int min_kbps;
        int max_kbps;
        // Coming from the step below, the budget must stay at or above this. For a larger
        // picture it lies well above the smaller picture's most: at first the larger one
        // has fewer bits per pixel, and it is worth having only with bits to spare.
        int up_kbps;
    };

    // Best first.
    static constexpr std::array<Step, 6> STEPS{{
        {640, 480, 30, 600, 1500, 1000},
        {640, 480, 15, 400, 800, 900},
        {480, 360, 15, 150, 600, 250},
        {480, 360, 10, 100, 220, 225},
        {320, 240, 10, 60, 150, 100},
        {320, 240, 5, 30, 80, 45},
    }};
    // The step index while the video is off.
    static constexpr int OFF = int(STEPS.size());

    struct Tuning {
        // How long the budget must stay above the next step's threshold before going up.
        std::chrono::milliseconds up_hold{5000};
        // A step entered on the way up fails when, this soon, its budget falls below this
        // share of its threshold.
        std::chrono::milliseconds probation{10000};
        double probation_share = 0.9;
    };

    VideoBitrate() : VideoBitrate(Tuning{}) {}
    explicit VideoBitrate(Tuning tuning) : tuning_(tuning) {}

    // What the camera gives: steps with a larger picture are never chosen, and no step
    // asks for more frames than it gives. 0 for a figure not known (no limit).
    void set_camera(int width, int height, int fps);

    // budget: bytes per second the video may use (RateAllocation::camera_budget_bytes_per_s). The first
    // call chooses the best step the budget allows at once; later calls step as above.
    const CompressedVideoSettings& update(Clock::time_point now, double budget_bytes_per_s);

    const CompressedVideoSettings& settings() const { return settings_; }
    // Index into STEPS, or OFF.
    int step() const { return step_; }
    int64_t changes() const { return changes_; }

private:
    bool fits_camera(int step) const;
    int best_step_for(double kbps, bool entering) const;
    int next_step_up(int step) const;
    void apply(int step, double kbps);

    Tuning tuning_;
    int camera_width_ = 0;
    int camera_height_ = 0;
    int camera_fps_ = 0;
    bool started_ = false;
    int step_ = OFF;
    std::optional<Clock::time_point> up_since_;
    std::optional<Clock::time_point> entered_up_at_;
    CompressedVideoSettings settings_;
    int64_t changes_ = 0;
};
