#include "net/link_watch.h"

#include <algorithm>

void LinkWatch::bytes_arrived(Clock::time_point now) {
    if (last_arrival_ && now - *last_arrival_ <= STEADY_GAP) {
        if (run_start_ && now - *run_start_ >= STEADY_FOR) steady_ = true;
    } else {
        run_start_ = now;
        // A long gap the link caused keeps the peer's steadiness (its stream comes back as
        // it was, and the next cut is to be told as fast); a gap the peer chose, or an
        // uneven stream, ends it until the stream has been steady again for a while.
        if (last_arrival_ && !interrupted_since_arrival_) steady_ = false;
    }
    last_arrival_ = now;
    interrupted_since_arrival_ = false;
}

void LinkWatch::acknowledged(Clock::time_point now) { last_ack_ = now; }

bool LinkWatch::tick(Clock::time_point now, std::chrono::milliseconds stalled) {
    bool silent = false;
    if (steady_ && last_arrival_) {
        const Clock::time_point last_life = last_ack_ ? std::max(*last_arrival_, *last_ack_) : *last_arrival_;
        silent = now - last_life >= SILENCE;
    }
    const bool interrupted = stalled >= STALL || silent;
    if (interrupted) interrupted_since_arrival_ = true;
    const bool changed = interrupted != interrupted_;
    interrupted_ = interrupted;
    return changed;
}
