#pragma once

// A TCP relay on loopback that holds every piece of the stream for a random time, so that
// a call between two windows of one process sees a network with delay and jitter (this
// machine's kernel has no netem). It listens on a free port of its own; each connection
// accepted there is joined to a new connection to the target port. Each piece read from
// one side is passed on `delay_ms` ± `jitter_ms` (uniform) after it was read, never
// before the piece read ahead of it: a byte stream keeps its order, so a piece drawn a
// short hold waits for a longer one before it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class DelayRelay {
public:
    DelayRelay(uint16_t target_port, double delay_ms, double jitter_ms);
    ~DelayRelay();
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    // 0 when the relay could not listen.
    uint16_t port() const { return port_; }
    // The longest a piece was held, both ways, in milliseconds.
    double longest_hold_ms() const { return longest_hold_us_.load() / 1000.0; }

private:
    void accept_loop();
    void pass_on(int from, int to, unsigned seed);

    uint16_t target_port_;
    double delay_ms_;
    double jitter_ms_;
    int server_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<long long> longest_hold_us_{0};
    std::thread acceptor_;
    std::mutex links_mutex_;
    std::vector<int> sockets_;
    std::vector<std::thread> workers_;
};
