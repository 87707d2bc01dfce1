#pragma once

// The sending half of a call's media, on two threads of its own. The microphone thread
// reads the input 20 ms at a time and sends each 60 ms block in a MEDIA packet of its own
// the moment it is whole; the camera thread (this QThread) sends a frame in a MEDIA packet
// of its own at the camera's pace. The devices are looked up and opened on these threads,
// never on the thread that creates the object: a camera that opens but never delivers
// holds up only the video.

#include "media/voice_format.h"
#include "net/send_queue.h"
#include "platform/worker_thread.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>

#include "media/video_bitrate.h"
#include "media/vp8_codec.h"
#include "net/link_estimate.h"

class CameraCapture;
class MediaNegotiation;
struct MediaFormats;
class PacketSender;
class PeerSocket;
class VoiceProcessor;

class MediaStreamer : public WorkerThread {
    Q_OBJECT

public:
    static constexpr int CHUNK_MS = 60;
    static constexpr int FRAMES_PER_CHUNK = VOICE_SAMPLE_RATE * CHUNK_MS / 1000;
    // Frames per read of the microphone: a third of a block, so that a block goes out at
    // most 20 ms after its last sample was captured.
    static constexpr unsigned long CAPTURE_PERIOD_FRAMES = FRAMES_PER_CHUNK / 3;
    static constexpr int JPEG_QUALITY = 55;
    // The original form's picture rate (JPEG), and the most asked of the camera (VP8's best
    // step).
    static constexpr int VIDEO_FPS = 15;
    static constexpr int CAMERA_FPS = 30;
    // A VP8 picture made while more than this waits to be sent is made droppable.
    static constexpr double DROPPABLE_ABOVE_BACKLOG_MS = 50;
    // The longest a VP8 picture may take on the wire at the link's estimated rate.
    static constexpr double MAX_PICTURE_WIRE_S = 0.04;
    static constexpr unsigned long ERROR_PAUSE_MS = 100;
    // How long stop_and_wait() waits for the threads to end by themselves before it shuts
    // the connection down under a send that the peer does not drain.
    static constexpr unsigned long STOP_GRACE_MS = 1000;
    // A sound server can take a second or more to deliver a new stream's first sound, and a
    // blocking read cannot be told to stop. Until the first sound is there the microphone
    // thread looks for it this often, so that a call ended meanwhile lets go at once; after
    // this long it waits in the read as always.
    static constexpr unsigned long FIRST_SOUND_POLL_MS = 5;
    static constexpr unsigned long FIRST_SOUND_WAIT_MS = 5000;
    // The input latency suggested to PortAudio (at least the device's default low input
    // latency): the length of the input buffer. Reads take each 20 ms piece as soon as it
    // is there, so the length costs no delay; it holds the sound while the microphone
    // thread or the sound server is held up on a busy machine. Measurements set it before
    // a call starts.
    static inline double suggested_input_latency_s = 0.05;

    // Any thread. `camera` and `microphone`: the entries chosen in the device catalogue
    // (NO_CAMERA, NO_MICROPHONE for none); no device is touched here. With a sender, packets are posted to it (audio before video, video only while the
    // link has room, pictures sized to what the link carries); without one, they are
    // written to the socket directly at the full picture rate.
    MediaStreamer(std::shared_ptr<PeerSocket> peer_socket, const QString& camera, const QString& microphone,
                  std::shared_ptr<PacketSender> sender = nullptr);
    // start() starts both threads (the camera thread starts the microphone's).
    // stop_and_wait() ends both and returns only once they have ended. An owner that must
    // not wait calls request_stop() instead and collects the thread when it finishes:
    // `finished` comes after both threads have ended and released their devices.
    ~MediaStreamer() override;

