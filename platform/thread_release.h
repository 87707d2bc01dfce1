#pragma once

// Letting go of a thread object without waiting for its thread: the GUI thread tells a
// worker to stop (its flag, a closed socket) and hands the object over here. What is
// still running when the window goes is collected then, off the user's way.

#include <QDeadlineTimer>
#include <QPointer>
#include <QThread>

#include <utility>
#include <vector>

namespace thread_release_detail {
// Released threads that may still run. GUI thread only.
inline std::vector<QPointer<QThread>>& pending() {
    static std::vector<QPointer<QThread>> threads;
    return threads;
}
}  // namespace thread_release_detail

// Deletes the thread object now when its thread has ended, otherwise once its finished
// signal arrives. Never blocks. Call from the thread the object lives in.
//
// QThread emits finished before wait() reports the thread ended: a thread can be past its
// finished signal and still not "ended" for wait(0). So the check made after connecting is
// isFinished(), which is true from the moment the thread starts finishing, before it
// emits finished. Either the signal comes after the connection (and deletes the object)
// or isFinished() sees it; deleteLater twice is harmless, and QThread's destructor waits
// out the last steps of a thread that is finishing.
inline void release_when_finished(QThread* thread) {
    if (!thread) return;
    if (thread->wait(0)) {
        delete thread;
        return;
    }
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    if (thread->isFinished()) {
        thread->deleteLater();
        return;
    }
    auto& pending = thread_release_detail::pending();
    std::erase_if(pending, [](const QPointer<QThread>& t) { return t.isNull(); });
    pending.emplace_back(thread);
}

// At the end (the window going away, no event loop to run deleteLater any more): waits at
// most `timeout_ms` in all for the released threads that still run, and deletes those
// that have ended. A thread still running after that is left alone, never destroyed.
//
// Deleting one thread object may let go of another (a media sender that held the last share
// of the call's packet sender): that one joins the list while it is being collected. So each
// round collects a list taken out of the way, and what was let go meanwhile is collected in
// the next round, within the same time.
inline void collect_released_threads(int timeout_ms) {
    const QDeadlineTimer deadline(timeout_ms);
    auto& pending = thread_release_detail::pending();
    std::vector<QPointer<QThread>> still_running;
    while (!pending.empty()) {
        std::vector<QPointer<QThread>> round = std::exchange(pending, {});
        for (QPointer<QThread>& thread : round) {
            if (!thread) continue;
            if (thread->wait(deadline)) {
                delete thread.data();
            } else {
                still_running.push_back(thread);
            }
        }
    }
    pending = std::move(still_running);
}
