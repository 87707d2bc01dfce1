/*
 * Draws frames that carry their own number as a band of black and white blocks, reads that number
 * back from a picture, and serves such frames through the CameraCapture interface. Drawing and
 * reading share one block geometry that is relative to the picture's size, so a scaled frame still
 * decodes. The installer's factory hands each camera the options and a shared counter, so cameras
 * do not refer back to the installer.
 */
#include "tests/support/synthetic_camera.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// The top band: two marker blocks (white, black), then 16 bits of the frame number,
// most significant first; white is 1.
constexpr int MARKER_BLOCKS = 2;
constexpr int NUMBER_BITS = 16;
constexpr int BLOCKS = MARKER_BLOCKS + NUMBER_BITS;
constexpr double BAND_HEIGHT = 1.0 / 8.0;  // of the frame's height

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Both edges come from the same formula, so neighbours meet without gap or overlap whatever the
// rounding. At 480x360 block 0 covers x 0 to 25, block 1 covers 26 to 52, and the band is 45 high.
cv::Rect block_rect(int i, int width, int height) {
    const int x0 = i * width / BLOCKS;
    const int x1 = (i + 1) * width / BLOCKS;
    return {x0, 0, x1 - x0, std::max(1, int(height * BAND_HEIGHT))};
}

// Mean brightness of the middle half of a block, away from JPEG's ringing at its edges.
double block_level(const cv::Mat& gray, int i) {
    const cv::Rect r = block_rect(i, gray.cols, gray.rows);
    // The lower bound of 1 keeps the region from being empty in very small pictures.
    const cv::Rect inner(r.x + r.width / 4, r.y + r.height / 4, std::max(1, r.width / 2), std::max(1, r.height / 2));
    return cv::mean(gray(inner))[0];
}

}  // namespace

// The band is painted last, over gradient, square and text, so that nothing else disturbs its
// blocks. Only the low 16 bits are drawn: 65536 looks like 0 there.
cv::Mat synthetic_frame(int number, int width, int height) {
    cv::Mat frame(height, width, CV_8UC3);
    // A diagonal colour gradient that moves with the frame number.
    for (int y = 0; y < height; ++y) {
        auto* row = frame.ptr<cv::Vec3b>(y);
        for (int x = 0; x < width; ++x) {
            row[x] = cv::Vec3b(static_cast<uchar>((x + number * 4) & 0xFF), static_cast<uchar>((y + number * 2) & 0xFF),
                               static_cast<uchar>(((x + y) / 2) & 0xFF));
        }
    }
    // A moving square and the number in words, for the human eye.
    const int side = height / 5;
    // At 480x360 the side is 72 and x stays within 0 to 407, so frame 51 starts again at 0. The
    // maximum avoids a modulo by zero or less in narrow frames.
    const int x = (number * 8) % std::max(1, width - side);
    cv::rectangle(frame, cv::Rect(x, height / 2, side, side), cv::Scalar(0, 0, 255), cv::FILLED);
    cv::putText(frame, "frame " + std::to_string(number), cv::Point(10, height - 12), cv::FONT_HERSHEY_SIMPLEX, 1.0,
                cv::Scalar(255, 255, 255), 2);
    // The number band.
    for (int i = 0; i < BLOCKS; ++i) {
        bool white;
        if (i < MARKER_BLOCKS) {
            white = i == 0;
        } else {
            // Block 2 shows bit 15 and block 17 shows bit 0; number 5 turns blocks 15 and 17
            // white.
            white = ((number >> (NUMBER_BITS - 1 - (i - MARKER_BLOCKS))) & 1) != 0;
        }
        const uchar v = white ? 255 : 0;
        cv::rectangle(frame, block_rect(i, width, height), cv::Scalar(v, v, v), cv::FILLED);
    }
    return frame;
}

