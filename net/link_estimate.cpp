#include "net/link_estimate.h"

#include "net/send_queue.h"

#include <algorithm>

LinkSample link_sample(const LinkState& link, const SendQueue& queue, std::chrono::steady_clock::time_point now) {
    LinkSample out;
    out.delivery_rate_bytes_per_s = link.delivery_rate_bytes_per_s;
    out.delivery_app_limited = link.delivery_app_limited;
    out.acked_bytes_per_s = link.rate_bytes_per_s;
    out.acked_total_bytes = std::max<int64_t>(0, queue.counters().sent_bytes - link.kernel_queued);
    out.backlog_ms = queue.settled_backlog_ms(now);
    out.min_rtt_ms = link.min_rtt_ms;
    return out;
}

LinkEstimate::LinkEstimate(Clock::time_point start, Tuning tuning)
    : tuning_(tuning), started_at_(start), target_(tuning.start_bytes_per_s), probe_wait_(tuning.probe_wait) {}

double LinkEstimate::bottleneck_bytes_per_s() const {
    double best = 0;
    for (const RateSample& s : delivery_) best = std::max(best, s.bytes_per_s);
    return best;
}

void LinkEstimate::admit(Clock::time_point now, double bytes_per_s, bool lower_bound) {
    if (lower_bound && bytes_per_s <= bottleneck_bytes_per_s()) return;
    delivery_.push_back({now, bytes_per_s});
}

void LinkEstimate::note_delivery(Clock::time_point now, const LinkSample& sample) {
    if (sample.delivery_rate_bytes_per_s <= 0) return;
    // The kernel gives its latest sample until the next acknowledgement brings another
    // (and, while the sender is app-limited, the highest since the last that was not): a
    // reading that has not changed is the same sample, not a new one.
    const std::pair reading{sample.delivery_rate_bytes_per_s, sample.delivery_app_limited};
    if (last_reading_ == reading) return;
    last_reading_ = reading;
    admit(now, sample.delivery_rate_bytes_per_s, sample.delivery_app_limited);
}

LinkEstimate::Clock::duration LinkEstimate::interval_length(const LinkSample& sample) const {
    const auto two_round_trips = std::chrono::duration<double, std::milli>(2 * sample.min_rtt_ms);
    return std::max<Clock::duration>(tuning_.interval, std::chrono::duration_cast<Clock::duration>(two_round_trips));
}

void LinkEstimate::update(Clock::time_point now, const LinkSample& sample) {
    const double seconds =
        last_update_ ? std::clamp(std::chrono::duration<double>(now - *last_update_).count(), 0.0, 0.25) : 0.0;
    last_update_ = now;
    if (sample.acked_total_bytes > acked_total_) {
        // Acknowledgements again after none for a while: the link had stopped (a cable
        // pulled, a radio out of reach), and a span that holds the stop measures the stop,
        // not the link. What is measured begins afresh here.
        if (last_advance_ && now - *last_advance_ >= tuning_.stall) forget_measuring(now);
        acked_total_ = sample.acked_total_bytes;
        last_advance_ = now;
    }

    while (delivery_.size() > 1 && now - delivery_.front().at > tuning_.window) delivery_.pop_front();
    note_delivery(now, sample);

    if (!empty_check_start_) {
        empty_check_start_ = now;
    } else {
        empty_check_sum_ += sample.backlog_ms;
        ++empty_check_samples_;
        if (sample.backlog_ms > tuning_.empty_ms) {
            ++empty_check_busy_;
            if (!empty_check_first_busy_) empty_check_first_busy_ = {now, acked_total_};
        }
        if (now - *empty_check_start_ >= tuning_.empty_check) end_empty_check(now);
    }

    if (!interval_start_) {
        interval_start_ = now;
        interval_ends_.emplace_back(now, acked_total_);
    } else {
        interval_sum_ += sample.backlog_ms;
        ++interval_samples_;
        if (!interval_first_high_ && sample.backlog_ms > tuning_.standing_ms)
            interval_first_high_ = {now, acked_total_};
        if (now - *interval_start_ >= interval_length(sample)) end_interval(now, sample);
    }

    if (now - started_at_ >= tuning_.startup) raise(now, seconds, sample);
}

void LinkEstimate::end_empty_check(Clock::time_point now) {
    const auto start = *empty_check_start_;
    const bool empty = empty_check_sum_ < tuning_.empty_ms * empty_check_samples_;
    const bool busy = empty_check_busy_ >= tuning_.busy_share * empty_check_samples_;
    const auto busy_since = empty_check_first_busy_;
    empty_check_start_ = now;
    empty_check_sum_ = 0;
    empty_check_samples_ = 0;
    empty_check_busy_ = 0;
    empty_check_first_busy_.reset();
    // Empty: so in every check since empty_since_.
    if (empty) {
        if (!empty_since_) empty_since_ = start;
        return;
    }
    empty_since_.reset();
    // While probing, a queue that no longer empties is enough: the probe is what fills it.
    if (!(busy || probing_) || !busy_since || busy_since->second < 0 || acked_total_ < 0 || now <= busy_since->first)
        return;
    // Something waited all along, so the path was full: it carried what it could, up to
    // the last acknowledgement (one that has not come for a while is a stop, not a rate).
    if (!measurable(now, busy_since->first)) return;
    const double carried =
        double(acked_total_ - busy_since->second) / std::chrono::duration<double>(now - busy_since->first).count();
    if (carried > 0 && carried < tuning_.short_of_target * target_) cut_to(now, tuning_.share * carried, carried);
}

