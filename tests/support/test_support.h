#pragma once

#include "platform/console.h"
#include "platform/socket_api.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace testing_support {

// A TCP port that nothing listened on a moment ago, outside the range the kernel gives
// outgoing connections.
int free_tcp_port();

// Two ends of one real loopback TCP connection: {client, accepted}.
std::pair<std::unique_ptr<Socket>, std::unique_ptr<Socket>> connected_pair();

// A peer that is a plain descriptor, so that it can end the connection with RST and no
// FIN (Socket::close always shuts down first). accepted() is the other end.
class ResettingPeer {
public:
    ResettingPeer();
    ~ResettingPeer();
    std::unique_ptr<Socket> accepted();
    void reset();  // close with SO_LINGER 0: the other end sees a reset

private:
    Socket listener_;
    int fd_ = -1;
};

// Runs the event loop until pred holds or timeout_ms pass; returns pred().
bool wait_until(const std::function<bool()>& pred, int timeout_ms = 5000);
// True once the far end of `s` has closed the connection (end of stream or reset) within
// `timeout_ms`; whatever it sent before is read and dropped. Runs the event loop while it
// waits.
bool closed_by_far_end(Socket& s, int timeout_ms = 10000);

// Records console lines while it lives.
class ConsoleLog {
public:
    ConsoleLog();
    QStringList lines() const;
    bool contains(const QString& line) const;
    int count(const QString& line) const;
    // True once some line starts with prefix.
    bool has_prefix(const QString& prefix) const;
    // How many lines start with prefix.
    int count_prefix(const QString& prefix) const;

private:
    mutable std::mutex mutex_;
    QStringList lines_;
    ConsoleCapture capture_;
};

// What a worker thread's one-argument signal carried, recorded as it is emitted (on the
// worker's thread) under a lock, so that the test may look at any time, the thread still
// running or not. QSignalSpy appends from the emitting thread without one.
template <typename T>
class EmittedValues {
public:
    template <typename Sender, typename Signal>
    EmittedValues(Sender* sender, Signal signal) {
        QObject::connect(
            sender, signal, &receiver_,
            [this](const T& value) {
                std::lock_guard guard(mutex_);
                values_.push_back(value);
            },
            Qt::DirectConnection);
    }
    size_t count() const {
        std::lock_guard guard(mutex_);
        return values_.size();
    }
    T at(size_t i) const {
        std::lock_guard guard(mutex_);
        return values_.at(i);
    }

private:
    mutable std::mutex mutex_;
    std::vector<T> values_;
    QObject receiver_;  // last, so that it disconnects before the values go
};

// The temporary home directory of this test process.
QString test_home();

// Captures what the process writes to standard error while it lives.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // Ends the capture and returns what it caught.
    QString text();

private:
    void restore();
    QTemporaryFile file_;
    int saved_ = -1;
};

// The chunks of a MEDIA payload, in order, each with its own copy of the data.
struct MediaChunk {
    char tag;
    QByteArray data;
};
std::vector<MediaChunk> media_chunks(const QByteArray& payload);

}  // namespace testing_support
