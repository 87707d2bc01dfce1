#include "media/media_streamer.h"

#include "devices/camera_source.h"
#include "devices/hardware_manager.h"
#include "media/media_format.h"
#include "media/media_payload.h"
#include "media/opus_codec.h"
#include "media/vp8_codec.h"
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
#include <cmath>
#include <chrono>
#include <exception>
#include <span>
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
// How often the video step is reconsidered from the sender's figures.
constexpr auto RATE_UPDATE_EVERY = std::chrono::milliseconds(100);
// What the audio needs on the wire while the microphone sends: one block of 960 floats
// with its chunk and packet headers every 60 ms.
constexpr double AUDIO_WIRE_BYTES_PER_S = (960.0 * 4 + 16) * 1000.0 / 60.0;

QString text_of(const std::exception& e) { return QString::fromLocal8Bit(e.what()); }

}  // namespace

MediaStreamer::MediaStreamer(std::shared_ptr<PeerSocket> socket, const QString& camera, const QString& microphone,
                             std::shared_ptr<PacketSender> packet_sender)
    : peer_socket(std::move(socket)),
      sender(std::move(packet_sender)),
      selected_camera_(camera),
      selected_mic_(microphone) {}

MediaStreamer::~MediaStreamer() {
    // The owner stops the threads first; a QThread must never be destroyed while its
    // thread runs, so a forgotten stop is made up for here.
    stop_and_wait();
}

