#pragma once

// The pictures of a call, on a thread of its own: takes the camera's pictures from a
// shared feed at the pace of the video step in use, scales each to that step's size and
// hands it to an encoder (JPEG, which every peer decodes, or VP8 once the peer has
// announced it), and posts the result to the call's packet sender. It also runs the call's
// rate controller a few times a second, which says what the voice and the pictures may
// send. The camera itself is opened and read by the feed's capture thread, never by the
// thread that creates this object: a camera that opens but never delivers holds up only
// the video.

#include "media/camera_feed.h"
#include "media/rate_controller.h"
#include "media/vp8_codec.h"
#include "platform/worker_thread.h"

#include <opencv2/core/mat.hpp>

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

class MediaNegotiation;
class MediaTransport;
struct MediaFormats;

class CameraSender : public WorkerThread {
    Q_OBJECT

public:
    static constexpr int JPEG_QUALITY = 55;
    // The original form's picture rate (JPEG), and the most asked of the camera (VP8's best
    // step).
    static constexpr int VIDEO_FPS = 15;
    static constexpr int CAMERA_FPS = CameraFeed::CAMERA_FPS;
    // How long a pass waits for the camera's next picture before it passes without one.
    static constexpr auto PICTURE_WAIT = std::chrono::milliseconds(500);
    // A VP8 picture made while more than this waits to be sent is made droppable.
    static constexpr double DROPPABLE_ABOVE_BACKLOG_MS = 50;
    static constexpr unsigned long ERROR_PAUSE_MS = 100;

    // Any thread. `feed` (not null): the camera's shared pictures, opened by whoever holds
    // it; no device is touched here. `sender` (not null) takes what is sent: the call's
    // packet sender, or any other way out to the peer.
    CameraSender(std::shared_ptr<MediaTransport> sender, std::shared_ptr<CameraFeed> feed);
    // The same with a camera of its own: `camera` is the entry chosen in the device
    // catalogue (NO_CAMERA for none), opened by a capture thread that the sender's thread
    // starts and stops, so that the camera is released when the sender ends.
    CameraSender(std::shared_ptr<MediaTransport> sender, const QString& camera);
    // A thread still running is stopped and waited for.
    ~CameraSender() override;

    // While lowered, no camera picture is read or sent.
    std::atomic<bool> video_enabled{true};
    // While raised, the voice is taken to need nothing of the link.
    std::atomic<bool> voice_muted{false};
    // Set before start(), or never (only JPEG is sent): what the peer decodes.
    std::shared_ptr<MediaNegotiation> negotiation;
    // Where the rate controller's allocation is handed to the microphone sender; set to
    // the microphone sender's before start(), or never.
    std::shared_ptr<VoiceRateHandOver> voice_rate = std::make_shared<VoiceRateHandOver>();

    // What the thread has done so far (for tests and measurements). `passes` counts its
    // ticks, at the video step's rate, whether or not a picture is sent.
    std::atomic<long long> passes{0};
    std::atomic<long long> packets_sent{0};
    std::atomic<long long> video_frames_sent{0};
    // Of those: VP8 frames (keyframes among them) and their bytes.
    std::atomic<long long> vp8_frames_sent{0};
    std::atomic<long long> vp8_keyframes_sent{0};
    std::atomic<long long> vp8_bytes_sent{0};
    // The video step in use (RateAllocation::video_step) and its settings.
    std::atomic<int> video_step{0};
    // How many times the step has changed since the call began.
    std::atomic<long long> video_step_changes{0};
    std::atomic<int> video_fps{VIDEO_FPS};
    std::atomic<int> video_quality{JPEG_QUALITY};
    std::atomic<int> video_width{480};
    std::atomic<int> video_height{360};
    // Raised once the camera has been tried, and whether it gave pictures.
    std::atomic<bool> camera_tried{false};
    std::atomic<bool> camera_opened{false};

    const std::shared_ptr<CameraFeed>& feed() const { return feed_; }

protected:
    void work() override;
    void wake_for_stop() override;

private:
    // What the peer decodes, as far as this side may use it.
    MediaFormats _peer_formats() const;
    // What the streams are now: what the voice sends, and what the pictures would.
    StreamDemand _demand(bool vp8_failed) const;
    // Shows the allocation in the figures above and hands it to the microphone sender.
    void _publish(const RateAllocation& allocation);
    void _send_pictures();
    // The feed's next picture after the last taken, or nothing (see PICTURE_WAIT).
    std::optional<cv::Mat> _next_picture();

    const std::shared_ptr<MediaTransport> sender_;
    const std::shared_ptr<CameraFeed> feed_;
    // With a camera of its own: its entry; the capture thread is the sender thread's.
    const std::optional<QString> own_camera_;
    std::uint64_t last_picture_ = 0;
    bool camera_open_ = false;
    int camera_width_ = 0;  // of the pictures the open camera gives
    int camera_height_ = 0;
    int camera_fps_ = VIDEO_FPS;
};
