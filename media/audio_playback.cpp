#include "media/audio_playback.h"

#include "media/device_entry.h"
#include "media/voice_processor.h"
#include "platform/console.h"
#include "platform/portaudio_stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <span>
#include <stdexcept>

namespace {

// Most the device can hold before a sample is heard; a larger gap between the stream's
// clocks is a clock that is not to be trusted.
constexpr double MOST_OUTPUT_AHEAD_S = 2.0;

int playback_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time_info,
                      PaStreamCallbackFlags flags, void* user_data) {
    auto* playback = static_cast<AudioPlayback*>(user_data);
    auto* out = static_cast<float*>(output);
    if (flags & paOutputUnderflow) playback->device_underflows.fetch_add(1, std::memory_order_relaxed);
    // When the buffer's first sample is heard: the stream's own clocks where they make
    // sense, else the latency it reported.
    double ahead_s = playback->output_latency_s.load(std::memory_order_relaxed);
    if (time_info && time_info->outputBufferDacTime > 0.0 && time_info->currentTime > 0.0) {
        const double gap = time_info->outputBufferDacTime - time_info->currentTime;
        if (gap >= 0.0 && gap <= MOST_OUTPUT_AHEAD_S) ahead_s = gap;
    }
    const auto played_at =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(ahead_s));
    playback->_play_buffer(out, frames, played_at);
    return paContinue;
}

// The most a callback is asked for without the mix allocating (PortAudio keeps to
// FRAMES_PER_BUFFER; this is room for a host that does not).
constexpr size_t SCRATCH_FRAMES = 8192;

}  // namespace

AudioPlayback::AudioPlayback(const QString& speaker) : _selected_speaker(speaker), _scratch(SCRATCH_FRAMES) {
    if (_selected_speaker == NO_SPEAKER) console_line(QStringLiteral("⚠ AudioPlayback: no speaker selected"));
}

AudioPlayback::~AudioPlayback() {
    // The owner stops the thread first; this only guards against a forgotten stop, since
    // a QThread must never be destroyed while its thread runs.
    stop_and_wait();
}

// --- one voice ----------------------------------------------------------------------------

void PlayoutStream::add_samples(std::span<const float> samples) {
    if (samples.empty()) return;
    const auto now = PlayoutBuffer::Clock::now();
    long long dropped = 0;
    {
        std::lock_guard guard(lock_);
        playout_.push(samples, now);
        dropped = playout_.figures().blocks_dropped;
    }
    blocks_added.fetch_add(1, std::memory_order_relaxed);
    blocks_dropped.store(dropped, std::memory_order_relaxed);
}

void PlayoutStream::clear_queue() {
    std::lock_guard guard(lock_);
    playout_.clear();
}

double PlayoutStream::incoming_delay_ms() const { return playout_delay_ms.load() + output_latency_s.load() * 1000.0; }

PlayoutBuffer::Figures PlayoutStream::playout_figures() const {
    std::lock_guard guard(lock_);
    return playout_.figures();
}

void PlayoutStream::pull(float* out, unsigned long frames, PlayoutBuffer::Clock::time_point now) {
    PlayoutBuffer::Figures f;
    {
        std::lock_guard guard(lock_);
        playout_.pull(out, frames, now);
        f = playout_.figures();
    }
    blocks_played.store(f.samples_consumed / PlayoutBuffer::BLOCK_SAMPLES, std::memory_order_relaxed);
    blocks_trimmed.store(f.shortened_samples / PlayoutBuffer::BLOCK_SAMPLES, std::memory_order_relaxed);
    underruns.store(f.underruns, std::memory_order_relaxed);
    playout_delay_ms.store(f.buffered_ms, std::memory_order_relaxed);
}

// --- the speaker ----------------------------------------------------------------------------

std::shared_ptr<PlayoutStream> AudioPlayback::add_stream() {
    auto stream = std::make_shared<PlayoutStream>();
    // Under the lock, as the open sets it: a voice added meanwhile is told either way.
    std::lock_guard guard(_lock);
    stream->output_latency_s = output_latency_s.load();
    _streams.push_back(stream);
    return stream;
}

