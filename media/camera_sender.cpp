#include "media/camera_sender.h"

#include "media/device_entry.h"
#include "media/media_encoder.h"
#include "media/media_format.h"
#include "media/picture_scale.h"
#include "net/send_queue.h"
#include "platform/camera_source.h"
#include "platform/console.h"

#include <opencv2/videoio.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <thread>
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

// What is asked of the camera: the compressed form's best step. The original form sends
// 480x360 at VIDEO_FPS of these, scaled down.
constexpr int REQUESTED_WIDTH = 640;
constexpr int REQUESTED_HEIGHT = 480;
constexpr int WARM_UP_GRABS = 5;
// A tick this far behind is not caught up with (a camera read that blocked long).
constexpr auto MOST_BEHIND = std::chrono::milliseconds(200);
// How often the rates are reconsidered from the sender's figures.
constexpr auto RATE_UPDATE_EVERY = std::chrono::milliseconds(100);

QString text_of(const std::exception& e) { return QString::fromLocal8Bit(e.what()); }

}  // namespace

CameraSender::CameraSender(std::shared_ptr<PacketSender> sender, const QString& camera)
    : sender_(std::move(sender)), selected_camera_(camera) {}

CameraSender::~CameraSender() { stop_and_wait(); }

void CameraSender::_open_camera() {
    try {
        if (selected_camera_ == NO_CAMERA) return;
        const std::optional<int> index = camera_index_in_entry(selected_camera_);
        if (!index) return;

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
                capture->set(cv::CAP_PROP_FPS, CAMERA_FPS);
                capture->set(cv::CAP_PROP_BUFFERSIZE, 1);
                for (int i = 0; i < WARM_UP_GRABS; ++i) capture->grab();
                cv::Mat frame;
                if (!capture->read(frame) || frame.empty()) {
                    capture->release();
                    console_line(QStringLiteral("Camera backend %1: read() returned no frame, skipping").arg(name));
                    continue;
                }
                // A camera that does not say its rate is taken at the original form's.
                const double fps = capture->get(cv::CAP_PROP_FPS);
                camera_fps_ = fps >= 1 ? std::min(CAMERA_FPS, int(std::lround(fps))) : VIDEO_FPS;
                console_line(QStringLiteral("✓ Camera: %1x%2 @ %3 fps (%4)")
                                 .arg(frame.cols)
                                 .arg(frame.rows)
                                 .arg(camera_fps_)
                                 .arg(name));
                camera_cap = std::move(capture);
                camera_width_ = frame.cols;
                camera_height_ = frame.rows;
                break;
            } catch (const std::exception& e) {
                console_line(QStringLiteral("Camera backend %1 error: %2").arg(name, text_of(e)));
                if (capture) {
                    try {
                        capture->release();
                    } catch (const std::exception&) {
                    }
                }
            }
        }
        if (!camera_cap) console_line(QStringLiteral("✗ Camera: no backend produced a valid frame"));
    } catch (const std::exception& e) {
        camera_cap.reset();
        console_line(QStringLiteral("Camera init error: %1").arg(text_of(e)));
    }
}

MediaFormats CameraSender::_peer_formats() const {
    return negotiation ? negotiation->usable_formats() : MediaFormats{};
}