void LinkEstimate::end_interval(Clock::time_point now, const LinkSample& sample) {
    interval_ends_.emplace_back(now, acked_total_);
    while (interval_ends_.size() > size_t(tuning_.standing_intervals) + 1) interval_ends_.pop_front();
    const auto& [from_at, from_total] = interval_ends_.front();
    recent_bytes_per_s_ = 0;
    if (interval_ends_.size() > 1 && from_total >= 0 && acked_total_ >= 0 && now > from_at) {
        recent_bytes_per_s_ = double(acked_total_ - from_total) / std::chrono::duration<double>(now - from_at).count();
    }
    const bool standing = interval_sum_ > tuning_.standing_ms * interval_samples_;
    standing_run_ = standing ? standing_run_ + 1 : 0;
    if (standing_run_ == 1) standing_since_ = interval_first_high_;
    interval_start_ = now;
    interval_sum_ = 0;
    interval_samples_ = 0;
    interval_first_high_.reset();
    if (standing_run_ < tuning_.standing_intervals) return;

    // The queue has stood since standing_since_, so the path was full: what the peer
    // acknowledged since is what the link carries.
    double measured = sample.acked_bytes_per_s;
    if (last_advance_ && now - *last_advance_ >= tuning_.stall) return;
    if (standing_since_ && standing_since_->second >= 0 && acked_total_ >= 0) {
        if (!measurable(now, standing_since_->first)) return;
        measured = double(acked_total_ - standing_since_->second) /
                   std::chrono::duration<double>(now - standing_since_->first).count();
    }
    if (measured > 0) admit(now, measured, false);

    if (measured > 0 && tuning_.share * measured < tuning_.cut_margin * target_) {
        cut_to(now, tuning_.share * measured, measured);
    }
}

bool LinkEstimate::measurable(Clock::time_point now, Clock::time_point from) const {
    return last_advance_ && *last_advance_ > from && now - *last_advance_ < tuning_.stall;
}

void LinkEstimate::forget_measuring(Clock::time_point now) {
    standing_run_ = 0;
    standing_since_.reset();
    interval_first_high_.reset();
    interval_ends_.clear();
    interval_ends_.emplace_back(now, acked_total_);
    recent_bytes_per_s_ = 0;
    empty_since_.reset();
    empty_check_start_ = now;
    empty_check_sum_ = 0;
    empty_check_samples_ = 0;
    empty_check_busy_ = 0;
    empty_check_first_busy_.reset();
}

void LinkEstimate::cut_to(Clock::time_point now, double bytes_per_s, double measured) {
    if (probing_) {
        // The probe is over; the cuts it causes may come in a row (behind a token bucket
        // the first measures the bucket's last tokens too), so it is judged later.
        probing_ = false;
        judging_probe_ = true;
    } else if (cut_once_ && !judging_probe_) {
        // Not a probe's overshoot: the link itself changed. Look for its return soon.
        probe_wait_ = tuning_.probe_wait;
    }
    if (measured > 0) measured_ = measured;
    target_ = std::max(tuning_.min_bytes_per_s, bytes_per_s);
    cut_once_ = true;
    last_cut_ = now;
    ++cuts_;
    standing_run_ = 0;
    empty_since_.reset();
    empty_check_start_.reset();
    empty_check_sum_ = 0;
    empty_check_samples_ = 0;
    empty_check_busy_ = 0;
    empty_check_first_busy_.reset();
}

void LinkEstimate::raise(Clock::time_point now, double seconds, const LinkSample& sample) {
    if (!empty_since_ || now - *empty_since_ < tuning_.rise_hold) return;
    // A target far above what the encoders send proves nothing about the link.
    const double use_cap = std::max(target_, tuning_.use_factor * sample.acked_bytes_per_s);
    if (!cut_once_) {
        // Nothing has stood yet: up quickly, at once to what the link has shown.
        const double grown = std::max(target_ * (1.0 + tuning_.startup_growth_per_s * seconds),
                                      tuning_.share * bottleneck_bytes_per_s());
        target_ = std::min(grown, use_cap);
        return;
    }
    if (judging_probe_) {
        judging_probe_ = false;
        const bool faster = measured_ >= tuning_.probe_success * probe_base_;
        probe_wait_ = faster ? tuning_.probe_wait : std::min(tuning_.max_probe_wait, probe_wait_ * 2);
    }
    const double plateau = tuning_.share * measured_;
    if (target_ < plateau) {
        target_ = std::min({plateau, target_ + tuning_.recovery_per_s * measured_ * seconds, use_cap});
        return;
    }
    if (!probing_) {
        const auto quiet_since = std::max(*empty_since_, last_cut_.value_or(started_at_));
        if (now - quiet_since < probe_wait_) return;
        probing_ = true;
        probe_base_ = measured_;
        probe_stalled_since_.reset();
        ++probes_;
    }
    const double following = recent_bytes_per_s_ > 0 ? recent_bytes_per_s_ : sample.acked_bytes_per_s;
    if (following >= tuning_.probe_follow_share * target_) {
        probe_stalled_since_.reset();
        target_ = std::min(target_ + measured_ * tuning_.probe_per_s * seconds, use_cap);
        return;
    }
    if (!probe_stalled_since_) probe_stalled_since_ = now;
    if (now - *probe_stalled_since_ < tuning_.probe_stall) return;
    // The encoders send less than they are given (a video at its best step, a camera
    // off): the link cannot be probed now, and what the probe added proves nothing.
    probing_ = false;
    target_ = std::max(plateau, tuning_.min_bytes_per_s);
    probe_wait_ = std::min(tuning_.max_probe_wait, probe_wait_ * 2);
}
