#pragma once

// Decodes the peer's video off the GUI thread. The reader hands it each received frame.
// Of JPEG pictures only the newest one not yet decoded is kept, so a decoder that falls
// behind skips frames instead of queueing them. VP8 frames build on each other and are
// all decoded, in order; only the newest picture of those waiting is shown. A VP8 frame
// that cannot be decoded (a garbled frame, one whose reference was never decoded, a queue
// that overflowed) leaves the decoder waiting for a keyframe, which it asks the sender
// for. The GUI thread only paints finished pictures.

#include "platform/worker_thread.h"

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class Vp8Decoder;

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

class VideoDecoder : public WorkerThread {
    Q_OBJECT

public:
    static constexpr int MAX_DISPLAY_WIDTH = 1280;
    static constexpr int MAX_DISPLAY_HEIGHT = 720;

    // VP8 frames waiting beyond this many are given up: the decoder has fallen far behind
    // (or the peer sends faster than any camera), and a keyframe starts it again.
    static constexpr size_t MAX_WAITING_VP8_FRAMES = 60;
    // A keyframe asked for and not come is asked for again after this long.
    static constexpr std::chrono::milliseconds KEYFRAME_REQUEST_REPEAT{1000};

    struct Vp8Input {
        QByteArray frame;
        bool keyframe = false;
        bool droppable = false;
        uint32_t number = 0;
        uint32_t builds_on = 0;
    };

    explicit VideoDecoder(QObject* parent = nullptr);
    // Stops and waits: the owner hands a running decoder to release_when_finished instead.
    ~VideoDecoder() override;

    // Any thread (the reader). Replaces a frame that has not been decoded yet, which is
    // counted in frames_skipped and never decoded.
    void submit(QByteArray jpeg);
    // Any thread (the reader): one VP8 frame, decoded in order after those waiting.
    void submit_vp8(Vp8Input frame);
    // Any thread: the next pictures are to start from a keyframe; asks the sender for it.
    // `at_once`: asked even if a request went out a moment ago (a recording that starts
    // wants one whole picture now); otherwise like a frame that cannot be decoded (a
    // malformed chunk), asked again only after KEYFRAME_REQUEST_REPEAT.
    void request_keyframe(bool at_once = true);

    // Any thread (the GUI, when the view is laid out or resized): the size in device pixels
    // the pictures are shown at. Frames decoded from then on come at the fitted size.
    void set_display_size(QSize device_pixels);

    // Decoder thread: every decoded frame, BGR as decoded and at full size, before it is
    // fitted and converted for the screen (the recording). Set before start().
    std::function<void(const cv::Mat&)> on_decoded;
    // Decoder thread (or the caller of request_keyframe): the sender is to be asked for a
    // keyframe. Set before start().
    std::function<void()> on_keyframe_wanted;

    std::atomic<long long> frames_taken{0};  // decoded or not
    std::atomic<long long> frames_decoded{0};
    std::atomic<long long> frames_skipped{0};
    // VP8 frames not decoded because the decoder waited for a keyframe, and the keyframe
    // requests made.
    std::atomic<long long> vp8_frames_refused{0};
    std::atomic<long long> keyframes_requested{0};

signals:
    // Queued to the GUI thread: the newest picture, owning its pixels.
    void frame_ready(const QImage& image);

protected:
    void work() override;
    // Any thread: drops what waits and wakes the thread, which ends after the frame in
    // progress.
    void wake_for_stop() override;

private:
    void _decode_vp8(std::deque<Vp8Input>& frames);
    void _show(const cv::Mat& bgr);
    // Decoder thread: wait for a keyframe and ask for it (again after a while).
    void _want_keyframe();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<QByteArray> pending_;  // guarded by mutex_
    std::deque<Vp8Input> vp8_pending_;   // guarded by mutex_
    bool vp8_overflowed_ = false;        // guarded by mutex_
    bool keyframe_wanted_ = false;       // guarded by mutex_: asked from outside
    bool keyframe_wanted_at_once_ = false;  // guarded by mutex_
    std::atomic<int> display_width_{0};
    std::atomic<int> display_height_{0};
    // Decoder thread only.
    std::unique_ptr<Vp8Decoder> vp8_;
    bool vp8_waiting_for_keyframe_ = true;
    std::optional<uint32_t> vp8_reference_;  // the newest decoded frame later ones may build on
    std::optional<std::chrono::steady_clock::time_point> last_keyframe_request_;
};
