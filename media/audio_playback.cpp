#include "media/audio_playback.h"

#include "devices/hardware_manager.h"
#include "platform/console.h"
#include "platform/portaudio_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace {

constexpr unsigned long POLL_MS = 100;
int playback_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user_data) {
    static_cast<AudioPlayback*>(user_data)->_fill_output(static_cast<float*>(output), frames);
    return paContinue;
}

}  // namespace

std::optional<QByteArray> fit_audio_block(QByteArrayView audio_bytes, int frames_per_chunk) {
    const qsizetype block_bytes = static_cast<qsizetype>(frames_per_chunk) * qsizetype(sizeof(float));
    if (audio_bytes.size() == block_bytes) return audio_bytes.toByteArray();
    if (audio_bytes.isEmpty()) return std::nullopt;
    if (audio_bytes.size() % qsizetype(sizeof(float)) != 0) {
        throw std::invalid_argument("audio chunk length is not a whole number of float32 samples");
    }
    QByteArray block(block_bytes, '\0');  // the missing tail stays zero
    std::memcpy(block.data(), audio_bytes.data(), static_cast<size_t>(std::min(block_bytes, audio_bytes.size())));
    return block;
}

int push_audio_block(std::deque<QByteArray>& queue, QByteArray block) {
    queue.push_back(std::move(block));
    int dropped = 0;
    for (; queue.size() > static_cast<size_t>(MAX_QUEUED_BLOCKS); ++dropped) queue.pop_front();
    return dropped;
}

std::optional<QByteArray> take_playable_block(std::deque<QByteArray>& queue) {
    if (queue.size() < static_cast<size_t>(MIN_BLOCKS_TO_PLAY)) return std::nullopt;
    QByteArray block = std::move(queue.front());
    queue.pop_front();
    return block;
}

namespace {

float peak_level(const QByteArray& block) {
    float peak = 0.0f;
    const auto* samples = reinterpret_cast<const float*>(block.constData());
    const size_t n = static_cast<size_t>(block.size()) / sizeof(float);
    for (size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(samples[i]));
    return peak;
}

}  // namespace

bool trim_lasting_backlog(std::deque<QByteArray>& queue, int& backlog_callbacks) {
    if (queue.size() <= static_cast<size_t>(BACKLOG_ABOVE_BLOCKS)) {
        backlog_callbacks = 0;
        return false;
    }
    if (++backlog_callbacks < BACKLOG_CALLBACKS_TO_TRIM) return false;
    backlog_callbacks = 0;
    auto quietest = queue.begin();
    float lowest = peak_level(*quietest);
    for (auto it = std::next(queue.begin()); it != queue.end(); ++it) {
        const float level = peak_level(*it);
        if (level < lowest) {
            lowest = level;
            quietest = it;
        }
    }
    queue.erase(quietest);
    return true;
}

void write_block(float* out, unsigned long frames, const std::optional<QByteArray>& block) {
    size_t copied = 0;
    if (block) {
        copied = std::min<size_t>(frames, static_cast<size_t>(block->size()) / sizeof(float));
        std::memcpy(out, block->constData(), copied * sizeof(float));
    }
    std::fill(out + copied, out + frames, 0.0f);
}

AudioPlayback::AudioPlayback(HardwareManager& hw) : hw_manager(hw) { _init_speaker(); }

AudioPlayback::~AudioPlayback() {
    // The owner calls stop() first; this only guards against a forgotten stop, since a
    // QThread must never be destroyed while its thread runs.
    if (isRunning()) stop();
}

void AudioPlayback::_init_speaker() {
    const QString& selected = hw_manager.selected_speaker;
    if (selected == NO_SPEAKER) {
        console_line(QStringLiteral("⚠ AudioPlayback: no speaker selected"));
        return;
    }
    try {
        auto session = std::make_unique<PortAudioSession>();
        if (const auto found = find_device_in_entry(selected, DeviceDirection::Output)) {
            speaker_idx = found->index;
            console_line(QStringLiteral("✓ Speaker: device %1 (%2)").arg(found->index).arg(found->name));
        } else {
            speaker_idx = Pa_GetDefaultOutputDevice();
            console_line(QStringLiteral("✓ Speaker: using default output device %1").arg(*speaker_idx));
        }
        _pa_session = std::move(session);
    } catch (const std::exception& e) {
        speaker_idx.reset();
        console_line(QStringLiteral("Speaker init error: %1").arg(QString::fromLocal8Bit(e.what())));
    }
}

void AudioPlayback::start() {
    running = true;
    QThread::start();
}

void AudioPlayback::add_audio(QByteArrayView audio_bytes) {
    std::lock_guard guard(lock);
    auto block = fit_audio_block(audio_bytes, frames_per_chunk);
    if (!block) return;
    blocks_added.fetch_add(1, std::memory_order_relaxed);
    blocks_dropped.fetch_add(push_audio_block(audio_queue, std::move(*block)), std::memory_order_relaxed);
}

void AudioPlayback::stop() {
    running = false;
    {
        std::lock_guard guard(lock);
        audio_queue.clear();
    }
    wait();
}

void AudioPlayback::_fill_output(float* out, unsigned long frames) {
    std::optional<QByteArray> block;
    {
        std::lock_guard guard(lock);
        if (trim_lasting_backlog(audio_queue, _backlog_callbacks)) blocks_trimmed.fetch_add(1, std::memory_order_relaxed);
        block = take_playable_block(audio_queue);
    }
    if (block) blocks_played.fetch_add(1, std::memory_order_relaxed);
    write_block(out, frames, block);
}

void AudioPlayback::_idle_until_stopped() {
    while (running) msleep(POLL_MS);
}

void AudioPlayback::run() {
    if (!speaker_idx) {
        console_line(QStringLiteral("AudioPlayback: no speaker — thread idle"));
        _idle_until_stopped();
        return;
    }
    try {
        {
            std::lock_guard guard(lock);
            for (int i = 0; i < MIN_BLOCKS_TO_PLAY; ++i) {
                audio_queue.emplace_back(static_cast<qsizetype>(frames_per_chunk) * qsizetype(sizeof(float)), '\0');
            }
        }
        PaStreamParameters params{};
        params.device = *speaker_idx;
        params.channelCount = 1;
        params.sampleFormat = paFloat32;
        params.suggestedLatency = suggested_output_latency_s;
        if (const PaDeviceInfo* info = Pa_GetDeviceInfo(*speaker_idx)) {
            params.suggestedLatency = std::max(suggested_output_latency_s, info->defaultLowOutputLatency);
        }
        PaStreamPtr stream = open_started_stream(
            nullptr, &params, SAMPLE_RATE, static_cast<unsigned long>(frames_per_chunk), &playback_callback, this);
        if (const PaStreamInfo* info = Pa_GetStreamInfo(stream.get())) output_latency_s = info->outputLatency;
        console_line(QStringLiteral("✓✓✓ Audio playback stream ACTIVE ✓✓✓"));
        _idle_until_stopped();
        // The stream is stopped and closed here, before the thread ends.
    } catch (const std::exception& e) {
        console_line(QStringLiteral("AudioPlayback error: %1").arg(QString::fromLocal8Bit(e.what())));
        _idle_until_stopped();
    }
}
