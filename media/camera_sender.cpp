/*
 * Runs a call's outgoing pictures on one thread: a pass refreshes the rates when they are due,
 * takes a picture from the feed, scales and encodes it, posts it, then sleeps until the next tick.
 * work() first waits for the result of the camera's open, because the demand handed to the rate
 * controller is built from it. The loop runs even when no camera opened, so that the voice still
 * gets its rate. It ends on a stop request or once the transport has ended. The public atomics
 * carry settings in and figures out, while the camera fields and last_picture_ are touched by this
 * thread alone.
 */
#include "media/camera_sender.h"

#include "media/camera_feed.h"
#include "media/device_entry.h"
#include "media/media_encoder.h"
#include "media/media_format.h"
#include "media/picture_scale.h"
#include "net/media_transport.h"
#include "platform/console.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <thread>
#include <vector>

namespace {

// A tick this far behind is not caught up with (a camera read that blocked long).
constexpr auto MOST_BEHIND = std::chrono::milliseconds(200);
// How often the rates are reconsidered from the sender's figures.
constexpr auto RATE_UPDATE_EVERY = std::chrono::milliseconds(100);

QString text_of(const std::exception& e) { return QString::fromLocal8Bit(e.what()); }

}  // namespace

CameraSender::CameraSender(std::shared_ptr<MediaTransport> sender, std::shared_ptr<CameraFeed> feed)
    : sender_(std::move(sender)), feed_(std::move(feed)) {}

CameraSender::CameraSender(std::shared_ptr<MediaTransport> sender, const QString& camera)
    : sender_(std::move(sender)), feed_(std::make_shared<CameraFeed>()), own_camera_(camera) {}

// The thread has to end here, not in the base destructor: by then feed_ and sender_, which work()
// uses, are destroyed, and wake_for_stop() no longer reaches this class's override.
CameraSender::~CameraSender() { stop_and_wait(); }

// The waits in wait_tried() and next() look at stop_requested() again when woken. Without this a
// stop could go unnoticed for PICTURE_WAIT in next(), and wait_tried() has no timeout at all.
void CameraSender::wake_for_stop() { feed_->wake(); }

std::optional<cv::Mat> CameraSender::_next_picture() {
    const std::optional<CameraFeed::Picture> picture =
        feed_->next(last_picture_, PICTURE_WAIT, [this] { return stop_requested(); });
    if (!picture) return std::nullopt;
    last_picture_ = picture->number;
    // Copying a cv::Mat shares its pixels, so the caller holds the same picture as the feed's
    // other subscribers and must not draw into it.
    return picture->frame;
}

// Asked anew in every pass, so an announcement that arrives during the call takes effect with the
// next one.
MediaFormats CameraSender::_peer_formats() const {
    return negotiation ? negotiation->usable_formats() : MediaFormats{};
}

void CameraSender::work() {
    // A camera of its own lives exactly as long as this thread's work.
    std::unique_ptr<CameraCaptureThread> own_capture;
    // Has to come before wait_tried(): with a camera of its own, this capture thread is what tries
    // the camera, and the wait would otherwise last until a stop.
    if (own_camera_) {
        own_capture = std::make_unique<CameraCaptureThread>(*own_camera_, feed_);
        own_capture->start();
    }
    const CameraFeed::Info info = feed_->wait_tried([this] { return stop_requested(); });
    camera_open_ = info.open;
    camera_width_ = info.width;
    camera_height_ = info.height;
    camera_fps_ = info.fps > 0 ? info.fps : VIDEO_FPS;
    camera_opened = info.open;
    // Stored after camera_opened, so that a thread which sees this raised also reads the final
    // value of the other.
    camera_tried = true;
    if (sender_) _send_pictures();
    if (own_capture) own_capture->stop_and_wait();  // the camera is released by then
}

