/*
 * Turns received VP8 frames and JPEG pictures into images for the view, on one worker thread. The
 * submit methods leave their input under mutex_ and notify wake_; work() takes all that waits in
 * one go and decodes it with the lock released. A waiting JPEG is replaced by a newer one, while
 * VP8 frames queue up in order because they build on each other. When that chain breaks,
 * _want_keyframe() has frames refused until a keyframe arrives. Decoded pictures go to on_decoded,
 * and to frame_ready scaled for the size last set.
 */
#include "media/video_decoder.h"

#include "media/incoming_frame.h"
#include "media/jpeg_guard.h"
#include "media/picture_scale.h"
#include "media/vp8_codec.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <exception>
#include <iostream>
#include <utility>

VideoDecoder::VideoDecoder(QObject* parent) : WorkerThread(parent) {}

// The thread must have ended before the mutex, queues and decoder it uses are destroyed.
VideoDecoder::~VideoDecoder() { stop_and_wait(); }

void VideoDecoder::submit_vp8(Vp8Input frame) {
    {
        std::lock_guard guard(mutex_);
        if (stop_requested()) return;
        if (vp8_pending_.size() >= MAX_WAITING_VP8_FRAMES) {
            // Far behind: what waits is given up, and a keyframe starts again.
            frames_skipped.fetch_add(static_cast<long long>(vp8_pending_.size()), std::memory_order_relaxed);
            vp8_pending_.clear();
            vp8_overflowed_ = true;
        }
        // Queued even after an overflow: a keyframe restarts decoding at once, anything else is
        // refused by _decode_vp8() because its reference was given up.
        vp8_pending_.push_back(std::move(frame));
    }
    wake_.notify_one();
}

void VideoDecoder::request_keyframe(bool at_once) {
    {
        std::lock_guard guard(mutex_);
        if (stop_requested()) return;
        keyframe_wanted_ = true;
        // An urgent request stays urgent when a plain one follows before the thread has taken it.
        keyframe_wanted_at_once_ = keyframe_wanted_at_once_ || at_once;
    }
    wake_.notify_one();
}

void VideoDecoder::submit(QByteArray jpeg) {
    {
        std::lock_guard guard(mutex_);
        if (stop_requested()) return;
        if (pending_) frames_skipped.fetch_add(1, std::memory_order_relaxed);
        pending_ = std::move(jpeg);
    }
    wake_.notify_one();
}

void VideoDecoder::wake_for_stop() {
    {
        // The flag is already raised: what is submitted after this lock is refused, and
        // the thread, checking the flag under this lock, cannot miss the wake.
        std::lock_guard guard(mutex_);
        pending_.reset();
        vp8_pending_.clear();
    }
    wake_.notify_one();
}

void VideoDecoder::set_display_size(QSize device_pixels) {
    // A side of 0 makes the size empty, which display_size_for() takes as no view known.
    display_width_.store(std::max(0, device_pixels.width()), std::memory_order_relaxed);
    display_height_.store(std::max(0, device_pixels.height()), std::memory_order_relaxed);
}

QSize display_size_for(QSize picture, QSize view) {
    const QSize limit(VideoDecoder::MAX_DISPLAY_WIDTH, VideoDecoder::MAX_DISPLAY_HEIGHT);
    QSize fitted = picture.boundedTo(limit) == picture ? picture : picture.scaled(limit, Qt::KeepAspectRatio);
    // The same rounding as the view's own fitting, so that the view finds it at its size.
    if (!view.isEmpty()) fitted = picture.scaled(view.boundedTo(limit), Qt::KeepAspectRatio);
    // A very flat picture can round to nothing: 1000 x 1 fitted into 200 x 150 gives 200 x 0,
    // raised here to 200 x 1.
    return fitted.expandedTo(QSize(1, 1));
}

cv::Mat fit_for_display(const cv::Mat& bgr, QSize view) {
    if (bgr.empty()) return bgr;
    const QSize picture(bgr.cols, bgr.rows);
    const QSize fitted = display_size_for(picture, view);
    if (fitted == picture) return bgr;
    return scaled_picture(bgr, cv::Size(fitted.width(), fitted.height()));
}

QImage display_image_of(const cv::Mat& bgr, QSize view) {
    if (bgr.empty()) return {};
    const QSize picture(bgr.cols, bgr.rows);
    const QSize fitted = display_size_for(picture, view);
    // When shrinking, scaling comes first so that fewer pixels are converted. Comparing widths is
    // enough because the shape is kept.
    if (fitted.width() <= picture.width()) return rgb_image_of(fit_for_display(bgr, view));
    // Enlarged: converted at the picture's size, then scaled straight into the image the
    // view gets, so that the larger size is written once.
    const QImage small = rgb_image_of(bgr);
    QImage large(fitted, QImage::Format_RGB32);
    if (small.isNull() || large.isNull()) return {};
    // Both matrices only wrap the images' own memory, so the images must outlive them. The
    // const_cast is there for the constructor; the source is only read.
    const cv::Mat from(small.height(), small.width(), CV_8UC4, const_cast<uchar*>(small.constBits()),
                       static_cast<size_t>(small.bytesPerLine()));
    cv::Mat to(large.height(), large.width(), CV_8UC4, large.bits(), static_cast<size_t>(large.bytesPerLine()));
    cv::resize(from, to, to.size(), 0, 0, cv::INTER_LINEAR);  // same size and type: written in place
    return large;
}

