#pragma once

// A helper program (pactl, paplay, parecord) run by a test, started with fork and exec.
//
// Not QProcess: Qt 6.4 starts its child with a vfork-like clone that shares the calling
// thread's memory, and under ThreadSanitizer the child's few steps before exec land in the
// parent thread's bookkeeping; from then on ThreadSanitizer misses that thread's locking
// and reports correctly locked data as races. A plain fork is something it follows.

#include <QByteArray>
#include <QStringList>

#include <sys/types.h>

#include <optional>

namespace testing_support {

class ChildProcess {
public:
    // program and arguments; the child's standard output is read through a pipe, its
    // standard input and error are /dev/null.
    explicit ChildProcess(const QStringList& command);
    ~ChildProcess();  // kills a child that still runs and reaps it
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    bool finished() const { return reaped_; }
    // Waits up to timeout_ms for output (or its end); true when some can be read.
    bool wait_readable(int timeout_ms);
    // What the child has written so far and not yet been read, without waiting.
    QByteArray read_available();
    // Waits up to timeout_ms for the child to end; its exit code, or nothing when it did
    // not end in time or ended by a signal.
    std::optional<int> wait_for_exit(int timeout_ms);
    void kill();

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    bool reaped_ = false;
    std::optional<int> exit_code_;
};

// Runs a command to its end; its output when it exits with 0 within timeout_ms.
std::optional<QByteArray> run_command(const QStringList& command, int timeout_ms = 10000);

// pactl with these arguments, run to its end; its output when it exits with 0. The sound
// server takes new clients through a short listen queue and refuses them while it is
// full, which happens when many tests connect at the same moment: a failed command is
// tried again a few times, a little later each time (one that never reached the server
// changed nothing, and one the server refused fails again).
std::optional<QByteArray> run_pactl(const QStringList& args);

}  // namespace testing_support
