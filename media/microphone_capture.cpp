#include "media/microphone_capture.h"

#include "media/device_entry.h"
#include "media/voice_processor.h"
#include "platform/console.h"
#include "platform/portaudio_stream.h"

#include <algorithm>
#include <chrono>
#include <exception>

namespace {

QString text_of(const std::exception& e) { return QString::fromLocal8Bit(e.what()); }

}  // namespace

MicrophoneCapture::MicrophoneCapture(const QString& microphone) : selected_mic_(microphone) {}

MicrophoneCapture::~MicrophoneCapture() { stop_and_wait(); }

void MicrophoneCapture::add_subscriber(std::shared_ptr<MicrophoneSubscriber> subscriber) {
    std::lock_guard guard(subscribers_mutex_);
    subscribers_.push_back(std::move(subscriber));
}

void MicrophoneCapture::remove_subscriber(const std::shared_ptr<MicrophoneSubscriber>& subscriber) {
    std::lock_guard guard(subscribers_mutex_);  // waits out a piece being handed round
    std::erase(subscribers_, subscriber);
}

int MicrophoneCapture::subscribers() const {
    std::lock_guard guard(subscribers_mutex_);
    return int(subscribers_.size());
}

void MicrophoneCapture::work() {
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
            // The original blocks are three pieces long: what a peer of the original
            // format is told it gets.
            console_line(QStringLiteral("✓ Audio input: %1 kHz, %2 ms chunks")
                             .arg(VOICE_SAMPLE_RATE / 1000)
                             .arg(3 * CAPTURE_PERIOD_FRAMES * 1000 / VOICE_SAMPLE_RATE));
            microphone_opened = true;
        } catch (const std::exception& e) {
            console_line(QStringLiteral("Audio stream init error: %1").arg(text_of(e)));
        }
    }
    microphone_tried = true;
    if (!input) return;

    // Until the stream has sound to give, a read would hold this thread past the last
    // hold's end; a backend that never reports what it holds is read after the wait all
    // the same.
    for (unsigned long waited = 0; !stop_requested() && waited < FIRST_SOUND_WAIT_MS; waited += FIRST_SOUND_POLL_MS) {
        if (Pa_GetStreamReadAvailable(input.get()) != 0) break;
        QThread::msleep(FIRST_SOUND_POLL_MS);
    }

    std::vector<float> piece(CAPTURE_PERIOD_FRAMES);
    while (!stop_requested()) {
        const PaError rc = Pa_ReadStream(input.get(), piece.data(), CAPTURE_PERIOD_FRAMES);
        reads.fetch_add(1, std::memory_order_relaxed);
        std::unique_lock guard(subscribers_mutex_);
        // An overflow reports audio lost before this read; the piece itself is whole.
        if (rc != paNoError && rc != paInputOverflowed) {
            // A failed read costs its audio, and the blocks begun, without a word.
            for (const auto& subscriber : subscribers_) subscriber->lose_piece();
            guard.unlock();
            sleep_until_stop(std::chrono::milliseconds(ERROR_PAUSE_MS));
            continue;
        }
        const bool wanted = std::any_of(subscribers_.begin(), subscribers_.end(),
                                        [](const auto& subscriber) { return subscriber->wants_sound(); });
        if (wanted && voice_processor) {
            // A blocking read has no time stamps: the piece's first sample entered the
            // converter one piece plus what is still queued plus the input latency ago.
            const long queued = std::max(0L, Pa_GetStreamReadAvailable(input.get()));
            const auto age = std::chrono::duration<double>(
                input_latency_s.load() + static_cast<double>(CAPTURE_PERIOD_FRAMES + queued) / VOICE_SAMPLE_RATE);
            const auto captured_at =
                std::chrono::steady_clock::now() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
            voice_processor->process_capture(piece.data(), CAPTURE_PERIOD_FRAMES, captured_at);
        }
        // A muted subscriber takes the piece too, to drop it and the block it began.
        if (!subscribers_.empty()) pieces_handed.fetch_add(1, std::memory_order_relaxed);
        for (const auto& subscriber : subscribers_) subscriber->take_piece(piece);
    }
    input.reset();  // stopped and closed before the session ends; errors there are passed over
}
