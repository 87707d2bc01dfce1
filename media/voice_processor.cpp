#include "media/voice_processor.h"

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

constexpr auto FRAME_DURATION = std::chrono::milliseconds(10);
// A far-end frame louder than this (RMS, about −50 dBFS) counts as far-end sound.
constexpr float FAR_SOUND_RMS = 0.003f;
// After the last loud far-end frame, the echo figure stays meaningful this long (frames).
constexpr long long FAR_SOUND_HOLD_FRAMES = 50;

long long thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

void check(int rc, const char* what) {
    if (rc != webrtc::AudioProcessing::kNoError) {
        throw std::runtime_error(std::string("audio processing: ") + what + " failed (" + std::to_string(rc) + ")");
    }
}

}  // namespace

VoiceProcessor::VoiceProcessor(VoiceSettings settings, EchoTuning tuning)
    : echo_(settings.echo_cancellation),
      noise_(settings.noise_suppression),
      gain_(settings.auto_gain),
      ring_(std::make_unique<FarFrame[]>(FAR_RING_FRAMES)),
      far_history_(std::make_unique<std::array<float, FRAME_SAMPLES>[]>(FAR_HISTORY_FRAMES)) {
    webrtc::Config config;
    // The reported latencies of PulseAudio and friends are rough: the canceller finds the
    // echo's delay itself and keeps a 128 ms filter, long enough for a room plus the
    // error left in the delay estimate.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(tuning.extended_filter));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(tuning.delay_agnostic));
    // The experimental gain control steers an analog microphone volume we do not touch.
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    apm_.reset(webrtc::AudioProcessing::Create(config));
    if (!apm_) throw std::runtime_error("audio processing: could not be created");
    check(apm_->Initialize(VOICE_SAMPLE_RATE, VOICE_SAMPLE_RATE, VOICE_SAMPLE_RATE, webrtc::AudioProcessing::kMono,
                           webrtc::AudioProcessing::kMono, webrtc::AudioProcessing::kMono),
          "initialisation");

    const webrtc::EchoCancellation::SuppressionLevel level =
        tuning.suppression == EchoTuning::Suppression::Low    ? webrtc::EchoCancellation::kLowSuppression
        : tuning.suppression == EchoTuning::Suppression::High ? webrtc::EchoCancellation::kHighSuppression
                                                              : webrtc::EchoCancellation::kModerateSuppression;
    check(apm_->echo_cancellation()->set_suppression_level(level), "echo suppression level");
    check(apm_->echo_cancellation()->enable_metrics(true), "echo metrics");
    check(apm_->echo_cancellation()->enable_delay_logging(true), "delay logging");
    check(apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh), "noise suppression level");
    // No analog volume to steer: the gain is applied to the samples.
    check(apm_->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital), "gain mode");
    check(apm_->gain_control()->set_target_level_dbfs(3), "gain target");
    check(apm_->gain_control()->set_compression_gain_db(9), "gain compression");
    check(apm_->gain_control()->enable_limiter(true), "gain limiter");

    in_queue_.reserve(12 * FRAME_SAMPLES);
    out_queue_.reserve(12 * FRAME_SAMPLES);
}

VoiceProcessor::~VoiceProcessor() = default;

void VoiceProcessor::set_settings(VoiceSettings settings) {
    echo_.store(settings.echo_cancellation, std::memory_order_relaxed);
    noise_.store(settings.noise_suppression, std::memory_order_relaxed);
    gain_.store(settings.auto_gain, std::memory_order_relaxed);
}

VoiceSettings VoiceProcessor::settings() const {
    return {echo_.load(std::memory_order_relaxed), noise_.load(std::memory_order_relaxed),
            gain_.load(std::memory_order_relaxed)};
}

void VoiceProcessor::push_far_end(const float* samples, size_t n, Clock::time_point played_at) {
    size_t done = 0;
    while (done < n) {
        if (partial_fill_ == 0) {
            partial_.played_at = played_at + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(double(done) / VOICE_SAMPLE_RATE));
        }
        const size_t take = std::min(n - done, FRAME_SAMPLES - partial_fill_);
        std::memcpy(partial_.samples.data() + partial_fill_, samples + done, take * sizeof(float));
        partial_fill_ += take;
        done += take;
        if (partial_fill_ < FRAME_SAMPLES) break;
        partial_fill_ = 0;
        const size_t head = ring_head_.load(std::memory_order_relaxed);
        if (head - ring_tail_.load(std::memory_order_acquire) >= FAR_RING_FRAMES) {
            far_dropped_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        ring_[head % FAR_RING_FRAMES] = partial_;
        ring_head_.store(head + 1, std::memory_order_release);
    }
}

void VoiceProcessor::process_capture(float* samples, size_t n, Clock::time_point captured_at) {
    process(samples, n, captured_at, 0);
}

void VoiceProcessor::process_capture(float* samples, size_t n, int delay_ms) {
    process(samples, n, std::nullopt, delay_ms);
}

