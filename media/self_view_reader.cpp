#include "media/self_view_reader.h"

#include "media/camera_feed.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

SelfViewReader::SelfViewReader(std::shared_ptr<CameraFeed> feed, QSize fit) : feed_(std::move(feed)), fit_(fit) {}

SelfViewReader::~SelfViewReader() { stop_and_wait(); }

void SelfViewReader::wake_for_stop() { feed_->wake(); }

QImage SelfViewReader::mirrored_picture(const cv::Mat& bgr, QSize fit) {
    if (bgr.empty() || bgr.type() != CV_8UC3 || fit.isEmpty()) return QImage();
    const double scale = std::min(double(fit.width()) / bgr.cols, double(fit.height()) / bgr.rows);
    const int width = std::max(1, int(std::lround(bgr.cols * scale)));
    const int height = std::max(1, int(std::lround(bgr.rows * scale)));
    // Halved by whole steps first (OpenCV's averaging is fast at a factor of two, and costs
    // six times as much at 480 to 200), then the last step by linear interpolation, which
    // at less than a factor of two loses no detail a corner could show.
    cv::Mat source = bgr;
    while (source.cols >= 2 * width && source.rows >= 2 * height) {
        cv::Mat halved;
        cv::resize(source, halved, cv::Size(source.cols / 2, source.rows / 2), 0, 0, cv::INTER_AREA);
        source = halved;
    }
    cv::Mat small = source;
    if (source.cols != width || source.rows != height) {
        cv::resize(source, small, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
    }
    cv::Mat flipped;
    cv::flip(small, flipped, 1);
    // In the form the window's backing store has, so that a paint is a plain copy: any
    // other would be converted at every paint, on Qt's pool of threads.
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    QImage picture(width, height, QImage::Format_RGB32);  // bytes B, G, R, 0xFF
    const int conversion = cv::COLOR_BGR2BGRA;
#else
    QImage picture(width, height, QImage::Format_RGBX8888);  // bytes R, G, B, 0xFF
    const int conversion = cv::COLOR_BGR2RGBA;
#endif
    // Written straight into the picture's own rows: no copy after the conversion.
    cv::Mat into(height, width, CV_8UC4, picture.bits(), size_t(picture.bytesPerLine()));
    cv::cvtColor(flipped, into, conversion);
    return picture;
}

void SelfViewReader::work() {
    const auto give_up = [this] { return stop_requested(); };
    const CameraFeed::Info info = feed_->wait_tried(give_up);
    if (stop_requested()) return;
    emit camera_tried(info.open);
    if (!info.open) return;
    using Clock = std::chrono::steady_clock;
    const auto spacing = std::chrono::milliseconds(1000 / PICTURES_PER_SECOND);
    Clock::time_point next_due = Clock::now();
    std::uint64_t last = 0;
    while (!stop_requested()) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_due - Clock::now());
        if (wait.count() > 0 && sleep_until_stop(wait)) return;
        std::optional<CameraFeed::Picture> picture = feed_->next(last, PICTURE_WAIT, give_up);
        if (!picture) {
            // The time ran out or the feed has ended: look again a little later, never in a
            // tight loop.
            if (sleep_until_stop(std::chrono::milliseconds(50))) return;
            continue;
        }
        last = picture->number;
        next_due = Clock::now() + spacing;
        QImage mirrored = mirrored_picture(picture->frame, fit_);
        if (mirrored.isNull()) continue;
        ++pictures_made;
        emit picture_ready(mirrored);
    }
}
