#pragma once

// The sending half of a call's media: opens the selected camera and looks up the
// selected microphone (GUI thread, at construction), then on its own thread captures,
// encodes and sends one MEDIA packet per pass over the call's PeerSocket.

#include "platform/portaudio_session.h"

#include <QThread>

#include <atomic>
#include <memory>
#include <optional>

class CameraCapture;
class HardwareManager;
class PeerSocket;

class MediaStreamer : public QThread {
    Q_OBJECT

public:
    static constexpr int SAMPLE_RATE = 16000;
    static constexpr int CHUNK_MS = 60;
    static constexpr int FRAMES_PER_CHUNK = SAMPLE_RATE * CHUNK_MS / 1000;
    static constexpr int JPEG_QUALITY = 55;
    static constexpr unsigned long PASS_PAUSE_MS = 67;
    static constexpr unsigned long ERROR_PAUSE_MS = 100;
    // How long stop_stream waits for a pass to end by itself before it shuts the
    // connection down under a send that the peer does not drain.
    static constexpr unsigned long STOP_GRACE_MS = 1000;
    // The input latency suggested to PortAudio (at least the device's default high input
    // latency). The input buffer must hold all the audio that arrives during one pass
    // (the pause, a blocking camera read, the encoding and the send, several times 60 ms
    // when the machine is busy), since each pass drains it; sound is taken from it as
    // soon as a block is whole, so its length costs no delay. Measurements set it before
    // a call starts.
    static inline double suggested_input_latency_s = 0.5;

    // GUI thread. Opens what it can; each device failure is a console line.
    MediaStreamer(std::shared_ptr<PeerSocket> peer_socket, HardwareManager& hw_manager);
    ~MediaStreamer() override;

    // Raises `running`, then starts the worker.
    void start();

    // GUI thread: ends the worker, waits for it, releases the camera. Returns only once
    // the worker thread has ended.
    void stop_stream();

    std::shared_ptr<PeerSocket> peer_socket;
    HardwareManager& hw_manager;
    std::atomic<bool> running{false};
    std::atomic<bool> is_muted{false};
    std::atomic<bool> video_enabled{true};
    std::unique_ptr<CameraCapture> camera_cap;
    std::optional<int> audio_device_idx;

    // What the worker has done so far (for tests and measurements).
    std::atomic<long long> passes{0};
    std::atomic<long long> packets_sent{0};
    std::atomic<long long> audio_blocks_sent{0};
    std::atomic<long long> video_frames_sent{0};
    // The input latency PortAudio reports for the open stream, in seconds (0 until open).
    std::atomic<double> input_latency_s{0.0};

protected:
    void run() override;

private:
    void _init_hardware();
    void _init_camera();
    void _init_microphone();

    // Held from the microphone lookup on, so that PortAudio is set up and torn down on
    // the GUI thread only; the worker merely opens its stream.
    std::unique_ptr<PortAudioSession> _pa_session;
};