void VideoDecoder::_show(const cv::Mat& bgr) {
    const QSize view(display_width_.load(std::memory_order_relaxed), display_height_.load(std::memory_order_relaxed));
    emit frame_ready(display_image_of(bgr, view));
}

void VideoDecoder::_want_keyframe() {
    vp8_waiting_for_keyframe_ = true;
    vp8_reference_.reset();
    const auto now = std::chrono::steady_clock::now();
    // The state above is reset even when no request goes out. Each refused frame comes back here,
    // so the request is repeated at this spacing until a keyframe arrives.
    if (last_keyframe_request_ && now - *last_keyframe_request_ < KEYFRAME_REQUEST_REPEAT) return;
    last_keyframe_request_ = now;
    keyframes_requested.fetch_add(1, std::memory_order_relaxed);
    if (on_keyframe_wanted) on_keyframe_wanted();
}

void VideoDecoder::_decode_vp8(std::deque<Vp8Input>& frames) {
    if (!vp8_) vp8_ = std::make_unique<Vp8Decoder>(MAX_INCOMING_FRAME_SIDE);
    cv::Mat newest;
    const auto decode_one = [&](const Vp8Input& in) {
        if (in.keyframe) {
            // With frame 7 as the reference, a frame that builds on 7 is decoded and one that
            // builds on 8 is refused.
            vp8_waiting_for_keyframe_ = false;
        } else if (vp8_waiting_for_keyframe_ || !vp8_reference_ || in.builds_on != *vp8_reference_) {
            // Its reference was never decoded here: it would show garbage.
            vp8_frames_refused.fetch_add(1, std::memory_order_relaxed);
            _want_keyframe();
            return;
        }
        const Vp8Decoder::Result result = vp8_->decode(in.frame);
        if (result.status == Vp8Decoder::Status::NeedKeyframe) {
            vp8_frames_refused.fetch_add(1, std::memory_order_relaxed);
            _want_keyframe();
            return;
        }
        // A droppable frame leaves the reference alone: after 4, a droppable 5 built on 4 can be
        // followed by a 6 that also builds on 4. The reference moves even if the decoder gave no
        // picture.
        if (!in.droppable) vp8_reference_ = in.number;
        if (result.status != Vp8Decoder::Status::Picture || result.bgr.empty()) return;
        frames_decoded.fetch_add(1, std::memory_order_relaxed);
        if (on_decoded) on_decoded(result.bgr);
        newest = result.bgr;
    };
    for (const Vp8Input& in : frames) {
        // Caught for each frame, so that one failure does not cost the rest of the batch.
        try {
            decode_one(in);
        } catch (const std::exception& e) {
            std::cerr << "Error while handling a video frame: " << e.what() << std::endl;
        }
        // on_decoded gets each picture, the view only the batch's newest, even when the last frame
        // itself was refused.
        if (&in == &frames.back() && !newest.empty()) _show(newest);
        frames_taken.fetch_add(1, std::memory_order_release);
    }
}

void VideoDecoder::work() {
    for (;;) {
        std::optional<QByteArray> jpeg;
        std::deque<Vp8Input> vp8_frames;
        bool overflowed = false;
        bool keyframe_wanted = false;
        bool at_once = false;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] {
                return stop_requested() || pending_.has_value() || !vp8_pending_.empty() || keyframe_wanted_;
            });
            if (stop_requested()) return;
            jpeg = std::move(pending_);
            // A moved-from optional still holds a value; without the reset the wait would return
            // at once, again and again.
            pending_.reset();
            vp8_frames.swap(vp8_pending_);
            // Read and cleared under the same lock, so a request raised after this is kept for the
            // next round.
            overflowed = std::exchange(vp8_overflowed_, false);
            keyframe_wanted = std::exchange(keyframe_wanted_, false);
            at_once = std::exchange(keyframe_wanted_at_once_, false);
        }
        try {
            if (overflowed || keyframe_wanted) {
                // Forgetting the last request's time lets this one past the
                // KEYFRAME_REQUEST_REPEAT limit.
                if (at_once) last_keyframe_request_.reset();
                // Must precede the decoding: after an overflow the frames just taken follow a gap,
                // and the old reference must not admit them.
                _want_keyframe();
            }
            if (!vp8_frames.empty()) _decode_vp8(vp8_frames);
            if (jpeg) {
                const cv::Mat bgr = decode_incoming_frame(*jpeg);
                if (!bgr.empty()) {  // else refused or not an image: skipped without a word
                    frames_decoded.fetch_add(1, std::memory_order_relaxed);
                    if (on_decoded) on_decoded(bgr);
                    _show(bgr);
                }
            }
        } catch (const std::exception& e) {
            std::cerr << "Error while handling a video frame: " << e.what() << std::endl;
        }
        // Counted last, and also for a refused or failed picture; the release order lets a thread
        // that reads the count with acquire see the work done before it.
        if (jpeg) frames_taken.fetch_add(1, std::memory_order_release);
    }
}
