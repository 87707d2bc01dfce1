#pragma once

// Letting go of a thread object without waiting for its thread: the GUI thread tells a
// worker to stop (its flag, a closed socket) and hands the object over here.

#include <QThread>

// Deletes the thread object now when its thread has ended, otherwise once its finished
// signal arrives (deleteLater twice is harmless, which covers a thread that ends between
// the two checks). Never blocks. Call from the thread the object lives in.
inline void release_when_finished(QThread* thread) {
    if (!thread) return;
    if (thread->wait(0)) {
        delete thread;
        return;
    }
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    if (thread->wait(0)) thread->deleteLater();
}
