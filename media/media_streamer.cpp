#include "media/media_streamer.h"

#include "devices/camera_source.h"
#include "devices/hardware_manager.h"
#include "media/media_payload.h"
#include "net/peer_socket.h"
#include "platform/console.h"
#include "platform/portaudio_stream.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <exception>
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
constexpr int REQUESTED_FPS = 15;
constexpr int WARM_UP_GRABS = 5;

// The input buffer is cut into periods of about one block or less, so that the audio
// reaches the stream a block at a time rather than in bursts of several.
constexpr int INPUT_ALSA_PERIODS = 16;

QString text_of(const std::exception& e) { return QString::fromLocal8Bit(e.what()); }

// Reads every complete block the input stream holds, at least one (which blocks until it
// is there), and appends each as its own audio chunk in capture order. Throws
// PortAudioError; blocks read before a failure stay in the payload.
int read_audio_blocks(PaStream* stream, QByteArray& payload) {
    const long available = Pa_GetStreamReadAvailable(stream);
    if (available < 0) throw PortAudioError(static_cast<PaError>(available));
    const long blocks = std::max(1L, available / MediaStreamer::FRAMES_PER_CHUNK);
    std::vector<float> block(MediaStreamer::FRAMES_PER_CHUNK);
    for (long i = 0; i < blocks; ++i) {
        const PaError rc = Pa_ReadStream(stream, block.data(), MediaStreamer::FRAMES_PER_CHUNK);
        // An overflow reports audio lost before this read; the block itself is whole.
        if (rc != paNoError && rc != paInputOverflowed) throw PortAudioError(rc);
        append_media_chunk(payload, AUDIO_CHUNK_TAG,
                           QByteArrayView(reinterpret_cast<const char*>(block.data()),
                                          static_cast<qsizetype>(block.size() * sizeof(float))));
    }
    return static_cast<int>(blocks);
}

// Drops what the input stream gathered while the microphone was muted: that sound was
// never meant to be sent.
void discard_backlog(PaStream* stream) {
    long available = Pa_GetStreamReadAvailable(stream);
    std::vector<float> scratch(MediaStreamer::FRAMES_PER_CHUNK);
    while (available >= MediaStreamer::FRAMES_PER_CHUNK) {
        const PaError rc = Pa_ReadStream(stream, scratch.data(), MediaStreamer::FRAMES_PER_CHUNK);
        if (rc != paNoError && rc != paInputOverflowed) return;
        available -= MediaStreamer::FRAMES_PER_CHUNK;
    }
}

}  // namespace

MediaStreamer::MediaStreamer(std::shared_ptr<PeerSocket> socket, HardwareManager& hw)
    : peer_socket(std::move(socket)), hw_manager(hw) {
    _init_hardware();
}

MediaStreamer::~MediaStreamer() {
    // The owner calls stop_stream() first; a QThread must never be destroyed while its
    // thread runs, so a forgotten stop is made up for here.
    if (isRunning()) stop_stream();
}

void MediaStreamer::_init_hardware() {
    _init_camera();
    _init_microphone();
}

