#include "media/microphone_sender.h"

#include "media/device_entry.h"
#include "media/media_encoder.h"
#include "media/media_format.h"
#include "media/voice_processor.h"
#include "net/media_transport.h"
#include "platform/console.h"
#include "platform/portaudio_stream.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

namespace {

QString text_of(const std::exception& e) { return QString::fromLocal8Bit(e.what()); }

}  // namespace

MicrophoneSender::MicrophoneSender(std::shared_ptr<MediaTransport> sender, const QString& microphone)
    : sender_(std::move(sender)), selected_mic_(microphone) {}

MicrophoneSender::~MicrophoneSender() { stop_and_wait(); }

void MicrophoneSender::work() {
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
            console_line(
                QStringLiteral("✓ Audio input: %1 kHz, %2 ms chunks").arg(VOICE_SAMPLE_RATE / 1000).arg(CHUNK_MS));
        } catch (const std::exception& e) {
            console_line(QStringLiteral("Audio stream init error: %1").arg(text_of(e)));
        }
    }
    microphone_tried = true;
    if (!input || !sender_) return;

    // Until the stream has sound to give, a read would hold this thread past the end of the
    // call; a backend that never reports what it holds is read after the wait all the same.
    for (unsigned long waited = 0; !stop_requested() && waited < FIRST_SOUND_WAIT_MS; waited += FIRST_SOUND_POLL_MS) {
        if (Pa_GetStreamReadAvailable(input.get()) != 0) break;
        QThread::msleep(FIRST_SOUND_POLL_MS);
    }

    std::vector<float> piece(CAPTURE_PERIOD_FRAMES);
    FloatBlockEncoder blocks;
    std::unique_ptr<OpusChunkEncoder> opus;
    bool opus_failed = false;
    while (!stop_requested() && !sender_->ended()) {
        const PaError rc = Pa_ReadStream(input.get(), piece.data(), CAPTURE_PERIOD_FRAMES);
        reads.fetch_add(1, std::memory_order_relaxed);
        // An overflow reports audio lost before this read; the piece itself is whole.
        if (rc != paNoError && rc != paInputOverflowed) {
            // A failed read costs its audio, and the block begun, without a word.
            blocks.take_held();
            sleep_until_stop(std::chrono::milliseconds(ERROR_PAUSE_MS));
            continue;
        }
        if (is_muted) {  // sound from the muted time is never sent
            blocks.take_held();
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
            voice_processor->process_capture(piece.data(), CAPTURE_PERIOD_FRAMES, captured_at);
        }

        const bool peer_takes_opus = negotiation && negotiation->usable_formats().opus;
        if (peer_takes_opus && !opus && !opus_failed) {
            try {
                opus = std::make_unique<OpusChunkEncoder>();
                console_line(QStringLiteral("✓ Audio: Opus, %1 ms frames")
                                 .arg(CAPTURE_PERIOD_FRAMES * 1000 / VOICE_SAMPLE_RATE));
            } catch (const std::exception& e) {
                opus_failed = true;  // the blocks go on as before
                console_line(QStringLiteral("Opus encoder error: %1").arg(text_of(e)));
            }
        }
        const int bitrate = voice_rate->voice_bitrate_bps();
        std::vector<QByteArray> payloads;
        if (peer_takes_opus && opus) {
            // Pieces of a block begun before the peer's announcement go first, so that
            // nothing is lost at the switch.
            payloads = opus->encode(blocks.take_held(), bitrate);
            for (QByteArray& p : opus->encode(piece, bitrate)) payloads.push_back(std::move(p));
            opus_bitrate_bps = opus->bitrate_bps();
        } else {
            payloads = blocks.encode(piece, bitrate);
        }
        for (QByteArray& payload : payloads) {
            if (sender_->ended()) break;  // the connection failed: the reader reports it
            sender_->post(SendKind::Audio, DataPacketType::MEDIA, std::move(payload));
            packets_sent.fetch_add(1);
            if (peer_takes_opus && opus) {
                opus_frames_sent.fetch_add(1, std::memory_order_relaxed);
            } else {
                audio_blocks_sent.fetch_add(1);
            }
        }
    }
    input.reset();  // stopped and closed before the session ends; errors there are passed over
}
