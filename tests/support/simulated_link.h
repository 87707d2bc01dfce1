#pragma once

// A link of fixed capacity in simulated time, for the send queue and the video steps:
// what the sender writes goes into "the kernel" and leaves it at the link's rate; the
// acknowledged total feeds the same RateWindow the real sender uses. Each packet's
// departure time is recorded, so a test can ask how long each kind waited.

#include "net/send_queue.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

namespace simulated {

// A payload of `size` bytes that carries its number.
inline QByteArray payload(int64_t id, qsizetype size) {
    QByteArray out(std::max<qsizetype>(size, sizeof id), '\0');
    std::memcpy(out.data(), &id, sizeof id);
    return out;
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Delivery {
    SendKind kind;
    int64_t id;              // the source's number for the packet (audio block, chat line, frame)
    Clock::time_point made;  // when the source pushed it
    Clock::time_point arrived;
    int64_t bytes;
};

class Link {
public:
    Link(Clock::time_point start, double bits_per_s, double rtt_ms = 20) : now_(start), rtt_ms_(rtt_ms) {
        set_rate(bits_per_s);
    }
    void set_rate(double bits_per_s) { bytes_per_ms_ = bits_per_s / 8.0 / 1000.0; }

    Clock::time_point now() const { return now_; }

    // The sender's view: unacknowledged bytes, the acknowledged rate, the path's round trip.
    LinkState state() const { return LinkState{written_ - acked_, rate_.bytes_per_second(), rtt_ms_}; }

    // The packet's number is read from the first 8 bytes of its payload (see payload()).
    void write(const SendQueue::Packet& p) {
        written_ += p.wire_size();
        int64_t id = -1;
        if (p.payload.size() >= qsizetype(sizeof id)) std::memcpy(&id, p.payload.constData(), sizeof id);
        pending_.push_back({p.kind, id, p.queued_at, {}, p.wire_size(), written_});
    }

    // One millisecond passes.
    void tick() {
        now_ += milliseconds(1);
        budget_ += bytes_per_ms_;
        const auto whole = static_cast<int64_t>(budget_);
        budget_ -= double(whole);
        sent_ = std::min(written_, sent_ + whole);
        if (sent_ == written_) budget_ = 0;  // an idle link saves nothing up
        while (!pending_.empty() && pending_.front().end <= sent_) {
            const Pending& p = pending_.front();
            // It reaches the peer half a round trip after it left; the acknowledgement is
            // back after the whole round trip.
            delivered_.push_back({p.kind, p.id, p.made, now_ + milliseconds(static_cast<int>(rtt_ms_ / 2)), p.bytes});
            acks_.push_back({now_ + milliseconds(static_cast<int>(rtt_ms_)), p.end});
            pending_.pop_front();
        }
        while (!acks_.empty() && acks_.front().first <= now_) {
            acked_ = acks_.front().second;
            acks_.pop_front();
        }
        rate_.add_total(now_, acked_);
    }

    const std::vector<Delivery>& delivered() const { return delivered_; }

private:
    struct Pending {
        SendKind kind;
        int64_t id;
        Clock::time_point made;
        Clock::time_point unused;
        int64_t bytes;
        int64_t end;
    };
    Clock::time_point now_;
    double rtt_ms_;
    double bytes_per_ms_ = 0;
    double budget_ = 0;
    int64_t written_ = 0;
    int64_t sent_ = 0;
    int64_t acked_ = 0;
    std::deque<Pending> pending_;
    std::deque<std::pair<Clock::time_point, int64_t>> acks_;
    std::vector<Delivery> delivered_;
    RateWindow rate_;
};

}  // namespace simulated
