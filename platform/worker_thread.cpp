/*
 * Ends a worker through a flag, a condition variable for its sleeps and a subclass hook.
 */
#include "platform/worker_thread.h"

WorkerThread::WorkerThread(QObject* parent) : QThread(parent) {}

// The subclass part is already destroyed, so the virtual hooks called are the base versions.
WorkerThread::~WorkerThread() { stop_and_wait(); }

void WorkerThread::request_stop() {
    {
        std::lock_guard guard(stop_mutex_);
        stop_requested_ = true;
        stop_wake_.notify_all();
    }
    // Outside the lock, so an override's own locks never nest inside stop_mutex_.
    wake_for_stop();
}

void WorkerThread::stop_and_wait() {
    request_stop();
    wait_until_ended();
    run_fence_.pass();
}

bool WorkerThread::sleep_until_stop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(stop_mutex_);
    // A spurious wake-up only rechecks the flag; a time-out returns its current value.
    return stop_wake_.wait_for(lock, timeout, [this] { return stop_requested_.load(); });
}

void WorkerThread::sleep_until_stop() {
    std::unique_lock lock(stop_mutex_);
    stop_wake_.wait(lock, [this] { return stop_requested_.load(); });
}

void WorkerThread::run() {
    const auto fence = run_fence_.hold();
    work();
}