void CameraSender::work() {
    _open_camera();
    camera_tried = true;
    if (!sender_) return;

    using Clock = std::chrono::steady_clock;
    RateController rates(Clock::now());
    auto next_rate_update = Clock::now();
    auto due = Clock::now();
    JpegPictureEncoder jpeg;
    std::unique_ptr<Vp8PictureEncoder> vp8;
    bool vp8_failed = false;
    while (!stop_requested() && !sender_->isFinished()) {
        try {
            const auto started = Clock::now();
            if (started >= next_rate_update) {
                next_rate_update = started + RATE_UPDATE_EVERY;
                _publish(rates.update(started, rate_sample(*sender_), _demand(vp8_failed)));
            }
            const RateAllocation& allocation = rates.allocation();
            const bool compressed = !vp8_failed && _peer_formats().vp8;
            const Vp8EncoderSettings& vp8_settings = allocation.vp8;
            const VideoSettings& settings = allocation.jpeg;
            if (video_enabled && camera_cap && camera_cap->isOpened()) {
                // A picture the link has no room for is not even made: the camera's
                // buffer is emptied so that the next one is fresh, nothing is encoded.
                if (!sender_->video_wanted() || (compressed && vp8_settings.bitrate_kbps <= 0)) {
                    camera_cap->grab();
                    rates.note_picture_skipped();
                } else {
                    std::optional<EncodedPicture> picture;
                    try {
                        cv::Mat frame;
                        if (camera_cap->read(frame) && !frame.empty()) {
                            const int width = compressed ? vp8_settings.width : settings.width;
                            const int height = compressed ? vp8_settings.height : settings.height;
                            frame = scaled_picture(frame, cv::Size(width, height));
                            PictureTarget target;
                            target.jpeg_quality = settings.quality;
                            if (compressed && !vp8) {
                                try {
                                    vp8 = std::make_unique<Vp8PictureEncoder>();
                                    console_line(QStringLiteral("✓ Video: VP8"));
                                } catch (const std::exception& e) {
                                    vp8_failed = true;  // JPEG goes on as before
                                    console_line(QStringLiteral("VP8 encoder error: %1").arg(text_of(e)));
                                }
                            }
                            if (compressed && vp8) {
                                target.fps = vp8_settings.fps;
                                target.bitrate_kbps = vp8_settings.bitrate_kbps;
                                target.keyframe = negotiation && negotiation->take_keyframe_request(Clock::now());
                                // A picture made while much waits to be sent is one that later
                                // ones do not need, so that the queue may give it up for a newer one.
                                target.droppable = sender_->backlog_ms() > DROPPABLE_ABOVE_BACKLOG_MS;
                                picture = vp8->encode(frame, target);
                                if (picture) {
                                    vp8_frames_sent.fetch_add(1, std::memory_order_relaxed);
                                    vp8_bytes_sent.fetch_add(picture->bytes, std::memory_order_relaxed);
                                    if (picture->keyframe) vp8_keyframes_sent.fetch_add(1, std::memory_order_relaxed);
                                }
                            } else {
                                picture = jpeg.encode(frame, target);
                                if (picture) rates.note_picture(picture->bytes);
                            }
                        }
                    } catch (const std::exception& e) {
                        console_line(QStringLiteral("Video capture error: %1").arg(text_of(e)));
                    }
                    if (picture) {
                        if (sender_->isFinished()) break;  // the connection failed: the reader reports it
                        sender_->post(picture->kind, DataPacketType::MEDIA, std::move(picture->payload));
                        packets_sent.fetch_add(1);
                        video_frames_sent.fetch_add(1);
                    }
                }
            }
            passes.fetch_add(1);
            const auto tick =
                // Whole milliseconds, a little shorter than the camera's period: the read
                // then waits for the camera's next picture instead of beating against it.
                compressed ? std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::milliseconds(1000 / std::max(1, vp8_settings.fps)))
                           : std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::milliseconds(1000 / std::max(1, settings.fps)));
            due += tick;
            const auto now = Clock::now();
            if (due < now - MOST_BEHIND) due = now;
            if (due > now) std::this_thread::sleep_for(due - now);
        } catch (const std::exception& e) {
            console_line(QStringLiteral("CameraSender loop error: %1").arg(text_of(e)));
            sleep_until_stop(std::chrono::milliseconds(ERROR_PAUSE_MS));
        }
    }
    // Released on the thread that opened it (some capture backends are bound to it).
    if (camera_cap) {
        try {
            camera_cap->release();
        } catch (const std::exception&) {
        }
    }
}

StreamDemand CameraSender::_demand(bool vp8_failed) const {
    const MediaFormats peer = _peer_formats();
    StreamDemand demand;
    demand.voice = voice_muted ? VoiceForm::None : peer.opus ? VoiceForm::Opus : VoiceForm::Original;
    demand.peer_takes_compressed = peer.opus || peer.vp8;
    demand.video = !camera_cap ? VideoForm::None : peer.vp8 && !vp8_failed ? VideoForm::Vp8 : VideoForm::Jpeg;
    if (camera_cap) {
        demand.camera_width = camera_width_;
        demand.camera_height = camera_height_;
        demand.camera_fps = camera_fps_;
    }
    return demand;
}

void CameraSender::_publish(const RateAllocation& allocation) {
    voice_rate->publish(allocation);
    video_step = allocation.video_step;
    video_step_changes = allocation.video_step_changes;
    video_fps = allocation.video_fps;
    video_quality = allocation.jpeg.quality;
    video_width = allocation.video_width;
    video_height = allocation.video_height;
}
