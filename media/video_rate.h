#pragma once

// How much video the link carries: frame rate, JPEG quality and picture size, in steps.
// The send queue's backlog says when the link is full; the acknowledged rate says how
// far down to go. Down is quick (within a second of the queue growing), up is slow and
// one step at a time after the queue has stayed empty for a while, and a step that has
// just failed is tried again only after ever longer waits, so that a steady link settles
// on one step instead of see-sawing.
//
// Plain logic with the time passed in; the camera sender asks it a few times a second.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

struct VideoSettings {
    int fps = 15;
    int quality = 55;
    int width = 480;
    int height = 360;
};

class VideoRate {
public:
    using Clock = std::chrono::steady_clock;

    // Best first. Frame rate goes first (10 fps still shows a talking face well), then
    // quality, then size, then the frame rate again and last the quality.
    static constexpr std::array<VideoSettings, 6> LADDER{{
        {15, 55, 480, 360},
        {10, 55, 480, 360},
        {10, 40, 480, 360},
        {10, 40, 320, 240},
        {5, 40, 320, 240},
        {5, 30, 320, 240},
    }};

    struct Tuning {
        // The queue is growing above this backlog…
        double high_backlog_ms = 100;
        // …and empty when it falls below this one at least once in every `empty_check`
        // (each picture makes a short backlog of its own even on a fast link).
        double low_backlog_ms = 20;
        std::chrono::milliseconds empty_check{500};
        // Growing this long (again) costs a step…
        std::chrono::milliseconds down_hold{300};
        // …or this long just after a step up, and at the start of a call: the
        // acknowledged rate, and with it the backlog's time, lags behind a link that had
        // been carrying less than it could (or, in a new call, shows what little the call
        // has sent so far).
        std::chrono::milliseconds down_hold_after_up{1200};
        // Empty this long earns a step up; doubled for each recent failure of that step.
        std::chrono::milliseconds up_hold{3000};
        std::chrono::milliseconds max_up_hold{60000};
        // A step reached by going up and left again within this time has failed.
        std::chrono::milliseconds probe_window{10000};
        // Pictures skipped for want of room are counted over this long.
        std::chrono::milliseconds skip_window{1000};
        // Share of the acknowledged rate (less the audio) that video may plan on.
        double budget_share = 0.8;
    };

    explicit VideoRate(Clock::time_point start) : VideoRate(start, Tuning{}) {}
    VideoRate(Clock::time_point start, Tuning tuning) : tuning_(tuning), started_at_(start), entered_at_(start) {}

    // backlog_ms: what waits to be sent, in time at the current rate (SendQueue::backlog_ms).
    // achieved / audio: bytes per second acknowledged lately, and the audio's share of it.
    void update(Clock::time_point now, double backlog_ms, double achieved_bytes_per_s, double audio_bytes_per_s);

    // The sender dropped audio because the link could not take it in time. Pictures are
    // made only while the queue is short, so on a link that audio nearly fills the backlog
    // may never grow for long, and lost audio is then the only sign that video takes too
    // much: one step down, at most once per `down_hold`.
    void note_audio_dropped(Clock::time_point now);

    // The size of a picture just encoded with settings(): teaches what each step costs.
    void note_frame(int64_t bytes);
    // A picture that was due and not made, because too much waited to be sent. Pictures
    // are made only while the queue is short, so on a link the step does not fit the
    // backlog can stay just under "growing" while most pictures are skipped: the
    // pictures that do go are then as large as ever and the audio waits behind them.
    // More than a third skipped over a second costs a step.
    void note_frame_skipped();

    int step() const { return step_; }
    const VideoSettings& settings() const { return LADDER[static_cast<size_t>(step_)]; }
    std::chrono::milliseconds frame_interval() const { return std::chrono::milliseconds(1000 / settings().fps); }
    // Bytes per second the step is expected to need; 0 while no picture size is known.
    double expected_bytes_per_s(int step) const;
    int64_t changes() const { return changes_; }

private:
    static double relative_frame_size(int step);
    void move_to(int step, Clock::time_point now, bool upward);
    std::chrono::milliseconds hold_before_trying(int step) const;

    Tuning tuning_;
    int step_ = 0;
    Clock::time_point started_at_;
    Clock::time_point entered_at_;
    bool entered_upward_ = false;
    std::optional<Clock::time_point> high_since_;
    std::optional<Clock::time_point> low_since_;
    std::optional<Clock::time_point> check_start_;
    double check_min_ = 0;
    std::array<int, LADDER.size()> failures_{};
    // Bytes of one picture at the best step, learnt from the pictures sent.
    double full_frame_bytes_ = 0;
    // Pictures made and skipped since skips_since_.
    int made_ = 0;
    int skipped_ = 0;
    std::optional<Clock::time_point> skips_since_;
    int64_t changes_ = 0;
};
