#pragma once

// QThread::wait() learns that run() has ended through Qt's own futex-based primitives,
// which a race detector built for the standard library's locks cannot see: to it, the
// owner destroying the thread object after wait() races with everything run() did. A
// thread holds its RunFence for the whole of run(), and the owner passes through it after
// wait(); that tells the same order through a lock the detector does see. Costs one
// uncontended lock per thread.

#include <mutex>

class RunFence {
public:
    // Held by run() from its first line to its return.
    [[nodiscard]] std::unique_lock<std::mutex> hold() { return std::unique_lock(mutex_); }
    // The owner, after wait() has returned.
    void pass() { std::lock_guard guard(mutex_); }

private:
    std::mutex mutex_;
};