void MediaStreamer::_init_camera() {
    try {
        if (hw_manager.selected_camera == NO_CAMERA) return;
        const std::optional<int> index = HardwareManager::parse_camera_index(hw_manager.selected_camera);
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
                capture->set(cv::CAP_PROP_FPS, REQUESTED_FPS);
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

void MediaStreamer::_init_microphone() {
    const QString& selected = hw_manager.selected_mic;
    if (selected == NO_MICROPHONE) return;
    try {
        auto session = std::make_unique<PortAudioSession>();
        if (const auto found = find_device_in_entry(selected, DeviceDirection::Input)) {
            audio_device_idx = found->index;
            console_line(QStringLiteral("✓ Mic: device %1 (%2)").arg(found->index).arg(found->name));
        }
        if (audio_device_idx) _pa_session = std::move(session);
    } catch (const std::exception& e) {
        audio_device_idx.reset();
        console_line(QStringLiteral("Mic init error: %1").arg(text_of(e)));
    }
}

void MediaStreamer::start() {
    running = true;
    QThread::start();
}

void MediaStreamer::stop_stream() {
    running = false;
    if (!wait(STOP_GRACE_MS)) {
        // Still inside a pass after a second: normally a send that a peer which stopped
        // reading holds up (for as long as the socket's time-out, an hour or forever).
        // Shutting the connection down makes that send fail at once; the call is ending.
        if (peer_socket && peer_socket->sock) peer_socket->sock->shutdown();
        wait();
    }
    if (camera_cap) {
        try {
            camera_cap->release();
        } catch (const std::exception&) {
        }
    }
}

void MediaStreamer::run() {
    PaStreamPtr input;
    if (audio_device_idx) {
        try {
            PaStreamParameters params{};
            params.device = *audio_device_idx;
            params.channelCount = 1;
            params.sampleFormat = paFloat32;
            params.suggestedLatency = suggested_input_latency_s;
            if (const PaDeviceInfo* info = Pa_GetDeviceInfo(*audio_device_idx)) {
                params.suggestedLatency = std::max(suggested_input_latency_s, info->defaultHighInputLatency);
            }
            input = open_started_stream(&params, nullptr, SAMPLE_RATE, FRAMES_PER_CHUNK, nullptr, nullptr,
                                        INPUT_ALSA_PERIODS);
            if (const PaStreamInfo* info = Pa_GetStreamInfo(input.get())) input_latency_s = info->inputLatency;
            console_line(QStringLiteral("✓ Audio input: 16 kHz, %1 ms chunks").arg(CHUNK_MS));
        } catch (const std::exception& e) {
            console_line(QStringLiteral("Audio stream init error: %1").arg(text_of(e)));
        }
    }

    bool muted_before = false;
    while (running) {
        try {
            QByteArray payload;
            int audio_blocks = 0;
            bool video_frame = false;

            const bool muted = is_muted;
            if (!muted && input && Pa_IsStreamActive(input.get()) == 1) {
                try {
                    if (muted_before) discard_backlog(input.get());
                    audio_blocks = read_audio_blocks(input.get(), payload);
                } catch (const std::exception&) {
                    // A failed read costs this pass its audio, without a word.
                }
            }
            muted_before = muted;

            if (video_enabled && camera_cap && camera_cap->isOpened()) {
                try {
                    cv::Mat frame;
                    if (camera_cap->read(frame) && !frame.empty()) {
                        std::vector<uchar> jpeg;
                        cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, JPEG_QUALITY});
                        append_media_chunk(payload, VIDEO_CHUNK_TAG,
                                           QByteArrayView(reinterpret_cast<const char*>(jpeg.data()),
                                                          static_cast<qsizetype>(jpeg.size())));
                        video_frame = true;
                    }
                } catch (const std::exception& e) {
                    console_line(QStringLiteral("Video capture error: %1").arg(text_of(e)));
                }
            }

            if (!payload.isEmpty()) {
                try {
                    peer_socket->send_data(payload, DataPacketType::MEDIA);
                } catch (const std::exception& e) {
                    // The reader thread notices the broken connection and ends the call.
                    console_line(QStringLiteral("Media send error: %1").arg(text_of(e)));
                    break;
                }
                packets_sent.fetch_add(1);
                audio_blocks_sent.fetch_add(audio_blocks);
                if (video_frame) video_frames_sent.fetch_add(1);
            }
            msleep(PASS_PAUSE_MS);
            passes.fetch_add(1);
        } catch (const std::exception& e) {
            console_line(QStringLiteral("MediaStreamer loop error: %1").arg(text_of(e)));
            msleep(ERROR_PAUSE_MS);
        }
    }
    input.reset();  // stopped and closed; errors there are passed over
}
