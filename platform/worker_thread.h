#pragma once

// The one way a worker thread of ours runs and stops. A worker runs once: its work()
// loops while stop_requested() is false, and ends soon after a stop is requested.
//
// - request_stop(): any thread, any number of times, never waits. Raises the flag and
//   calls wake_for_stop(), the subclass's way to wake a thread that waits on something
//   of its own (close a socket, notify its condition variable, cancel a budget). A stop
//   requested before start() holds: the thread then ends at once.
// - stop_and_wait(): for owners that may wait (destructors, tests). Requests the stop,
//   waits for the thread's end and passes its RunFence. An owner that must not block
//   requests the stop and hands the object to release_when_finished instead.
// - sleep_until_stop(): what a thread with nothing to do waits on, so that a stop wakes
//   it at once.
//
// The base holds the RunFence for the whole of run(): no subclass takes it by hand.

#include "platform/run_fence.h"

#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

class WorkerThread : public QThread {
    Q_OBJECT

public:
    explicit WorkerThread(QObject* parent = nullptr);
    // A last guard: stops and waits. A subclass whose work() uses its own members stops in
    // its own destructor, before they go (the base's guard comes too late for them).
    ~WorkerThread() override;

    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Any thread, never waits, any number of times.
    void request_stop();
    // Any thread but the worker's own: returns once the thread has ended (at once for one
    // never started or already ended).
    void stop_and_wait();
    // Any thread.
    bool stop_requested() const { return stop_requested_.load(); }

protected:
    // The thread's work, between the fence's hold and its release.
    virtual void work() = 0;
    // The thread that calls request_stop(), right after the flag is raised; once for each
    // call. Never waits.
    virtual void wake_for_stop() {}
    // stop_and_wait()'s wait, after the stop is requested: returns once the thread has
    // ended. A subclass whose thread can stay stuck past a stop (in a send that the peer
    // does not drain) gives it a grace and then unblocks it.
    virtual void wait_until_ended() { wait(); }

    // Worker side: sleeps until a stop is requested or `timeout` has passed. True when the
    // stop was requested (at once if it already was).
    bool sleep_until_stop(std::chrono::milliseconds timeout);
    // Worker side: sleeps until a stop is requested.
    void sleep_until_stop();

private:
    void run() final;

    // Invariant: the flag is raised with stop_mutex_ held, and the sleeps test it under
    // stop_mutex_ inside the condition variable's wait, so that no stop falls between a
    // sleeper's look at the flag and its wait.
    std::atomic<bool> stop_requested_{false};
    std::mutex stop_mutex_;
    std::condition_variable stop_wake_;
    RunFence run_fence_;
};
