#include "media/video_rate.h"

#include <algorithm>

namespace {
// How a JPEG picture's size goes with its quality setting, roughly, relative to 55
// (measured on camera-like pictures with OpenCV's encoder).
double quality_factor(int quality) {
    if (quality >= 55) return 1.0;
    if (quality >= 40) return 0.8;
    return 0.68;
}
constexpr double LEARN_SHARE = 0.2;
}  // namespace

double VideoRate::relative_frame_size(int step) {
    const VideoSettings& s = LADDER[static_cast<size_t>(step)];
    const VideoSettings& best = LADDER.front();
    return double(s.width * s.height) / double(best.width * best.height) * quality_factor(s.quality);
}

double VideoRate::expected_bytes_per_s(int step) const {
    return full_frame_bytes_ * relative_frame_size(step) * LADDER[static_cast<size_t>(step)].fps;
}

void VideoRate::note_frame_skipped() { ++skipped_; }

void VideoRate::note_frame(int64_t bytes) {
    ++made_;
    const double full = double(bytes) / relative_frame_size(step_);
    full_frame_bytes_ = full_frame_bytes_ == 0 ? full : full_frame_bytes_ + LEARN_SHARE * (full - full_frame_bytes_);
}

std::chrono::milliseconds VideoRate::hold_before_trying(int step) const {
    const int failures = std::min(failures_[static_cast<size_t>(step)], 10);
    return std::min(tuning_.max_up_hold, tuning_.up_hold * (1 << failures));
}

void VideoRate::move_to(int step, Clock::time_point now, bool upward) {
    if (!upward && entered_upward_ && now - entered_at_ < tuning_.probe_window) {
        ++failures_[static_cast<size_t>(step_)];
    }
    step_ = step;
    entered_at_ = now;
    entered_upward_ = upward;
    high_since_.reset();
    low_since_.reset();
    check_start_.reset();
    skips_since_.reset();
    ++changes_;
}

void VideoRate::note_audio_dropped(Clock::time_point now) {
    const int last = static_cast<int>(LADDER.size()) - 1;
    // Pictures already queued at the step before are still on their way for a moment.
    if (step_ == last || now - entered_at_ < tuning_.down_hold) return;
    move_to(step_ + 1, now, false);
}

void VideoRate::update(Clock::time_point now, double backlog_ms, double achieved_bytes_per_s,
                       double audio_bytes_per_s) {
    const int last = static_cast<int>(LADDER.size()) - 1;
    // A step that has held for a while has proven itself; its old failures are forgiven.
    if (entered_upward_ && now - entered_at_ >= tuning_.probe_window) {
        failures_[static_cast<size_t>(step_)] = 0;
        entered_upward_ = false;
    }

    // Just after a step up, and at the start of a call, the acknowledged rate lags
    // behind the link: the backlog's time is overstated for a while.
    const bool just_up = entered_upward_ && now - entered_at_ < tuning_.down_hold_after_up;
    const bool starting = now - started_at_ < tuning_.down_hold_after_up;
    const auto down_hold = just_up || starting ? tuning_.down_hold_after_up : tuning_.down_hold;

    if (!skips_since_) {
        skips_since_ = now;
        made_ = skipped_ = 0;
    } else if (now - *skips_since_ >= tuning_.skip_window) {
        const bool too_many_skipped = skipped_ >= 2 && 2 * skipped_ > made_;
        skips_since_ = now;
        made_ = skipped_ = 0;
        if (too_many_skipped && step_ < last && now - entered_at_ >= down_hold) {
            move_to(step_ + 1, now, false);
            return;
        }
    }

    if (backlog_ms > tuning_.high_backlog_ms) {
        low_since_.reset();
        check_start_.reset();
        if (!high_since_) high_since_ = now;
        if (step_ == last || now - *high_since_ < down_hold) return;
        // The queue is growing, so the acknowledged rate is what the link carries: go
        // straight to the best step that fits it, at least one down.
        int target = step_ + 1;
        const double budget = tuning_.budget_share * (achieved_bytes_per_s - audio_bytes_per_s);
        if (full_frame_bytes_ > 0 && achieved_bytes_per_s > 0) {
            while (target < last && expected_bytes_per_s(target) > budget) ++target;
        }
        move_to(target, now, false);
        return;
    }
    high_since_.reset();
    // Empty: the backlog has touched bottom in every check interval since low_since_.
    if (!check_start_) {
        check_start_ = now;
        check_min_ = backlog_ms;
    }
    check_min_ = std::min(check_min_, backlog_ms);
    if (now - *check_start_ >= tuning_.empty_check) {
        if (check_min_ < tuning_.low_backlog_ms) {
            if (!low_since_) low_since_ = now;
        } else {
            low_since_.reset();
        }
        check_start_ = now;
        check_min_ = backlog_ms;
    }
    if (step_ == 0 || !low_since_) return;
    const auto hold = std::max(tuning_.up_hold, hold_before_trying(step_ - 1));
    if (now - *low_since_ >= hold && now - entered_at_ >= hold) move_to(step_ - 1, now, true);
}
