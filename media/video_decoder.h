#pragma once

// Decodes the peer's video off the GUI thread. The reader hands it each received frame;
// only the newest one not yet decoded is kept, so a decoder that falls behind skips
// frames instead of queueing them, and the GUI thread only paints finished pictures.

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace cv {
class Mat;
}

// The picture scaled, aspect kept, to the largest size that fits `view` (the view's size in
// device pixels) and the display limit; an empty `view` means only the limit. Scaling here,
// on the decoder's thread, leaves the GUI thread a plain copy per frame; and the view never
// shows more than a screen's worth.
cv::Mat fit_for_display(const cv::Mat& bgr, QSize view = {});
// The same fitting, as the picture the view gets (RGB32); a picture that is enlarged is
// converted before it is scaled, which is half the work.
QImage display_image_of(const cv::Mat& bgr, QSize view);

class VideoDecoder : public QThread {
    Q_OBJECT

public:
    static constexpr int MAX_DISPLAY_WIDTH = 1280;
    static constexpr int MAX_DISPLAY_HEIGHT = 720;

    explicit VideoDecoder(QObject* parent = nullptr);
    // Stops and waits: the owner hands a running decoder to release_when_finished instead.
    ~VideoDecoder() override;

    // Any thread (the reader). Replaces a frame that has not been decoded yet, which is
    // counted in frames_skipped and never decoded.
    void submit(QByteArray jpeg);

    // Any thread. Ends the thread after the frame in progress; does not wait.
    void stop();

    // Any thread (the GUI, when the view is laid out or resized): the size in device pixels
    // the pictures are shown at. Frames decoded from then on come at the fitted size.
    void set_display_size(QSize device_pixels);

    // Decoder thread: every decoded frame, BGR as decoded and at full size, before it is
    // fitted and converted for the screen (the recording). Set before start().
    std::function<void(const cv::Mat&)> on_decoded;

    std::atomic<long long> frames_taken{0};  // decoded or not
    std::atomic<long long> frames_decoded{0};
    std::atomic<long long> frames_skipped{0};

signals:
    // Queued to the GUI thread: the newest picture, owning its pixels.
    void frame_ready(const QImage& image);

protected:
    void run() override;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<QByteArray> pending_;  // guarded by mutex_
    bool stopping_ = false;              // guarded by mutex_
    std::atomic<int> display_width_{0};
    std::atomic<int> display_height_{0};
};