void AudioPlayback::remove_stream(const std::shared_ptr<PlayoutStream>& stream) {
    std::lock_guard guard(_lock);
    std::erase(_streams, stream);
}

void AudioPlayback::clear_queue() {
    std::lock_guard guard(_lock);
    for (const std::shared_ptr<PlayoutStream>& stream : _streams) stream->clear_queue();
}

void AudioPlayback::_fill_output(float* out, unsigned long frames) {
    const auto now = PlayoutBuffer::Clock::now();
    std::lock_guard guard(_lock);
    if (_streams.empty()) {
        std::fill(out, out + frames, 0.0f);
        return;
    }
    // One voice is played as it comes; more are added up, each through the scratch
    // buffer, and kept within the device's range.
    _streams.front()->pull(out, frames, now);
    if (_streams.size() == 1) return;
    if (_scratch.size() < frames) _scratch.resize(std::max<size_t>(frames, SCRATCH_FRAMES));
    for (size_t i = 1; i < _streams.size(); ++i) {
        _streams[i]->pull(_scratch.data(), frames, now);
        for (unsigned long k = 0; k < frames; ++k) out[k] += _scratch[k];
    }
    for (unsigned long k = 0; k < frames; ++k) out[k] = std::clamp(out[k], -1.0f, 1.0f);
}

void AudioPlayback::_play_buffer(float* out, unsigned long frames, std::chrono::steady_clock::time_point played_at) {
    _fill_output(out, frames);
    if (VoiceProcessor* processor = voice_processor.get()) processor->push_far_end(out, frames, played_at);
}

void AudioPlayback::work() {
    // An index set before start() skips both this idle path and the lookup below. Every path
    // through work() raises speaker_tried, so whoever waits for it is released on failure too.
    if (!speaker_idx && _selected_speaker == NO_SPEAKER) {
        speaker_tried = true;
        console_line(QStringLiteral("AudioPlayback: no speaker — thread idle"));
        sleep_until_stop();
        return;
    }
    // Declared outside the try block so that PortAudio stays initialised through the lookup and
    // all of _play().
    std::unique_ptr<PortAudioSession> session;
    try {
        session = std::make_unique<PortAudioSession>();
        if (!speaker_idx) {
            if (const auto found = find_device_in_entry(_selected_speaker, DeviceDirection::Output)) {
                speaker_idx = found->index;
                console_line(QStringLiteral("✓ Speaker: device %1 (%2)").arg(found->index).arg(found->name));
            } else {
                // The selected entry matches no device here, so the system's default output is
                // taken instead.
                speaker_idx = Pa_GetDefaultOutputDevice();
                console_line(QStringLiteral("✓ Speaker: using default output device %1").arg(*speaker_idx));
            }
        }
    } catch (const std::exception& e) {
        speaker_idx.reset();
        speaker_tried = true;
        console_line(QStringLiteral("Speaker init error: %1").arg(QString::fromLocal8Bit(e.what())));
        sleep_until_stop();
        return;
    }
    _play(*speaker_idx);
    // The session ends here, on this thread, after the stream has been closed.
}

void AudioPlayback::_play(int device) {
    try {
        const PaStreamParameters params =
            mono_float_parameters(device, StreamDirection::Output, suggested_output_latency_s);
        PaStreamPtr stream =
            open_started_stream(nullptr, &params, VOICE_SAMPLE_RATE, FRAMES_PER_BUFFER, &playback_callback, this);
        if (const PaStreamInfo* info = Pa_GetStreamInfo(stream.get())) {
            std::lock_guard guard(_lock);
            output_latency_s = info->outputLatency;
            for (const std::shared_ptr<PlayoutStream>& voice : _streams) voice->output_latency_s = info->outputLatency;
        }
        speaker_tried = true;
        console_line(QStringLiteral("✓✓✓ Audio playback stream ACTIVE ✓✓✓"));
        sleep_until_stop();
        // The stream is stopped and closed here, before the thread ends.
    } catch (const std::exception& e) {
        speaker_tried = true;
        console_line(QStringLiteral("AudioPlayback error: %1").arg(QString::fromLocal8Bit(e.what())));
        sleep_until_stop();
    }
}
