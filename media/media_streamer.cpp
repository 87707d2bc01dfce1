#include "media/media_streamer.h"

#include "devices/camera_source.h"
#include "devices/hardware_manager.h"
#include "media/media_payload.h"
#include "media/video_rate.h"
#include "media/voice_processor.h"
#include "net/peer_socket.h"
#include "platform/console.h"
#include "platform/portaudio_stream.h"

#ifdef __linux__
#include <pthread.h>
#endif

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <chrono>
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

constexpr int REQUESTED_WIDTH = 480;
constexpr int REQUESTED_HEIGHT = 360;
constexpr int WARM_UP_GRABS = 5;
// A tick this far behind is not caught up with (a camera read that blocked long).
constexpr auto MOST_BEHIND = std::chrono::milliseconds(200);
// How often the video step is reconsidered from the sender's figures.
constexpr auto RATE_UPDATE_EVERY = std::chrono::milliseconds(100);
// What the audio needs on the wire while the microphone sends: one block of 960 floats
// with its chunk and packet headers every 60 ms.
constexpr double AUDIO_WIRE_BYTES_PER_S = (960.0 * 4 + 16) * 1000.0 / 60.0;

QString text_of(const std::exception& e) { return QString::fromLocal8Bit(e.what()); }

}  // namespace

MediaStreamer::MediaStreamer(std::shared_ptr<PeerSocket> socket, HardwareManager& hw,
                             std::shared_ptr<PacketSender> packet_sender)
    : peer_socket(std::move(socket)),
      sender(std::move(packet_sender)),
      hw_manager(hw),
      _selected_camera(hw.selected_camera),
      _selected_mic(hw.selected_mic) {}

MediaStreamer::~MediaStreamer() {
    // The owner stops the threads first; a QThread must never be destroyed while its
    // thread runs, so a forgotten stop is made up for here.
    if (isRunning()) {
        stop_stream();
    } else {
        run_fence_.pass();  // a thread that ended by itself
    }
}

