#include "media/video_decoder.h"

#include "media/incoming_frame.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <exception>
#include <iostream>

VideoDecoder::VideoDecoder(QObject* parent) : QThread(parent) {}

VideoDecoder::~VideoDecoder() {
    stop();
    wait();
}

void VideoDecoder::submit(QByteArray jpeg) {
    {
        std::lock_guard guard(mutex_);
        if (stopping_) return;
        if (pending_) frames_skipped.fetch_add(1, std::memory_order_relaxed);
        pending_ = std::move(jpeg);
    }
    wake_.notify_one();
}

void VideoDecoder::stop() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
        pending_.reset();
    }
    wake_.notify_one();
}

cv::Mat fit_for_display(const cv::Mat& bgr) {
    const double scale = std::min(
        {1.0, double(VideoDecoder::MAX_DISPLAY_WIDTH) / bgr.cols, double(VideoDecoder::MAX_DISPLAY_HEIGHT) / bgr.rows});
    if (scale >= 1.0) return bgr;
    cv::Mat smaller;
    cv::resize(bgr, smaller, cv::Size(), scale, scale, cv::INTER_AREA);
    return smaller;
}

void VideoDecoder::run() {
    for (;;) {
        QByteArray jpeg;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || pending_.has_value(); });
            if (stopping_) return;
            jpeg = std::move(*pending_);
            pending_.reset();
        }
        try {
            const cv::Mat bgr = decode_incoming_frame(jpeg);
            if (!bgr.empty()) {  // else refused or not an image: skipped without a word
                frames_decoded.fetch_add(1, std::memory_order_relaxed);
                if (on_decoded) on_decoded(bgr);
                emit frame_ready(rgb_image_of(fit_for_display(bgr)));
            }
        } catch (const std::exception& e) {
            std::cerr << "Error while handling a video frame: " << e.what() << std::endl;
        }
        frames_taken.fetch_add(1, std::memory_order_release);
    }
}
