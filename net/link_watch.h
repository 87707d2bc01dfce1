#pragma once

// Whether a call's connection has stopped carrying anything, told from what each side
// can see for itself: bytes arriving from the peer, and our own data being acknowledged.
// A silent peer alone proves nothing (a muted peer without a camera sends nothing at
// all), so the link counts as interrupted only where silence really means a stall:
//
//   - data of ours has waited in the kernel for STALL without a byte of it acknowledged
//     (the peer's machine, or the path, takes nothing), or
//   - the peer had been sending steadily (no gap above STEADY_GAP for STEADY_FOR), and
//     for SILENCE nothing has come from the link at all: no byte of the peer's and no
//     acknowledgement of ours (acknowledgements flowing are a live link, and a peer that
//     went quiet by choice).
//
// Plain logic with the time passed in: the owner reports arrivals and acknowledgements
// as it notices them and ticks it (every TICK at most, so that an interruption is told
// within SILENCE + two ticks of the last byte).

#include <chrono>
#include <optional>

class LinkWatch {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds TICK{250};
    static constexpr std::chrono::milliseconds SILENCE{1000};
    static constexpr std::chrono::milliseconds STALL{1000};
    static constexpr std::chrono::milliseconds STEADY_GAP{600};
    static constexpr std::chrono::milliseconds STEADY_FOR{2000};

    // Bytes of the peer's have arrived (noticed) at `now`.
    void bytes_arrived(Clock::time_point now);
    // The peer has acknowledged more of our data by `now`.
    void acknowledged(Clock::time_point now);
    // `stalled`: how long our data has waited without a byte acknowledged (0 while
    // nothing waits or the link moves). True when interrupted() changed.
    bool tick(Clock::time_point now, std::chrono::milliseconds stalled);

    bool interrupted() const { return interrupted_; }
    // The peer's bytes have been coming steadily, so that its silence means something.
    bool peer_steady() const { return steady_; }

private:
    std::optional<Clock::time_point> last_arrival_;
    std::optional<Clock::time_point> run_start_;  // the current run of arrivals without a long gap
    std::optional<Clock::time_point> last_ack_;
    bool steady_ = false;
    bool interrupted_ = false;
    bool interrupted_since_arrival_ = false;  // the gap before the next arrival was a stall
};