void MediaStreamer::_open_camera() {
    try {
        if (_selected_camera == NO_CAMERA) return;
        const std::optional<int> index = HardwareManager::parse_camera_index(_selected_camera);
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
                capture->set(cv::CAP_PROP_FPS, VIDEO_FPS);
                capture->set(cv::CAP_PROP_BUFFERSIZE, 1);
                for (int i = 0; i < WARM_UP_GRABS; ++i) capture->grab();
                cv::Mat frame;
                if (!capture->read(frame) || frame.empty()) {
                    capture->release();
                    console_line(QStringLiteral("Camera backend %1: read() returned no frame, skipping").arg(name));
                    continue;
                }
                console_line(QStringLiteral("✓ Camera: %1x%2 @ 15 fps (%3)").arg(frame.cols).arg(frame.rows).arg(name));
                camera_cap = std::move(capture);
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

void MediaStreamer::start() {
    running = true;
    QThread::start();
}

void MediaStreamer::stop_stream() {
    running = false;
    if (!wait(STOP_GRACE_MS)) {
        // Still inside a send after a second: normally one that a peer which stopped
        // reading holds up (for as long as the socket's time-out, an hour or forever).
        // Shutting the connection down makes that send fail at once; the call is ending.
        if (peer_socket && peer_socket->sock) peer_socket->sock->shutdown();
        wait();
    }
    run_fence_.pass();
}

bool MediaStreamer::_send_packet(const QByteArray& payload, SendKind kind) {
    if (sender) {
        // The sender's thread writes; a connection that breaks there is the reader's to report.
        if (sender->isFinished()) {
            _ending = true;
            return false;
        }
        sender->post(kind, DataPacketType::MEDIA, payload);
        packets_sent.fetch_add(1);
        return true;
    }
    if (!peer_socket) return false;
    try {
        peer_socket->send_data(payload, DataPacketType::MEDIA);
    } catch (const std::exception& e) {
        // The reader thread notices the broken connection and ends the call.
        if (!_send_failed.exchange(true)) console_line(QStringLiteral("Media send error: %1").arg(text_of(e)));
        _ending = true;
        return false;
    }
    packets_sent.fetch_add(1);
    return true;
}

void MediaStreamer::_capture_audio() {
    std::unique_ptr<PortAudioSession> session;
    if (audio_device_idx || _selected_mic != NO_MICROPHONE) {
        try {
            session = std::make_unique<PortAudioSession>();
            if (!audio_device_idx) {
                if (const auto found = find_device_in_entry(_selected_mic, DeviceDirection::Input)) {
                    audio_device_idx = found->index;
                    console_line(QStringLiteral("✓ Mic: device %1 (%2)").arg(found->index).arg(found->name));
                }
            }
        } catch (const std::exception& e) {
            audio_device_idx.reset();
            console_line(QStringLiteral("Mic init error: %1").arg(text_of(e)));
        }
    }
    PaStreamPtr input;
    if (audio_device_idx && session) {
        try {
            const PaStreamParameters params =
                mono_float_parameters(*audio_device_idx, StreamDirection::Input, suggested_input_latency_s);
            input = open_started_stream(&params, nullptr, SAMPLE_RATE, CAPTURE_PERIOD_FRAMES, nullptr, nullptr);
            if (const PaStreamInfo* info = Pa_GetStreamInfo(input.get())) input_latency_s = info->inputLatency;
            console_line(QStringLiteral("✓ Audio input: 16 kHz, %1 ms chunks").arg(CHUNK_MS));
        } catch (const std::exception& e) {
            console_line(QStringLiteral("Audio stream init error: %1").arg(text_of(e)));
        }
    }
    microphone_tried = true;
    if (!input) return;

    // Until the stream has sound to give, a read would hold this thread past the end of the
    // call; a backend that never reports what it holds is read after the wait all the same.
    for (unsigned long waited = 0; running && !_ending && waited < FIRST_SOUND_WAIT_MS; waited += FIRST_SOUND_POLL_MS) {
        if (Pa_GetStreamReadAvailable(input.get()) != 0) break;
        QThread::msleep(FIRST_SOUND_POLL_MS);
    }

    std::vector<float> block(FRAMES_PER_CHUNK);
    size_t filled = 0;
    while (running && !_ending) {
        const PaError rc = Pa_ReadStream(input.get(), block.data() + filled, CAPTURE_PERIOD_FRAMES);
        // An overflow reports audio lost before this read; the piece itself is whole.
        if (rc != paNoError && rc != paInputOverflowed) {
            // A failed read costs its audio, without a word.
            filled = 0;
            QThread::msleep(ERROR_PAUSE_MS);
            continue;
        }
        if (is_muted) {  // sound from the muted time is never sent
            filled = 0;
            continue;
        }
        if (voice_processor) {
            // A blocking read has no time stamps: the piece's first sample entered the
            // converter one piece plus what is still queued plus the input latency ago.
            const long queued = std::max(0L, Pa_GetStreamReadAvailable(input.get()));
            const auto age = std::chrono::duration<double>(
                input_latency_s.load() + static_cast<double>(CAPTURE_PERIOD_FRAMES + queued) / SAMPLE_RATE);
            const auto captured_at =
                std::chrono::steady_clock::now() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
            voice_processor->process_capture(block.data() + filled, CAPTURE_PERIOD_FRAMES, captured_at);
        }
        filled += CAPTURE_PERIOD_FRAMES;
        if (filled < block.size()) continue;
        filled = 0;
        QByteArray payload;
        append_media_chunk(payload, AUDIO_CHUNK_TAG,
                           QByteArrayView(reinterpret_cast<const char*>(block.data()),
                                          static_cast<qsizetype>(block.size() * sizeof(float))));
        if (!_send_packet(payload)) break;
        audio_blocks_sent.fetch_add(1);
    }
    input.reset();  // stopped and closed before the session ends; errors there are passed over
}

void MediaStreamer::run() {
    const auto fence = run_fence_.hold();
    std::thread microphone([this] { _capture_audio(); });
    _open_camera();
    camera_tried = true;

    using Clock = std::chrono::steady_clock;
    VideoRate rate(Clock::now());
    auto next_rate_update = Clock::now();
    int64_t audio_dropped_seen = 0;
    auto due = Clock::now();
    while (running && !_ending) {
        try {
            const auto started = Clock::now();
            if (sender && started >= next_rate_update) {
                next_rate_update = started + RATE_UPDATE_EVERY;
                rate.update(started, sender->backlog_ms(), sender->rate_bytes_per_s(),
                            is_muted ? 0.0 : AUDIO_WIRE_BYTES_PER_S);
                const int64_t dropped = sender->counters().audio_dropped;
                if (dropped > audio_dropped_seen) rate.note_audio_dropped(started);
                audio_dropped_seen = dropped;
                const VideoSettings& now_settings = rate.settings();
                video_step = rate.step();
                video_step_changes = rate.changes();
                video_fps = now_settings.fps;
                video_quality = now_settings.quality;
                video_width = now_settings.width;
                video_height = now_settings.height;
            }
            const VideoSettings& settings = rate.settings();
            if (video_enabled && camera_cap && camera_cap->isOpened()) {
                // A picture the link has no room for is not even made: the camera's
                // buffer is emptied so that the next one is fresh, nothing is encoded.
                if (sender && !sender->video_wanted()) {
                    camera_cap->grab();
                    rate.note_frame_skipped();
                } else {
                    QByteArray payload;
                    try {
                        cv::Mat frame;
                        if (camera_cap->read(frame) && !frame.empty()) {
                            if (sender && (frame.cols != settings.width || frame.rows != settings.height)) {
                                cv::Mat scaled;
                                cv::resize(frame, scaled, cv::Size(settings.width, settings.height), 0, 0,
                                           cv::INTER_AREA);
                                frame = scaled;
                            }
                            std::vector<uchar> jpeg;
                            const int quality = sender ? settings.quality : JPEG_QUALITY;
                            cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, quality});
                            if (sender) rate.note_frame(static_cast<int64_t>(jpeg.size()));
                            append_media_chunk(payload, VIDEO_CHUNK_TAG,
                                               QByteArrayView(reinterpret_cast<const char*>(jpeg.data()),
                                                              static_cast<qsizetype>(jpeg.size())));
                        }
                    } catch (const std::exception& e) {
                        console_line(QStringLiteral("Video capture error: %1").arg(text_of(e)));
                    }
                    if (!payload.isEmpty()) {
                        if (!_send_packet(payload, SendKind::Video)) break;
                        video_frames_sent.fetch_add(1);
                    }
                }
            }
            passes.fetch_add(1);
            const auto tick =
                sender ? std::chrono::duration_cast<Clock::duration>(rate.frame_interval())
                       : std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / VIDEO_FPS));
            due += tick;
            const auto now = Clock::now();
            if (due < now - MOST_BEHIND) due = now;
            if (due > now) std::this_thread::sleep_for(due - now);
        } catch (const std::exception& e) {
            console_line(QStringLiteral("MediaStreamer loop error: %1").arg(text_of(e)));
            msleep(ERROR_PAUSE_MS);
        }
    }
    _ending = true;
    microphone.join();
    // Released on the thread that opened it (some capture backends are bound to it).
    if (camera_cap) {
        try {
            camera_cap->release();
        } catch (const std::exception&) {
        }
    }
}
