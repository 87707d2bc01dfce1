#include "media/camera_feed.h"

#include "media/device_entry.h"
#include "platform/camera_source.h"
#include "platform/console.h"

#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

namespace {

struct CameraBackend {
    int api;
    const char* name;
};

// The capture backends worth trying on this platform, best first.
std::vector<CameraBackend> camera_backends() {
#if defined(_WIN32)
    return {{cv::CAP_MSMF, "MSMF"}, {cv::CAP_ANY, "ANY"}, {cv::CAP_DSHOW, "DSHOW"}};
#elif defined(__linux__)
    return {{cv::CAP_V4L2, "V4L2"}, {cv::CAP_ANY, "ANY"}};
#else
    return {{cv::CAP_ANY, "ANY"}};
#endif
}

constexpr int WARM_UP_GRABS = 5;
// A read that fails is tried again after this (a camera that went away gives nothing at once).
constexpr auto READ_ERROR_PAUSE = std::chrono::milliseconds(20);

QString text_of(const std::exception& e) { return QString::fromLocal8Bit(e.what()); }

void release_quietly(CameraCapture& capture) {
    try {
        capture.release();
    } catch (const std::exception&) {
    }
}

}  // namespace

// --- the feed ---------------------------------------------------------------------------------

CameraFeed::Info CameraFeed::wait_tried(const std::function<bool()>& give_up) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return info_.tried || ended_ || give_up(); });
    return info_;
}

CameraFeed::Info CameraFeed::info() const {
    std::lock_guard guard(mutex_);
    return info_;
}

std::optional<CameraFeed::Picture> CameraFeed::next(std::uint64_t after, std::chrono::milliseconds timeout,
                                                    const std::function<bool()>& give_up) {
    std::unique_lock lock(mutex_);
    if (newest_.number > after && !newest_.frame.empty()) return newest_;
    if (ended_ || !info_.open) return std::nullopt;
    ++waiting_;
    wanted_ = true;
    changed_.notify_all();  // the capture thread may be waiting for a waiter
    const bool got = changed_.wait_for(lock, timeout, [&] { return newest_.number > after || ended_ || give_up(); });
    --waiting_;
    if (!got || newest_.number <= after) return std::nullopt;
    return newest_;
}

void CameraFeed::wake() {
    // Under the mutex: a waiter that has just found its predicate false is then already
    // waiting, and hears this.
    std::lock_guard guard(mutex_);
    changed_.notify_all();
}

long long CameraFeed::reads() const {
    std::lock_guard guard(mutex_);
    return reads_;
}

void CameraFeed::set_info(const Info& info) {
    std::lock_guard guard(mutex_);
    info_ = info;
    changed_.notify_all();
}

bool CameraFeed::wait_wanted(const std::function<bool()>& stop) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return (wanted_ && waiting_ > 0) || stop(); });
    return wanted_ && waiting_ > 0 && !stop();
}

void CameraFeed::publish(cv::Mat frame) {
    std::lock_guard guard(mutex_);
    ++reads_;
    if (frame.empty()) return;  // still wanted: the thread tries again
    wanted_ = false;
    newest_.frame = std::move(frame);
    ++newest_.number;
    changed_.notify_all();
}

void CameraFeed::end() {
    std::lock_guard guard(mutex_);
    ended_ = true;
    info_.open = false;
    changed_.notify_all();
}

// --- the capture thread -----------------------------------------------------------------------

CameraCaptureThread::CameraCaptureThread(QString camera_entry, std::shared_ptr<CameraFeed> feed)
    : entry_(std::move(camera_entry)), feed_(std::move(feed)) {}

CameraCaptureThread::~CameraCaptureThread() { stop_and_wait(); }

std::unique_ptr<CameraCapture> CameraCaptureThread::_open(CameraFeed::Info& info) {
    std::unique_ptr<CameraCapture> opened;
    try {
        if (entry_ == NO_CAMERA) return nullptr;
        const std::optional<int> index = camera_index_in_entry(entry_);
        if (!index) return nullptr;

        for (const CameraBackend& backend : camera_backends()) {
            const QString name = QString::fromLatin1(backend.name);
            std::unique_ptr<CameraCapture> capture;
            try {
                capture = open_camera(*index, backend.api);
                if (!capture->isOpened()) {
                    capture->release();
                    console_line(QStringLiteral("Camera backend %1: isOpened=False, skipping").arg(name));
                    continue;
                }
                capture->set(cv::CAP_PROP_FRAME_WIDTH, REQUESTED_WIDTH);
                capture->set(cv::CAP_PROP_FRAME_HEIGHT, REQUESTED_HEIGHT);
                capture->set(cv::CAP_PROP_FPS, CameraFeed::CAMERA_FPS);
                capture->set(cv::CAP_PROP_BUFFERSIZE, 1);
                for (int i = 0; i < WARM_UP_GRABS; ++i) capture->grab();
                cv::Mat frame;
                if (!capture->read(frame) || frame.empty()) {
                    capture->release();
                    console_line(QStringLiteral("Camera backend %1: read() returned no frame, skipping").arg(name));
                    continue;
                }
                const double fps = capture->get(cv::CAP_PROP_FPS);
                info.fps = fps >= 1 ? std::min(CameraFeed::CAMERA_FPS, int(std::lround(fps))) : CameraFeed::DEFAULT_FPS;
                info.width = frame.cols;
                info.height = frame.rows;
                info.open = true;
                console_line(QStringLiteral("✓ Camera: %1x%2 @ %3 fps (%4)")
                                 .arg(frame.cols)
                                 .arg(frame.rows)
                                 .arg(info.fps)
                                 .arg(name));
                opened = std::move(capture);
                break;
            } catch (const std::exception& e) {
                console_line(QStringLiteral("Camera backend %1 error: %2").arg(name, text_of(e)));
                if (capture) release_quietly(*capture);
            }
        }
        if (!opened) console_line(QStringLiteral("✗ Camera: no backend produced a valid frame"));
    } catch (const std::exception& e) {
        if (opened) release_quietly(*opened);
        opened.reset();
        info = {};
        console_line(QStringLiteral("Camera init error: %1").arg(text_of(e)));
    }
    return opened;
}

void CameraCaptureThread::work() {
    CameraFeed::Info info;
    std::unique_ptr<CameraCapture> camera;
    if (!stop_requested()) camera = _open(info);
    info.tried = true;
    feed_->set_info(info);
    const auto stop = [this] { return stop_requested(); };
    while (camera && feed_->wait_wanted(stop)) {
        // A fresh matrix for each read: subscribers keep the last one as long as they like.
        cv::Mat frame;
        bool read = false;
        try {
            read = camera->read(frame) && !frame.empty();
        } catch (const std::exception& e) {
            console_line(QStringLiteral("Video capture error: %1").arg(text_of(e)));
        }
        feed_->publish(read ? std::move(frame) : cv::Mat());
        if (!read) sleep_until_stop(READ_ERROR_PAUSE);
    }
    // Released on the thread that opened it (some capture backends are bound to it), and
    // before the feed says it has ended: whoever waits for the end may open it again.
    if (camera) release_quietly(*camera);
    camera.reset();
    feed_->end();
}