    std::shared_ptr<PeerSocket> peer_socket;
    std::shared_ptr<PacketSender> sender;
    // While raised, captured audio is dropped (the microphone stays open).
    std::atomic<bool> is_muted{false};
    // While lowered, no camera frame is read or sent.
    std::atomic<bool> video_enabled{true};
    // Opened by the camera thread, released by it when it ends.
    std::unique_ptr<CameraCapture> camera_cap;
    // Looked up by the microphone thread, unless set before start().
    std::optional<int> audio_device_idx;
    // Set before start(), or never: each piece read from the microphone goes through it
    // before it joins a block.
    std::shared_ptr<VoiceProcessor> voice_processor;
    // Set before start(), or never (only the original format is sent): what the peer
    // decodes. Once it lists Opus, each 20 ms piece goes as an Opus frame of its own; once
    // it lists VP8, pictures go as VP8 at the bitrate the link carries.
    std::shared_ptr<MediaNegotiation> negotiation;

    // What the threads have done so far (for tests and measurements). `passes` counts
    // the camera thread's ticks, at the video step's rate (15 a second without a sender) whether
    // or not a frame is sent.
    std::atomic<long long> passes{0};
    std::atomic<long long> packets_sent{0};
    std::atomic<long long> audio_blocks_sent{0};
    std::atomic<long long> video_frames_sent{0};
    // Of those: Opus frames and VP8 frames (keyframes among them); the VP8 frames' bytes.
    std::atomic<long long> opus_frames_sent{0};
    std::atomic<long long> vp8_frames_sent{0};
    std::atomic<long long> vp8_keyframes_sent{0};
    std::atomic<long long> vp8_bytes_sent{0};
    // The Opus bitrate in use (0 while the original form is sent).
    std::atomic<int> opus_bitrate_bps{0};
    // The video step in use (VideoRate::LADDER) and its settings; the full step without a
    // sender.
    std::atomic<int> video_step{0};
    // How many times the step has changed since the call began.
    std::atomic<long long> video_step_changes{0};
    std::atomic<int> video_fps{VIDEO_FPS};
    std::atomic<int> video_quality{JPEG_QUALITY};
    std::atomic<int> video_width{480};
    std::atomic<int> video_height{360};
    // The input latency PortAudio reports for the open stream, in seconds (0 until open).
    std::atomic<double> input_latency_s{0.0};
    // Raised once the camera, and the microphone, have been tried (opened or not).
    std::atomic<bool> camera_tried{false};
    std::atomic<bool> microphone_tried{false};

protected:
    void work() override;
    // Gives the threads STOP_GRACE_MS to end, then shuts the connection down under them.
    void wait_until_ended() override;

    // What the voice may use on the wire, set from the link a few times a second.
    std::atomic<int> voice_target_bps{24000};

private:
    // What the peer decodes, as far as this side may use it.
    MediaFormats _peer_formats() const;
    // Camera thread: one picture as VP8 into `payload` (nothing when the encoder made
    // none); the kind it is to be sent as. `failed` is raised when no encoder can be made.
    SendKind _encode_vp8(const cv::Mat& frame, const Vp8EncoderSettings& settings, QByteArray& payload, bool& failed);
    // Camera thread, a few times a second: the voice's and the pictures' bitrates and the
    // pictures' size and rate from what the link carries.
    void _choose_compressed_rates(std::chrono::steady_clock::time_point now, Vp8EncoderSettings& settings);
    void _open_camera();
    void _capture_audio();
    // The one place where media leaves: one MEDIA packet. False when the connection
    // failed (said once on the console); both threads then end.
    bool _send_packet(const QByteArray& payload, SendKind kind = SendKind::Audio);

    const QString selected_camera_;
    const QString selected_mic_;
    // A send failed (said once on the console): both threads end, without a stop request.
    std::atomic<bool> send_failed_{false};
    // Camera thread only.
    std::unique_ptr<LinkEstimate> link_estimate_;
    int camera_width_ = 0;  // of the pictures the open camera gives
    int camera_height_ = 0;
    int camera_fps_ = VIDEO_FPS;
    VideoBitrate vp8_rate_;
    std::unique_ptr<Vp8Encoder> vp8_;
    uint32_t vp8_number_ = 0;
    std::optional<uint32_t> vp8_reference_;  // the newest frame sent that later ones may build on
};
