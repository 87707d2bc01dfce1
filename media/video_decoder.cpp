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

void VideoDecoder::set_display_size(QSize device_pixels) {
    display_width_.store(std::max(0, device_pixels.width()), std::memory_order_relaxed);
    display_height_.store(std::max(0, device_pixels.height()), std::memory_order_relaxed);
}

QSize display_size_for(QSize picture, QSize view) {
    const QSize limit(VideoDecoder::MAX_DISPLAY_WIDTH, VideoDecoder::MAX_DISPLAY_HEIGHT);
    QSize fitted = picture.boundedTo(limit) == picture ? picture : picture.scaled(limit, Qt::KeepAspectRatio);
    // The same rounding as the view's own fitting, so that the view finds it at its size.
    if (!view.isEmpty()) fitted = picture.scaled(view.boundedTo(limit), Qt::KeepAspectRatio);
    return fitted.expandedTo(QSize(1, 1));
}

cv::Mat fit_for_display(const cv::Mat& bgr, QSize view) {
    if (bgr.empty()) return bgr;
    const QSize picture(bgr.cols, bgr.rows);
    const QSize fitted = display_size_for(picture, view);
    if (fitted == picture) return bgr;
    cv::Mat out;
    const bool smaller = fitted.width() < picture.width();
    cv::resize(bgr, out, cv::Size(fitted.width(), fitted.height()), 0, 0, smaller ? cv::INTER_AREA : cv::INTER_LINEAR);
    return out;
}

QImage display_image_of(const cv::Mat& bgr, QSize view) {
    if (bgr.empty()) return {};
    const QSize picture(bgr.cols, bgr.rows);
    const QSize fitted = display_size_for(picture, view);
    if (fitted.width() <= picture.width()) return rgb_image_of(fit_for_display(bgr, view));
    // Enlarged: converted at the picture's size, then scaled straight into the image the
    // view gets, so that the larger size is written once.
    const QImage small = rgb_image_of(bgr);
    QImage large(fitted, QImage::Format_RGB32);
    if (small.isNull() || large.isNull()) return {};
    const cv::Mat from(small.height(), small.width(), CV_8UC4, const_cast<uchar*>(small.constBits()),
                       static_cast<size_t>(small.bytesPerLine()));
    cv::Mat to(large.height(), large.width(), CV_8UC4, large.bits(), static_cast<size_t>(large.bytesPerLine()));
    cv::resize(from, to, to.size(), 0, 0, cv::INTER_LINEAR);  // same size and type: written in place
    return large;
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
                const QSize view(display_width_.load(std::memory_order_relaxed),
                                 display_height_.load(std::memory_order_relaxed));
                emit frame_ready(display_image_of(bgr, view));
            }
        } catch (const std::exception& e) {
            std::cerr << "Error while handling a video frame: " << e.what() << std::endl;
        }
        frames_taken.fetch_add(1, std::memory_order_release);
    }
}
