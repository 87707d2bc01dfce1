#pragma once

// Records a PulseAudio source through parec on a thread of its own, noting when each piece
// arrived, so that each sample gets the time it was captured less the recorder's own
// delay (the same for two recorders, so it cancels out of a delay between them). Times
// are seconds of the steady clock. Shared by the latency benches.

#include <QString>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

class TimedRecorder {
public:
    TimedRecorder(const QString& source, int sample_rate) : rate_(sample_rate) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        const std::string device = source.toStdString();
        const std::string rate = "--rate=" + std::to_string(rate_);
        std::vector<std::string> args = {
            "parec", "-d", device, "--raw", "--format=float32le", rate, "--channels=1", "--latency-msec=10"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        started_ = posix_spawnp(&pid_, "parec", &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        fd_ = pipe_fds[0];
        if (started_) reader_ = std::thread([this] { read_loop(); });
    }
    ~TimedRecorder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    TimedRecorder(const TimedRecorder&) = delete;
    TimedRecorder& operator=(const TimedRecorder&) = delete;
    bool started() const { return started_; }

    // Every sample so far and the capture time of sample 0 (seconds of the steady clock):
    // the earliest time consistent with every piece's arrival at a constant sample rate.
    std::pair<std::vector<float>, double> take() {
        std::lock_guard guard(mutex_);
        return {samples_, start_};
    }
    size_t size() {
        std::lock_guard guard(mutex_);
        return samples_.size();
    }

private:
    void read_loop() {
        std::vector<char> buffer(rate_ / 100 * sizeof(float));
        std::vector<char> pending;
        for (;;) {
            const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
            if (n <= 0) break;
            const double now =
                std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
            pending.insert(pending.end(), buffer.begin(), buffer.begin() + n);
            const size_t whole = pending.size() / sizeof(float) * sizeof(float);
            std::lock_guard guard(mutex_);
            const size_t before = samples_.size();
            samples_.resize(before + whole / sizeof(float));
            std::memcpy(samples_.data() + before, pending.data(), whole);
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(whole));
            start_ = std::min(start_, now - static_cast<double>(samples_.size()) / rate_);
        }
    }

    int rate_;
    pid_t pid_ = -1;
    int fd_ = -1;
    bool started_ = false;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<float> samples_;
    double start_ = 1e300;
};
