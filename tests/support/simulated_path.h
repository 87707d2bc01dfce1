#pragma once

#include "net/send_queue.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace simulated {

// A TCP connection through a bottleneck in simulated time, in 1 ms steps. The bottleneck
// is a token bucket: tokens come at the link's rate up to the bucket's size, and a
// segment passes (at line rate) when there are tokens for it and its IPv4 and TCP
// headers, which the acknowledged counts leave out. A plain link's bucket holds
// one segment; a shaper's bucket holds a burst, which passes at line rate after the link
// has idled. The acknowledgement is back one round trip after a segment passed.
//
// The kernel's delivery rate is sampled as Linux does (tcp_rate.c): for the most recent
// segment acknowledged, the data delivered since it was sent over the longer of its send
// and acknowledgement phases, no sample shorter than the round trip; a sample taken while
// the sender was app-limited replaces the reported one only when higher. The send queue
// keeps the kernel short of data, so every write finds the kernel with nothing to send:
// with the bottleneck on the path (remote) every segment goes out app-limited; with the
// shaper on the sending host (local), only when its queue is empty.
using Clock = std::chrono::steady_clock;

class SimulatedPath {
public:
    static constexpr int64_t MSS = 1448;
    static constexpr int64_t HEADERS = 52;  // IPv4, TCP, timestamps

    SimulatedPath(double bits_per_s, int64_t bucket_bytes, double rtt_ms, bool shaper_is_local)
        : bytes_per_ms_(bits_per_s / 8000.0),
          bucket_(double(std::max(bucket_bytes, MSS + HEADERS))),
          tokens_(bucket_),
          rtt_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(rtt_ms))),
          local_(shaper_is_local) {}

    Clock::time_point now() const { return now_; }
    // From now on the bottleneck passes this many bits per second; 0 stops it (a link
    // that went down: what was sent waits, and nothing is acknowledged).
    void set_rate(double bits_per_s) { bytes_per_ms_ = bits_per_s / 8000.0; }
    // Payload bytes and segments that passed the bottleneck so far.
    int64_t passed() const { return passed_; }
    int64_t segments() const { return segments_; }

    LinkState state() const {
        LinkState s;
        s.kernel_queued = written_ - acked_;
        s.rate_bytes_per_s = acked_rate_.bytes_per_second();
        s.min_rtt_ms = std::chrono::duration<double, std::milli>(rtt_).count();
        s.kernel_unsent = 0;
        s.segment_bytes = MSS;
        s.delivery_rate_bytes_per_s = reported_rate_;
        s.delivery_app_limited = reported_app_limited_;
        return s;
    }

    void write(int64_t bytes) {
        if (!local_ || waiting_.empty()) {
            app_limited_mark_ = std::max<int64_t>(1, delivered_ + (written_ - acked_));
        }
        for (int64_t left = bytes; left > 0;) {
            Segment s;
            s.bytes = std::min(left, MSS);
            left -= s.bytes;
            if (packets_out_ == 0) first_tx_ = delivered_at_ = now_;
            s.sent = now_;
            s.first_tx = first_tx_;
            s.delivered_at = delivered_at_;
            s.delivered = delivered_;
            s.app_limited = app_limited_mark_ != 0;
            ++packets_out_;
            written_ += s.bytes;
            waiting_.push_back(s);
        }
    }

    void tick() {
        now_ += std::chrono::milliseconds(1);
        tokens_ = std::min(bucket_, tokens_ + bytes_per_ms_);
        double line = LINE_BYTES_PER_MS;
        while (!waiting_.empty() && double(waiting_.front().bytes + HEADERS) <= std::min(tokens_, line)) {
            Segment s = waiting_.front();
            waiting_.pop_front();
            tokens_ -= double(s.bytes + HEADERS);
            line -= double(s.bytes + HEADERS);
            passed_ += s.bytes;
            ++segments_;
            s.acked_at = now_ + rtt_;
            in_flight_.push_back(s);
        }
        std::optional<Segment> last;
        while (!in_flight_.empty() && in_flight_.front().acked_at <= now_) {
            last = in_flight_.front();
            in_flight_.pop_front();
            acked_ += last->bytes;
            delivered_ += last->bytes;
            --packets_out_;
        }
        if (last) sample_rate(*last);
        acked_rate_.add_total(now_, acked_);
    }

private:
    static constexpr double LINE_BYTES_PER_MS = 125000;  // 1 Gbit/s
    struct Segment {
        int64_t bytes = 0;
        Clock::time_point sent, first_tx, delivered_at, acked_at;
        int64_t delivered = 0;
        bool app_limited = false;
    };

    void sample_rate(const Segment& s) {
        if (app_limited_mark_ && delivered_ > app_limited_mark_) app_limited_mark_ = 0;
        delivered_at_ = now_;
        first_tx_ = s.sent;
        const auto interval = std::max(s.sent - s.first_tx, now_ - s.delivered_at);
        if (interval < rtt_) return;
        const double rate = double(delivered_ - s.delivered) / std::chrono::duration<double>(interval).count();
        if (!s.app_limited || rate >= reported_rate_) {
            reported_rate_ = rate;
            reported_app_limited_ = s.app_limited;
        }
    }

    Clock::time_point now_{};
    double bytes_per_ms_;
    double bucket_;
    double tokens_;
    Clock::duration rtt_;
    bool local_;
    std::deque<Segment> waiting_, in_flight_;
    int64_t written_ = 0, acked_ = 0, delivered_ = 0, packets_out_ = 0, app_limited_mark_ = 0;
    int64_t passed_ = 0, segments_ = 0;
    Clock::time_point first_tx_{}, delivered_at_{};
    double reported_rate_ = 0;
    bool reported_app_limited_ = false;
    RateWindow acked_rate_;
};

}  // namespace simulated
