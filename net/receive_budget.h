#pragma once

// Bytes a reader has handed to the GUI thread that the GUI thread has not handled yet.
// The reader waits for room before it reads the next packet, so a peer that sends
// faster than the window can handle is slowed down by TCP instead of filling memory.
// Shared by the reader thread (add, wait_for_room) and the GUI thread (release, cancel).

#include <condition_variable>
#include <cstdint>
#include <mutex>

class ReceiveBudget {
public:
    explicit ReceiveBudget(int64_t limit_bytes) : limit_(limit_bytes) {}

    ReceiveBudget(const ReceiveBudget&) = delete;
    ReceiveBudget& operator=(const ReceiveBudget&) = delete;

    // Reader thread, before it emits a payload of n bytes.
    void add(int64_t n);
    // GUI thread, after it has handled a payload of n bytes.
    void release(int64_t n);
    // Reader thread: blocks while more than the limit is outstanding. False when the
    // wait was ended by cancel().
    bool wait_for_room();
    // Ends every present and future wait.
    void cancel();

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
