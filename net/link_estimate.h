#pragma once

// How fast the call's link is, and how much the encoders together may send over it.
//
// Two figures. The bottleneck is the highest delivery rate seen lately (a windowed
// maximum, as in BBR's bandwidth filter): the kernel's delivery-rate samples, and the
// rate at which the peer acknowledged data while our queue stood (the path was full
// then, so that rate is the link's). A sample the kernel took while the sender had too
// little to send says "at least this much" and counts only when it raises the maximum.
//
// The target is what the encoders may send. It starts low (the first second of a call
// knows nothing yet), grows quickly until the link first proves too slow for it, and
// from then on:
//   - a queue that stands (stays above a backlog for a few hundred milliseconds) while
//     the target is above a share of what the link carried meanwhile, or a queue that
//     never empties while the link carries less than the target asks, cuts the target
//     at once to that share: the estimate was too high (a link that slowed down, or a
//     token bucket whose burst passed at line rate and fooled the delivery rate);
//   - after a cut the target is held below that share of the measured rate, whatever the
//     bottleneck says (a token bucket refills whenever the link idles, and every picture
//     that then passes at line rate shows a delivery rate far above the bucket's rate);
//     it climbs back to the share slowly while the queue stays empty;
//   - a link that stops (nothing acknowledged for a while) is not measured at all: a
//     queue that stands while nothing moves says nothing about the link's rate, and a
//     rate measured across the stop would hold the target near nothing long after the
//     link came back;
//   - after the queue has stayed empty for a while at that share, a probe raises the
//     target slowly beyond it, to find a link that got faster. A probe that ends in cuts
//     after which the link measures no faster than before has failed, and the wait
//     before the next one doubles; a link that changed by itself shortens it again.
//
// Plain logic with the time passed in; the owner feeds it a few times a second from the
// sender's link figures (see link_sample()).

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

struct LinkState;
class SendQueue;

// The sender's figures at one moment.
struct LinkSample {
    // The kernel's latest delivery-rate sample (LinkState), 0 while unknown.
    double delivery_rate_bytes_per_s = 0;
    bool delivery_app_limited = false;
    // Bytes acknowledged per second over the last second (LinkState::rate_bytes_per_s).
    double acked_bytes_per_s = 0;
    // Bytes the peer acknowledged since the call began; -1 while unknown. The rate over a
    // few hundred milliseconds of standing queue comes from it.
    int64_t acked_total_bytes = -1;
    // What waits to be sent, ours and the kernel's beyond what is on its way, as time at
    // the current rate (SendQueue::settled_backlog_ms: what was posted a moment ago has
    // not waited yet).
    double backlog_ms = 0;
    // The path's round trip without queueing, in ms; 0 while unknown.
    double min_rtt_ms = 0;
};

// The figures of a sender whose kernel reported `link` and whose queue is `queue` (read
// together, under the sender's lock). The acknowledged total is what the queue handed
// to the kernel less what the kernel still holds.
LinkSample link_sample(const LinkState& link, const SendQueue& queue, std::chrono::steady_clock::time_point now);

class LinkEstimate {
public:
    using Clock = std::chrono::steady_clock;

    struct Tuning {
        // The target during the call's first moments, before anything is known: 300 kbit/s.
        double start_bytes_per_s = 300000.0 / 8.0;
        std::chrono::milliseconds startup{1000};
        // The target never goes below this (16 kbit/s: the voice at its least).
        double min_bytes_per_s = 2000;
        // How long a delivery-rate sample counts for the bottleneck.
        std::chrono::milliseconds window{8000};
        // The share of the link's measured rate the encoders may plan on.
        double share = 0.85;
        // The backlog is looked at in intervals of this length (or two round trips, if
        // longer). The queue stands in an interval whose backlog averaged above
        // `standing_ms` (an average: a sender that skips pictures while the queue is long
        // lets it dip now and then however full the link)…
        std::chrono::milliseconds interval{200};
        double standing_ms = 50;
        // …and it takes this many standing intervals in a row to cut. One picture larger
        // than the others (a keyframe) makes a backlog too, which drains by itself: with
        // the target at or below the share of what the link carried meanwhile (within
        // `cut_margin`), a standing queue costs nothing.
        int standing_intervals = 2;
        double cut_margin = 0.97;
        // The queue is empty while its backlog averages below `empty_ms` in every
        // `empty_check`; it must have been so for `rise_hold` before any raise. A check in
        // which it was above `empty_ms` nearly all along (`busy_share` of the figures),
        // while the link carried less than `short_of_target` of the target, is a link too
        // slow for the target (the sender, which makes pictures only while the queue is
        // short, skips them rather than let it stand long). During a probe, any check that
        // is not empty will do.
        double empty_ms = 20;
        std::chrono::milliseconds empty_check{500};
        std::chrono::milliseconds rise_hold{1000};
        double busy_share = 0.75;
        double short_of_target = 0.99;
        // Until the first cut the target grows by this share of itself per second…
        double startup_growth_per_s = 1.0;
        // …and never beyond this multiple of what is actually being acknowledged: a target
        // the encoders do not use proves nothing about the link.
        double use_factor = 2.0;
        // After a cut: back to the share at this fraction of the measured rate per second.
        double recovery_per_s = 0.05;
        // Probes: after the queue has stayed empty this long at the share, the target rises
        // by this fraction of the measured rate per second, as long as what the peer
        // acknowledged lately keeps up with it (the encoders use what they are given, and
        // the link carries it). Behind a token bucket a probe goes well above the link's
        // rate before the queue shows it (the bucket, refilled while the call sent less,
        // pays for the difference), so failed probes make the wait grow.
        std::chrono::milliseconds probe_wait{15000};
        std::chrono::milliseconds max_probe_wait{120000};
        double probe_per_s = 0.1;
        double probe_follow_share = 0.95;
        // A probe the encoders have not kept up with for this long is given up: the target
        // goes back to the share, and the wait before the next doubles.
        std::chrono::milliseconds probe_stall{2000};
        // A probe has found a faster link when, once the queue is empty again after the
        // cuts that ended it, the link measures this much more than before it.
        double probe_success = 1.1;
        // Nothing acknowledged for this long is a link that stopped (or a sender with
        // nothing to send), not a slow one: a queue that stands meanwhile is not measured,
        // and once acknowledgements come again the link is measured afresh.
        std::chrono::milliseconds stall{500};
    };