void MediaStreamer::_open_camera() {
    try {
        if (selected_camera_ == NO_CAMERA) return;
        const std::optional<int> index = HardwareManager::parse_camera_index(selected_camera_);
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

void MediaStreamer::wait_until_ended() {
    if (!wait(STOP_GRACE_MS)) {
        // Still inside a send after a second: normally one that a peer which stopped
        // reading holds up (for as long as the socket's time-out, an hour or forever).
        // Shutting the connection down makes that send fail at once; the call is ending.
        if (peer_socket && peer_socket->sock) peer_socket->sock->shutdown();
        wait();
    }
}

MediaFormats MediaStreamer::_peer_formats() const {
    if (!negotiation || !MediaNegotiation::announce_enabled.load(std::memory_order_relaxed)) return {};
    return negotiation->peer_formats();
}

bool MediaStreamer::_send_packet(const QByteArray& payload, SendKind kind) {
    if (sender) {
        // The sender's thread writes; a connection that breaks there is the reader's to report.
        if (sender->isFinished()) {
            send_failed_ = true;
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
        if (!send_failed_.exchange(true)) console_line(QStringLiteral("Media send error: %1").arg(text_of(e)));
        return false;
    }
    packets_sent.fetch_add(1);
    return true;
}

void MediaStreamer::_capture_audio() {
    std::unique_ptr<PortAudioSession> session;
    if (audio_device_idx || selected_mic_ != NO_MICROPHONE) {
        try {
            session = std::make_unique<PortAudioSession>();
            if (!audio_device_idx) {
                if (const auto found = find_device_in_entry(selected_mic_, DeviceDirection::Input)) {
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
            input = open_started_stream(&params, nullptr, VOICE_SAMPLE_RATE, CAPTURE_PERIOD_FRAMES, nullptr, nullptr);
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
    for (unsigned long waited = 0; !stop_requested() && !send_failed_ && waited < FIRST_SOUND_WAIT_MS;
         waited += FIRST_SOUND_POLL_MS) {
        if (Pa_GetStreamReadAvailable(input.get()) != 0) break;
        QThread::msleep(FIRST_SOUND_POLL_MS);
    }

    std::vector<float> block(FRAMES_PER_CHUNK);
    size_t filled = 0;
    std::unique_ptr<OpusVoiceEncoder> opus;
    bool opus_failed = false;
    uint16_t opus_sequence = 0;
    static_assert(CAPTURE_PERIOD_FRAMES == OpusVoiceEncoder::FRAME_SAMPLES, "one Opus frame per microphone read");
    while (!stop_requested() && !send_failed_) {
        const PaError rc = Pa_ReadStream(input.get(), block.data() + filled, CAPTURE_PERIOD_FRAMES);
        // An overflow reports audio lost before this read; the piece itself is whole.
        if (rc != paNoError && rc != paInputOverflowed) {
            // A failed read costs its audio, without a word.
            filled = 0;
            sleep_until_stop(std::chrono::milliseconds(ERROR_PAUSE_MS));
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
                input_latency_s.load() + static_cast<double>(CAPTURE_PERIOD_FRAMES + queued) / VOICE_SAMPLE_RATE);
            const auto captured_at =
                std::chrono::steady_clock::now() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
            voice_processor->process_capture(block.data() + filled, CAPTURE_PERIOD_FRAMES, captured_at);
        }
        filled += CAPTURE_PERIOD_FRAMES;
        if (!opus_failed && _peer_formats().opus) {
            if (!opus) {
                try {
                    opus = std::make_unique<OpusVoiceEncoder>();
                    console_line(QStringLiteral("✓ Audio: Opus, %1 ms frames").arg(CAPTURE_PERIOD_FRAMES * 1000 / VOICE_SAMPLE_RATE));
                } catch (const std::exception& e) {
                    opus_failed = true;  // the blocks go on as before
                    console_line(QStringLiteral("Opus encoder error: %1").arg(text_of(e)));
                }
            }
            if (opus) {
                // Each piece goes at once; pieces of a block begun before the peer's
                // announcement go first, so that nothing is lost at the switch.
                opus->set_bitrate(voice_target_bps.load(std::memory_order_relaxed));
                opus_bitrate_bps = opus->bitrate();
                bool failed = false;
                for (size_t at = 0; at < filled && !failed; at += CAPTURE_PERIOD_FRAMES) {
                    const QByteArray packet = opus->encode(std::span<const float>(block.data() + at, CAPTURE_PERIOD_FRAMES));
                    const uint16_t sequence = opus_sequence++;
                    if (packet.isEmpty()) continue;  // a gap, made up at the receiver
                    QByteArray payload;
                    append_media_chunk(payload, OPUS_CHUNK_TAG, opus_chunk_data(sequence, packet));
                    if (!_send_packet(payload)) {
                        failed = true;
                        break;
                    }
                    opus_frames_sent.fetch_add(1, std::memory_order_relaxed);
                }
                filled = 0;
                if (failed) break;
                continue;
            }
        }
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

SendKind MediaStreamer::_encode_vp8(const cv::Mat& frame, const Vp8EncoderSettings& settings, QByteArray& payload,
                                    bool& failed) {
    if (!vp8_) {
        try {
            vp8_ = std::make_unique<Vp8Encoder>();
            console_line(QStringLiteral("✓ Video: VP8"));
        } catch (const std::exception& e) {
            failed = true;  // JPEG goes on as before
            console_line(QStringLiteral("VP8 encoder error: %1").arg(text_of(e)));
            return SendKind::Video;
        }
    }
    const auto now = std::chrono::steady_clock::now();
    const bool key = !vp8_reference_ || (negotiation && negotiation->take_keyframe_request(now));
    // A picture made while much waits to be sent is one that later ones do not need, so
    // that the queue may give it up for a newer one.
    const bool droppable = !key && sender && sender->backlog_ms() > DROPPABLE_ABOVE_BACKLOG_MS;
    const std::optional<Vp8Frame> out = vp8_->encode(frame, settings, key, droppable);
    if (!out || out->data.isEmpty()) return SendKind::Video;
    const uint32_t number = ++vp8_number_;
    Vp8Chunk chunk;
    chunk.keyframe = out->keyframe;
    chunk.droppable = out->droppable && !out->keyframe;
    chunk.number = number;
    chunk.builds_on = out->keyframe ? number : vp8_reference_.value_or(0);
    chunk.frame = out->data;
    if (!chunk.droppable) vp8_reference_ = number;
    append_media_chunk(payload, VP8_CHUNK_TAG, vp8_chunk_data(chunk));
    vp8_frames_sent.fetch_add(1, std::memory_order_relaxed);
    vp8_bytes_sent.fetch_add(out->data.size(), std::memory_order_relaxed);
    if (out->keyframe) vp8_keyframes_sent.fetch_add(1, std::memory_order_relaxed);
    return chunk.droppable ? SendKind::Video : SendKind::VideoStream;
}

void MediaStreamer::work() {
    std::thread microphone([this] { _capture_audio(); });
    _open_camera();
    camera_tried = true;

    using Clock = std::chrono::steady_clock;
    VideoRate rate(Clock::now());
    auto next_rate_update = Clock::now();
    int64_t audio_dropped_seen = 0;
    auto due = Clock::now();
    bool vp8_failed = false;
    Vp8EncoderSettings vp8_settings;
    while (!stop_requested() && !send_failed_) {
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
                _choose_compressed_rates(started, vp8_settings);
            }
            const VideoSettings& settings = rate.settings();
            if (video_enabled && camera_cap && camera_cap->isOpened()) {
                // A picture the link has no room for is not even made: the camera's
                // buffer is emptied so that the next one is fresh, nothing is encoded.
                const bool video_off = !vp8_failed && _peer_formats().vp8 && vp8_settings.bitrate_kbps <= 0;
                if ((sender && !sender->video_wanted()) || video_off) {
                    camera_cap->grab();
                    rate.note_frame_skipped();
                } else {
                    QByteArray payload;
                    SendKind kind = SendKind::Video;
                    try {
                        cv::Mat frame;
                        if (camera_cap->read(frame) && !frame.empty()) {
                            const bool compressed = !vp8_failed && _peer_formats().vp8;
                            const int width = compressed ? vp8_settings.width : settings.width;
                            const int height = compressed ? vp8_settings.height : settings.height;
                            if (frame.cols != width || frame.rows != height) {
                                cv::Mat scaled;
                                cv::resize(frame, scaled, cv::Size(width, height), 0, 0, cv::INTER_AREA);
                                frame = scaled;
                            }
                            if (compressed) {
                                kind = _encode_vp8(frame, vp8_settings, payload, vp8_failed);
                            } else {
                                std::vector<uchar> jpeg;
                                const int quality = sender ? settings.quality : JPEG_QUALITY;
                                cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, quality});
                                if (sender) rate.note_frame(static_cast<int64_t>(jpeg.size()));
                                append_media_chunk(payload, VIDEO_CHUNK_TAG,
                                                   QByteArrayView(reinterpret_cast<const char*>(jpeg.data()),
                                                                  static_cast<qsizetype>(jpeg.size())));
                            }
                        }
                    } catch (const std::exception& e) {
                        console_line(QStringLiteral("Video capture error: %1").arg(text_of(e)));
                    }
                    if (!payload.isEmpty()) {
                        if (!_send_packet(payload, kind)) break;
                        video_frames_sent.fetch_add(1);
                    }
                }
            }
            passes.fetch_add(1);
            const bool compressed = !vp8_failed && _peer_formats().vp8;
            const auto tick =
                // Whole milliseconds, a little shorter than the camera's period: the read
                // then waits for the camera's next picture instead of beating against it.
                compressed ? std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::milliseconds(1000 / std::max(1, vp8_settings.fps)))
                : sender ? std::chrono::duration_cast<Clock::duration>(rate.frame_interval())
                       : std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / VIDEO_FPS));
            due += tick;
            const auto now = Clock::now();
            if (due < now - MOST_BEHIND) due = now;
            if (due > now) std::this_thread::sleep_for(due - now);
        } catch (const std::exception& e) {
            console_line(QStringLiteral("MediaStreamer loop error: %1").arg(text_of(e)));
            sleep_until_stop(std::chrono::milliseconds(ERROR_PAUSE_MS));
        }
    }
    // Ended by a stop or a failed send, which the microphone thread sees as well.
    microphone.join();
    // Released on the thread that opened it (some capture backends are bound to it).
    if (camera_cap) {
        try {
            camera_cap->release();
        } catch (const std::exception&) {
        }
    }
}

void MediaStreamer::_choose_compressed_rates(std::chrono::steady_clock::time_point now, Vp8EncoderSettings& settings) {
    if (!sender) return;
    // What the link carries is learnt from the start of the call, whatever is sent: the
    // peer's announcement may come a moment later.
    if (!link_estimate_) link_estimate_ = std::make_unique<LinkEstimate>(now);
    link_estimate_->update(now, sender->link_sample());
    const MediaFormats peer = _peer_formats();
    if (!peer.opus && !peer.vp8) return;
    const double target = link_estimate_->target_bytes_per_s();
    // The voice comes first; the pictures get what it leaves.
    const int voice = peer.opus && !is_muted ? voice_bitrate_bps(target) : 0;
    voice_target_bps = voice > 0 ? voice : voice_bitrate_bps(target);
    if (!peer.vp8) return;
    if (camera_cap) vp8_rate_.set_camera(camera_width_, camera_height_, camera_fps_);
    // A picture holds the voice behind it for as long as it takes on the wire: on a link
    // that has shown its rate (its queue stood once), the pictures are kept small enough
    // to take at most MAX_PICTURE_WIRE_S each. The link's measured rate, not the target,
    // sets it: the target follows what is sent, and would shrink with the pictures.
    double budget = video_budget_bytes_per_s(target, voice);
    if (const double link = link_estimate_->measured_bytes_per_s(); link > 0) {
        budget = std::min(budget, MAX_PICTURE_WIRE_S * link * std::max(1, settings.fps));
    }
    const CompressedVideoSettings& chosen = vp8_rate_.update(now, budget);
    if (chosen.off()) {
        settings.bitrate_kbps = 0;
    } else {
        settings.width = chosen.width;
        settings.height = chosen.height;
        settings.fps = chosen.fps;
        settings.bitrate_kbps = chosen.bitrate_kbps;
    }
    video_step = vp8_rate_.step();
    video_step_changes = vp8_rate_.changes();
    video_fps = settings.fps;
    video_width = settings.width;
    video_height = settings.height;
}