void VoiceProcessor::process(float* samples, size_t n, std::optional<Clock::time_point> captured_at, int delay_ms) {
    const long long cpu_start = thread_cpu_ns();
    const long long frames_before = frame_count_;
    if (in_queue_.empty() && out_queue_.empty() && n % FRAME_SAMPLES == 0) {
        // The usual case: whole frames, processed where they lie.
        for (size_t at = 0; at < n; at += FRAME_SAMPLES) {
            std::optional<Clock::time_point> t;
            if (captured_at) t = *captured_at + FRAME_DURATION * static_cast<int>(at / FRAME_SAMPLES);
            process_frame(samples + at, t, delay_ms);
        }
    } else {
        // Sizes that do not split into frames: the output runs one frame behind, which
        // is always enough for a whole frame to be ready when the samples are due.
        if (in_queue_.empty() && out_queue_.empty()) out_queue_.assign(FRAME_SAMPLES, 0.0f);
        if (in_queue_.empty() && captured_at) in_queue_start_ = *captured_at;
        in_queue_.insert(in_queue_.end(), samples, samples + n);
        size_t used = 0;
        while (in_queue_.size() - used >= FRAME_SAMPLES) {
            std::optional<Clock::time_point> t;
            if (captured_at) t = in_queue_start_;
            process_frame(in_queue_.data() + used, t, delay_ms);
            out_queue_.insert(out_queue_.end(), in_queue_.begin() + static_cast<std::ptrdiff_t>(used),
                              in_queue_.begin() + static_cast<std::ptrdiff_t>(used + FRAME_SAMPLES));
            used += FRAME_SAMPLES;
            in_queue_start_ += FRAME_DURATION;
        }
        in_queue_.erase(in_queue_.begin(), in_queue_.begin() + static_cast<std::ptrdiff_t>(used));
        std::copy(out_queue_.begin(), out_queue_.begin() + static_cast<std::ptrdiff_t>(n), samples);
        out_queue_.erase(out_queue_.begin(), out_queue_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    frames_.fetch_add(frame_count_ - frames_before, std::memory_order_relaxed);
    cpu_ns_.fetch_add(thread_cpu_ns() - cpu_start, std::memory_order_relaxed);
}

void VoiceProcessor::apply_settings() {
    const VoiceSettings wanted = settings();
    if (configured_ && wanted == applied_) return;
    auto* aec = apm_->echo_cancellation();
    if (!configured_ || wanted.echo_cancellation != applied_.echo_cancellation) {
        aec->Enable(wanted.echo_cancellation);
        // Switched back on, the canceller starts afresh: what it found before no longer holds.
        echo_delay_valid_.store(false, std::memory_order_relaxed);
        surplus_level_.reset();
        storm_ = false;
    }
    if (!configured_ || wanted.noise_suppression != applied_.noise_suppression) {
        apm_->noise_suppression()->Enable(wanted.noise_suppression);
    }
    if (!configured_ || wanted.auto_gain != applied_.auto_gain) apm_->gain_control()->Enable(wanted.auto_gain);
    // Hum and rumble go whenever the microphone is processed at all.
    if (!configured_ || wanted.any() != applied_.any()) apm_->high_pass_filter()->Enable(wanted.any());
    applied_ = wanted;
    configured_ = true;
}

void VoiceProcessor::drain_far_end(bool feed, std::optional<Clock::time_point> captured_at) {
    const size_t head = ring_head_.load(std::memory_order_acquire);
    const size_t first = ring_tail_.load(std::memory_order_relaxed);
    size_t tail = first;
    const webrtc::StreamConfig config(VOICE_SAMPLE_RATE, 1);
    for (; tail != head; ++tail) {
        FarFrame& frame = ring_[tail % FAR_RING_FRAMES];
        // Not heard yet: it waits, unless so much waits that the time stamps must be wrong.
        if (feed && captured_at && frame.played_at > *captured_at + std::chrono::milliseconds(FAR_LEAD_MS) &&
            head - tail <= MOST_HELD_FAR_FRAMES) {
            break;
        }
        float energy = 0.0f;
        for (float s : frame.samples) energy += s * s;
        if (std::sqrt(energy / FRAME_SAMPLES) > FAR_SOUND_RMS) {
            far_active_until_frame_ = frame_count_ + FAR_SOUND_HOLD_FRAMES;
        }
        newest_far_played_at_ = frame.played_at;
        if (feed) {
            float* channels[1] = {frame.samples.data()};
            apm_->ProcessReverseStream(channels, config, config, channels);
            far_history_[far_history_next_] = frame.samples;
            far_history_next_ = (far_history_next_ + 1) % FAR_HISTORY_FRAMES;
            far_history_size_ = std::min(far_history_size_ + 1, FAR_HISTORY_FRAMES);
        }
    }
    far_frames_.fetch_add(static_cast<long long>(tail - first), std::memory_order_relaxed);
    ring_tail_.store(tail, std::memory_order_release);
}

void VoiceProcessor::watch_for_storm(long long stamped_delay_ms) {
    // Far-end time the microphone has not caught up with, beyond what the time stamps say
    // the speaker holds: frames handed over that were never heard.
    constexpr long long FRAME_MS = FRAME_SAMPLES * 1000 / VOICE_SAMPLE_RATE;
    const long long taken = far_frames_.load(std::memory_order_relaxed);  // this thread's own count
    const long long surplus = (taken - frame_count_) * FRAME_MS - stamped_delay_ms;
    if (!surplus_level_) {
        surplus_level_ = surplus;
        return;
    }
    if (surplus > *surplus_level_ + STORM_MS || (storm_ && std::llabs(surplus - *surplus_level_) > CALM_SPREAD_MS)) {
        storm_ = true;
        calm_frames_ = 0;
        surplus_level_ = surplus;
        return;
    }
    if (!storm_ || ++calm_frames_ < CALM_FRAMES) return;
    // The stream keeps pace again. A fresh canceller takes the recent far end as the
    // history it needs and aligns it by the delay it is given, as at a call's start.
    storm_ = false;
    auto* aec = apm_->echo_cancellation();
    aec->Enable(false);
    aec->Enable(true);
    const webrtc::StreamConfig config(VOICE_SAMPLE_RATE, 1);
    for (size_t k = 0; k < far_history_size_; ++k) {
        auto& samples = far_history_[(far_history_next_ + FAR_HISTORY_FRAMES - far_history_size_ + k) % FAR_HISTORY_FRAMES];
        std::array<float, FRAME_SAMPLES> copy = samples;
        float* channels[1] = {copy.data()};
        apm_->ProcessReverseStream(channels, config, config, channels);
    }
    echo_delay_valid_.store(false, std::memory_order_relaxed);
    restarts_.fetch_add(1, std::memory_order_relaxed);
}

void VoiceProcessor::process_frame(float* frame, std::optional<Clock::time_point> captured_at, int delay_ms) {
    apply_settings();
    const bool active = applied_.any();
    drain_far_end(active, captured_at);
    ++frame_count_;
    if (!active) {
        erle_valid_.store(false, std::memory_order_relaxed);
        return;
    }
    if (captured_at) {
        // The newest far-end frame the canceller has seen is heard at newest_far_played_at_;
        // this frame was heard at captured_at: the echo of what is heard now lies that far
        // back in the canceller's far-end history.
        delay_ms = newest_far_played_at_ ? static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                *newest_far_played_at_ - *captured_at)
                                                                .count())
                                         : 0;
    }
    if (applied_.echo_cancellation && captured_at && newest_far_played_at_) watch_for_storm(delay_ms);
    delay_ms = std::clamp(delay_ms, 0, MAX_DELAY_MS);
    last_delay_ms_.store(delay_ms, std::memory_order_relaxed);
    apm_->set_stream_delay_ms(delay_ms);
    const webrtc::StreamConfig config(VOICE_SAMPLE_RATE, 1);
    float* channels[1] = {frame};
    apm_->ProcessStream(channels, config, config, channels);

    // The canceller aggregates its delay figures per second.
    if (applied_.echo_cancellation && frame_count_ % 100 == 0) {
        int median = 0, spread = 0;
        float poor = 0.0f;
        if (apm_->echo_cancellation()->GetDelayMetrics(&median, &spread, &poor) == webrtc::AudioProcessing::kNoError &&
            median >= 0) {
            echo_delay_median_.store(median, std::memory_order_relaxed);
            echo_delay_spread_.store(spread, std::memory_order_relaxed);
            echo_delay_poor_.store(poor, std::memory_order_relaxed);
            echo_delay_valid_.store(true, std::memory_order_relaxed);
        }
    }
    bool valid = false;
    if (applied_.echo_cancellation && frame_count_ <= far_active_until_frame_) {
        webrtc::EchoCancellation::Metrics metrics{};
        if (apm_->echo_cancellation()->GetMetrics(&metrics) == webrtc::AudioProcessing::kNoError &&
            metrics.echo_return_loss_enhancement.instant > -100) {
            erle_db_.store(metrics.echo_return_loss_enhancement.instant, std::memory_order_relaxed);
            valid = true;
        }
    }
    erle_valid_.store(valid, std::memory_order_relaxed);
}

std::optional<double> VoiceProcessor::erle_db() const {
    // The box just unticked: the capture thread has not run a frame since, but the figure
    // it kept is no longer the canceller's.
    if (!echo_.load(std::memory_order_relaxed)) return std::nullopt;
    if (!erle_valid_.load(std::memory_order_relaxed)) return std::nullopt;
    return erle_db_.load(std::memory_order_relaxed);
}

std::optional<VoiceProcessor::EchoDelay> VoiceProcessor::echo_delay() const {
    if (!echo_.load(std::memory_order_relaxed) || !echo_delay_valid_.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    return EchoDelay{echo_delay_median_.load(std::memory_order_relaxed),
                     echo_delay_spread_.load(std::memory_order_relaxed),
                     echo_delay_poor_.load(std::memory_order_relaxed)};
}

VoiceProcessor::Cost VoiceProcessor::cost() const {
    return {frames_.load(std::memory_order_relaxed), cpu_ns_.load(std::memory_order_relaxed),
            far_dropped_.load(std::memory_order_relaxed), far_frames_.load(std::memory_order_relaxed),
            restarts_.load(std::memory_order_relaxed)};
}