std::optional<int> read_frame_number(const cv::Mat& bgr) {
    if (bgr.empty() || bgr.channels() != 3) return std::nullopt;
    cv::Mat gray;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    // The white marker must reach 200 and the black one stay at or below 55, which leaves room for
    // compression noise.
    if (block_level(gray, 0) < 200 || block_level(gray, 1) > 55) return std::nullopt;
    int number = 0;
    for (int i = MARKER_BLOCKS; i < BLOCKS; ++i) {
        const double level = block_level(gray, i);
        if (level > 55 && level < 200) return std::nullopt;  // neither black nor white: not our frame
        number = (number << 1) | (level >= 128 ? 1 : 0);
    }
    return number;
}

std::optional<int> read_frame_number(const QImage& image) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    // The Mat borrows rgb's pixels, so rgb must outlive it; cvtColor only reads them. The stride
    // is passed because QImage pads its rows: 481 pixels take 1443 bytes but 1444 per line.
    const cv::Mat view(rgb.height(), rgb.width(), CV_8UC3, const_cast<uchar*>(rgb.constBits()),
                       static_cast<size_t>(rgb.bytesPerLine()));
    cv::Mat bgr;
    cv::cvtColor(view, bgr, cv::COLOR_RGB2BGR);
    return read_frame_number(bgr);
}

SyntheticCamera::SyntheticCamera(const SyntheticCameraOptions& options, bool opened,
                                 std::shared_ptr<std::atomic<int>> held)
    : options_(options), opened_(opened), held_(std::move(held)) {
    if (opened_ && held_) ++*held_;
}

// Clearing opened_ makes a second call harmless, so a release followed by destruction lowers the
// count once.
void SyntheticCamera::release() {
    if (opened_ && held_) --*held_;
    opened_ = false;
}

// The value is not stored; get() keeps answering from the options.
bool SyntheticCamera::set(int, double) { return opened_; }

double SyntheticCamera::get(int property) const {
    switch (property) {
    case cv::CAP_PROP_FPS:
        return options_.fps;
    case cv::CAP_PROP_FRAME_WIDTH:
        return options_.width;
    case cv::CAP_PROP_FRAME_HEIGHT:
        return options_.height;
    default:
        return 0;
    }
}

// The first call does not wait, as next_due_ starts at 0. At 15 fps a reader 200 ms late is served
// at once and the next frame is due 67 ms after that, with no burst to catch up.
void SyntheticCamera::pace() {
    if (options_.fps <= 0) return;
    const double now = now_s();
    if (next_due_ > now) std::this_thread::sleep_for(std::chrono::duration<double>(next_due_ - now));
    // Like a camera that keeps its own clock: a late reader gets the frame at once.
    next_due_ = std::max(next_due_, now) + 1.0 / options_.fps;
}

bool SyntheticCamera::grab() {
    if (!opened_ || !options_.delivers_frames) return false;
    pace();
    // Uses up a number without drawing or calling on_capture, so the next read skips it.
    ++next_frame_;
    return true;
}

bool SyntheticCamera::read(cv::Mat& frame) {
    if (opened_ && !options_.read_error.empty()) throw std::runtime_error(options_.read_error);
    if (!opened_ || !options_.delivers_frames) {
        frame.release();
        return false;
    }
    pace();
    // Only the drawn number wraps after 65535; the counter behind frames_delivered() goes on.
    const int number = next_frame_++ & 0xFFFF;
    if (options_.on_capture) options_.on_capture(number);
    frame = synthetic_frame(number, options_.width, options_.height);
    return true;
}

SyntheticCameraInstall::SyntheticCameraInstall(SyntheticCameraOptions options) {
    auto opened = opened_;
    auto held = held_;
    set_camera_factory([options, opened, held](int index, int api) -> std::unique_ptr<CameraCapture> {
        const bool open = index == options.index && !options.refused_apis.contains(api);
        // A refused open still returns a camera, one whose isOpened() is false, and is not
        // counted. The held count is raised in the camera's constructor.
        if (open) ++*opened;
        return std::make_unique<SyntheticCamera>(options, open, held);
    });
}

SyntheticCameraInstall::~SyntheticCameraInstall() { set_camera_factory({}); }