    explicit LinkEstimate(Clock::time_point start) : LinkEstimate(start, Tuning{}) {}
    LinkEstimate(Clock::time_point start, Tuning tuning);

    void update(Clock::time_point now, const LinkSample& sample);

    // The windowed maximum of the delivery rate, bytes per second; 0 until a sample came.
    double bottleneck_bytes_per_s() const;
    // What the encoders together may send, bytes per second.
    double target_bytes_per_s() const { return target_; }
    // The link's rate as measured the last time the queue stood; 0 until it has.
    double measured_bytes_per_s() const { return measured_; }

    int64_t cuts() const { return cuts_; }
    int64_t probes() const { return probes_; }
    bool probing() const { return probing_; }
    const Tuning& tuning() const { return tuning_; }

private:
    struct RateSample {
        Clock::time_point at;
        double bytes_per_s;
    };
    void note_delivery(Clock::time_point now, const LinkSample& sample);
    void admit(Clock::time_point now, double bytes_per_s, bool lower_bound);
    void end_empty_check(Clock::time_point now);
    void end_interval(Clock::time_point now, const LinkSample& sample);
    void cut_to(Clock::time_point now, double bytes_per_s, double measured);
    // Whether a rate can be measured from `from` to the last acknowledgement: one came
    // since, and not too long ago.
    bool measurable(Clock::time_point now, Clock::time_point from) const;
    void forget_measuring(Clock::time_point now);
    void raise(Clock::time_point now, double seconds, const LinkSample& sample);
    Clock::duration interval_length(const LinkSample& sample) const;

    Tuning tuning_;
    Clock::time_point started_at_;
    std::optional<Clock::time_point> last_update_;
    double target_;

    // Delivery-rate samples admitted within the window, oldest first; the newest is kept
    // past the window so that a call that stops learning keeps what it knew.
    std::deque<RateSample> delivery_;
    std::optional<std::pair<double, bool>> last_reading_;

    // The acknowledged total, never going back (the owner's figure may, for a moment),
    // and when it last grew.
    int64_t acked_total_ = -1;
    std::optional<Clock::time_point> last_advance_;
    // The current interval: since when, and the sum and count of its backlog figures.
    std::optional<Clock::time_point> interval_start_;
    double interval_sum_ = 0;
    int interval_samples_ = 0;
    // Ends of the last intervals (time, acknowledged total), for the rate over them.
    std::deque<std::pair<Clock::time_point, int64_t>> interval_ends_;
    // Acknowledged per second over those intervals; 0 while unknown.
    double recent_bytes_per_s_ = 0;
    // The first figure of the current interval above `standing_ms` (time, acknowledged
    // total), and that of the interval that began the current run of standing ones: the
    // link's rate is measured from there, not from before the queue stood.
    std::optional<std::pair<Clock::time_point, int64_t>> interval_first_high_;
    std::optional<std::pair<Clock::time_point, int64_t>> standing_since_;
    int standing_run_ = 0;
    // The current check of the queue's emptiness (see Tuning::empty_ms).
    std::optional<Clock::time_point> empty_check_start_;
    double empty_check_sum_ = 0;
    int empty_check_samples_ = 0;
    int empty_check_busy_ = 0;
    // The check's first figure above `empty_ms` (time, acknowledged total).
    std::optional<std::pair<Clock::time_point, int64_t>> empty_check_first_busy_;
    std::optional<Clock::time_point> empty_since_;

    bool cut_once_ = false;
    double measured_ = 0;
    std::optional<Clock::time_point> last_cut_;
    bool probing_ = false;
    std::optional<Clock::time_point> probe_stalled_since_;
    // A probe has ended in cuts; it is judged once the queue is empty again.
    bool judging_probe_ = false;
    double probe_base_ = 0;
    std::chrono::milliseconds probe_wait_;
    int64_t cuts_ = 0;
    int64_t probes_ = 0;
};
