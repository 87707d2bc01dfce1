#pragma once

// One camera, opened once and shared by everyone who wants its pictures (the call's sender
// now, a self view or a second call later). The camera is opened, read and released on a
// thread of its own, CameraCaptureThread; what it reads goes into the feed, which keeps
// only the newest picture and wakes whoever waits for one.
//
// The camera is read on demand, never faster than it delivers and never when nobody
// waits: a subscriber asks for a picture newer than the last it took, the capture thread
// reads one (the read waits for the camera's next picture, so it is fresh) and every
// subscriber waiting at that moment gets the same one. A subscriber that finds a picture
// newer than its last already there takes it at once, without a read of its own.
//
// Hand-over: one mutex and one condition variable. Every change (a picture, a waiter
// more or less, the open's result, the end) is made under the mutex and followed by a
// notify_all; every wait tests its predicate under the mutex, so no change falls between
// a waiter's look and its wait.

#include "platform/worker_thread.h"

#include <QString>

#include <opencv2/core/mat.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class CameraCapture;

class CameraFeed {
public:
    // What the open gave: known once `tried` is raised.
    struct Info {
        bool tried = false;  // the camera has been tried, opened or not
        bool open = false;   // it gives pictures
        int width = 0;       // of its pictures
        int height = 0;
        int fps = 0;  // what it delivers (at most CameraFeed::CAMERA_FPS)
    };
    struct Picture {
        cv::Mat frame;  // BGR, never written to again: a new one is made for each read
        std::uint64_t number = 0;
    };

    // The most asked of a camera.
    static constexpr int CAMERA_FPS = 30;
    // What a camera that does not say its rate is taken to deliver.
    static constexpr int DEFAULT_FPS = 15;

    // --- subscribers, any thread --------------------------------------------------------
    // Waits until the open has been tried (or the feed has ended, or `give_up` says so,
    // looked at whenever wake() is called).
    Info wait_tried(const std::function<bool()>& give_up);
    Info info() const;
    // The newest picture numbered above `after`; when there is none yet, one is read and
    // this waits for it, at most `timeout`. Nothing when the camera is not open, the feed
    // has ended, `give_up` says so or the time ran out.
    std::optional<Picture> next(std::uint64_t after, std::chrono::milliseconds timeout,
                                const std::function<bool()>& give_up);
    // Wakes every waiting subscriber so that it looks at its `give_up` again.
    void wake();
    // Reads of the camera so far (for tests and measurements).
    long long reads() const;

    // --- the capture thread -------------------------------------------------------------
    void set_info(const Info& info);
    // Waits until a subscriber waits for a picture newer than the newest, or `stop` says so.
    // True when a picture is wanted.
    bool wait_wanted(const std::function<bool()>& stop);
    void publish(cv::Mat frame);
    // The camera has been let go of: nothing more comes, every waiter returns.
    void end();

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Info info_;
    Picture newest_;
    int waiting_ = 0;      // subscribers inside next()
    bool wanted_ = false;  // one of them waits for a picture newer than the newest
    bool ended_ = false;
    long long reads_ = 0;
};

// The thread that opens one camera (an entry of the device catalogue), reads it for its
// feed while it runs and releases it as it ends. Its console lines are the camera's.
class CameraCaptureThread : public WorkerThread {
    Q_OBJECT

public:
    // The size and rate asked of the camera: the compressed form's best step.
    static constexpr int REQUESTED_WIDTH = 640;
    static constexpr int REQUESTED_HEIGHT = 480;

    CameraCaptureThread(QString camera_entry, std::shared_ptr<CameraFeed> feed);
    ~CameraCaptureThread() override;

    const std::shared_ptr<CameraFeed>& feed() const { return feed_; }

protected:
    void work() override;
    void wake_for_stop() override { feed_->wake(); }

private:
    std::unique_ptr<CameraCapture> _open(CameraFeed::Info& info);

    const QString entry_;
    const std::shared_ptr<CameraFeed> feed_;
};
