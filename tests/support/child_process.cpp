/*
 * Starts helper programs with fork and exec, collects their standard output through a non-blocking
 * pipe and reaps them. The object holds the process id, the pipe's read end and the exit state;
 * reading and reaping are separate steps, so a caller who wants both has to alternate them.
 * run_command does that under one deadline, and run_pactl repeats run_command with growing pauses.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// Failures before or at the fork leave pid_ at -1, so started() is false. A program that cannot be
// executed still counts as started: the child exits with 127.
ChildProcess::ChildProcess(const QStringList& command) {
    if (command.isEmpty()) return;
    // Everything the child needs is made before the fork: after it, only exec-safe calls.
    std::vector<std::string> args;
    for (const QString& a : command) args.push_back(a.toStdString());
    // Pointers are taken only once args is complete, since a growing vector moves its strings and
    // would leave them dangling.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    // Close-on-exec keeps the write end out of other children this process runs; a copy held there
    // would delay the end of output.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    out_fd_ = out[0];
    // A recorder's output is read only when the test looks at it: room for some seconds
    // of it, so that the recorder never waits on a full pipe meanwhile.
    ::fcntl(out_fd_, F_SETPIPE_SZ, 1 << 20);
    ::fcntl(out_fd_, F_SETFL, ::fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
    pid_ = pid;
}

ChildProcess::~ChildProcess() {
    if (started() && !reaped_) {
        kill();
        wait_for_exit(10000);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
}

bool ChildProcess::wait_readable(int timeout_ms) {
    if (out_fd_ < 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    // A hang-up counts as readable, so the end of output shows as true here followed by an empty
    // read.
    return ::poll(&p, 1, timeout_ms) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

QByteArray ChildProcess::read_available() {
    QByteArray out;
    if (out_fd_ < 0) return out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<qsizetype>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return out;  // nothing more for now, or the end
    }
}

std::optional<int> ChildProcess::wait_for_exit(int timeout_ms) {
    if (!started()) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!reaped_) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            // After death by a signal exit_code_ stays empty, yet finished() is true.
            if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
            break;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return exit_code_;
}

void ChildProcess::kill() {
    // Once reaped, the process id may belong to another process, hence the check.
    if (started() && !reaped_) ::kill(pid_, SIGKILL);
}

std::optional<QByteArray> run_command(const QStringList& command, int timeout_ms) {
    ChildProcess child(command);
    if (!child.started()) return std::nullopt;
    QByteArray out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Read while waiting, so that a child with much to say never blocks on a full pipe.
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;  // the destructor kills it
        // Slices of at most 20 ms let the loop notice an exit even when the pipe stays silent.
        const bool readable = child.wait_readable(static_cast<int>(std::min<long long>(left.count(), 20)));
        const QByteArray more = child.read_available();
        out += more;
        if (readable && more.isEmpty()) break;  // the end of its output: it is ending
        if (child.wait_for_exit(0) || child.finished()) break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const std::optional<int> code = child.wait_for_exit(static_cast<int>(std::max<long long>(left.count(), 0)));
    // Picks up what was written between the last read and the exit.
    out += child.read_available();
    // An empty optional also differs from 0, so a time-out or a signal fails here too.
    if (code != 0) return std::nullopt;
    return out;
}

std::optional<QByteArray> run_pactl(const QStringList& args) {
    std::chrono::milliseconds pause{50};
    for (int attempt = 0;; ++attempt) {
        if (auto out = run_command(QStringList{QStringLiteral("pactl")} + args)) return out;
        // Six attempts in all, with pauses of 50, 100, 200, 400 and 800 ms between them.
        if (attempt == 5) return std::nullopt;
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }
}

}  // namespace testing_support
