#pragma once

// Bytes a reader has handed to the GUI thread that the GUI thread has not handled yet.
// The reader waits for room before it reads the next packet, so a peer that sends
// faster than the window can handle is slowed down by TCP instead of filling memory.
// Shared by the reader thread (add, wait_for_room) and the GUI thread (release, cancel).
//
// What a packet costs is not just its payload: every packet becomes a queued event and
// some work on the GUI thread, so a flood of empty packets must fill the budget too.
// Each packet therefore costs at least MIN_PACKET_COST. add() and release() both take
// the payload size and apply the same rule, so a caller releases exactly what it added.

#include <condition_variable>
#include <cstdint>
#include <mutex>

class ReceiveBudget {
public:
    static constexpr int64_t MIN_PACKET_COST = 1024;

    explicit ReceiveBudget(int64_t limit_bytes) : limit_(limit_bytes) {}

    // What a packet with a payload of n bytes counts against the limit.
    static constexpr int64_t cost(int64_t payload_bytes) {
        return payload_bytes > MIN_PACKET_COST ? payload_bytes : MIN_PACKET_COST;
    }

    ReceiveBudget(const ReceiveBudget&) = delete;
    ReceiveBudget& operator=(const ReceiveBudget&) = delete;

    // Reader thread, before it emits a payload of n bytes: counts cost(n).
    void add(int64_t payload_bytes);
    // GUI thread, after it has handled a payload of n bytes: gives back cost(n).
    void release(int64_t payload_bytes);
    // Reader thread: blocks while more than the limit is outstanding. False when the
    // wait was ended by cancel().
    bool wait_for_room();
    // Ends every present and future wait.
    void cancel();

    // The cost of the packets handed on and not yet released.
    int64_t outstanding() const;
    int64_t limit() const { return limit_; }
    // True while a reader is blocked in wait_for_room (tests watch it).
    bool is_waiting() const;

private:
    const int64_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    int64_t outstanding_ = 0;
    int waiters_ = 0;
    bool cancelled_ = false;
};
