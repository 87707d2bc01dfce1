#pragma once

// The pictures of the self view, made on a thread of their own: takes the camera's pictures
// from the shared feed (the call's sender may read the same one), makes each a small
// mirrored picture and hands it to the GUI through a queued signal. Mirrored because a
// self view is a mirror to its user: moving to the left moves the picture to the left. At
// most PICTURES_PER_SECOND are made, whatever the camera delivers: the corner is small and
// its paints are the GUI thread's.

#include "platform/worker_thread.h"

#include <QImage>
#include <QSize>

#include <opencv2/core/mat.hpp>

#include <atomic>
#include <chrono>
#include <memory>

class CameraFeed;

class SelfViewReader : public WorkerThread {
    Q_OBJECT

public:
    static constexpr int PICTURES_PER_SECOND = 15;
    // How long one wait for the camera's next picture lasts before the loop looks again.
    static constexpr auto PICTURE_WAIT = std::chrono::milliseconds(500);

    // `feed` (not null): the camera's shared pictures, held open by whoever made this.
    // `fit`: the pictures are scaled, keeping their shape, to fit inside it.
    SelfViewReader(std::shared_ptr<CameraFeed> feed, QSize fit);
    ~SelfViewReader() override;

    // A picture as it is handed over: `bgr` scaled to fit inside `fit`, flipped left to right,
    // in 32-bit RGB. Null for an empty `bgr`.
    static QImage mirrored_picture(const cv::Mat& bgr, QSize fit);

    // Pictures handed over so far (tests and measurements).
    std::atomic<long long> pictures_made{0};

signals:
    // Once, when the camera has been tried: whether it gives pictures.
    void camera_tried(bool open);
    void picture_ready(const QImage& picture);

protected:
    void work() override;
    void wake_for_stop() override;

private:
    const std::shared_ptr<CameraFeed> feed_;
    const QSize fit_;
};