void CameraSender::_send_pictures() {
    using Clock = std::chrono::steady_clock;
    RateController rates(Clock::now());
    // Already due at the first pass, so the allocation is worked out from the real demand before
    // any picture uses it.
    auto next_rate_update = Clock::now();
    auto due = Clock::now();
    JpegPictureEncoder jpeg;
    std::unique_ptr<Vp8PictureEncoder> vp8;
    bool vp8_failed = false;
    while (!stop_requested() && !sender_->ended()) {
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
            if (video_enabled && camera_open_) {
                // A picture the link has no room for is not even made: the camera's
                // picture is taken so that the next one is fresh, nothing is encoded.
                if (!sender_->video_wanted() || (compressed && vp8_settings.bitrate_kbps <= 0)) {
                    _next_picture();
                    rates.note_picture_skipped();
                } else {
                    std::optional<EncodedPicture> picture;
                    // A picture that fails is given up here, and the pass still goes on to its
                    // normal pacing.
                    try {
                        if (std::optional<cv::Mat> taken = _next_picture()) {
                            cv::Mat frame = std::move(*taken);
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
                            // If the encoder has just failed to start, `compressed` is still true
                            // but vp8 is null: this picture, already scaled to the VP8 size, goes
                            // out as JPEG, and the next pass uses the JPEG settings.
                            if (compressed && vp8) {
                                target.fps = vp8_settings.fps;
                                target.bitrate_kbps = vp8_settings.bitrate_kbps;
                                // Asked only with a picture in hand, so that a request is not used
                                // up by a pass that has nothing to encode.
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
                        if (sender_->ended()) break;  // the connection failed: the reader reports it
                        sender_->post(picture->kind, DataPacketType::MEDIA, std::move(picture->payload));
                        packets_sent.fetch_add(1);
                        video_frames_sent.fetch_add(1);
                    }
                }
            }
            passes.fetch_add(1);
            // Integer division: 30 pictures a second give 33 ms and 15 give 66 ms. std::max keeps
            // a rate of 0 from dividing by zero.
            const auto tick =
                // Whole milliseconds, a little shorter than the camera's period: the read
                // then waits for the camera's next picture instead of beating against it.
                compressed ? std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::milliseconds(1000 / std::max(1, vp8_settings.fps)))
                           : std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::milliseconds(1000 / std::max(1, settings.fps)));
            // Counted from the last due time, not from now, so that a pass 20 ms late is made up
            // for by a shorter sleep. Beyond MOST_BEHIND the schedule restarts: after a 500 ms
            // block with a 66 ms tick, due is 434 ms behind and is set to now, which avoids a
            // burst of passes without sleep.
            due += tick;
            const auto now = Clock::now();
            if (due < now - MOST_BEHIND) due = now;
            if (due > now) std::this_thread::sleep_for(due - now);
        } catch (const std::exception& e) {
            console_line(QStringLiteral("CameraSender loop error: %1").arg(text_of(e)));
            // An exception skips the sleep at the end of the pass; without this pause a lasting
            // error would spin the loop and flood the console.
            sleep_until_stop(std::chrono::milliseconds(ERROR_PAUSE_MS));
        }
    }
}

// The order of the tests decides: muting outranks Opus, and a closed camera outranks both picture
// forms. A failed VP8 encoder changes only the video form, while peer_takes_compressed goes by the
// peer's formats alone.
StreamDemand CameraSender::_demand(bool vp8_failed) const {
    const MediaFormats peer = _peer_formats();
    StreamDemand demand;
    demand.voice = voice_muted ? VoiceForm::None : peer.opus ? VoiceForm::Opus : VoiceForm::Original;
    demand.peer_takes_compressed = peer.opus || peer.vp8;
    demand.video = !camera_open_ ? VideoForm::None : peer.vp8 && !vp8_failed ? VideoForm::Vp8 : VideoForm::Jpeg;
    if (camera_open_) {
        demand.camera_width = camera_width_;
        demand.camera_height = camera_height_;
        demand.camera_fps = camera_fps_;
    }
    return demand;
}

// The figures are separate atomics, so a reader may briefly see values from two allocations.
void CameraSender::_publish(const RateAllocation& allocation) {
    voice_rate->publish(allocation);
    video_step = allocation.video_step;
    video_step_changes = allocation.video_step_changes;
    video_fps = allocation.video_fps;
    video_quality = allocation.jpeg.quality;
    video_width = allocation.video_width;
    video_height = allocation.video_height;
}
