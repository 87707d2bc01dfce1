#pragma once

// The microphone's processing stage: echo cancellation against what the speaker plays,
// noise suppression, automatic gain and a high-pass filter, in 10 ms frames of the
// call's mono float samples, built on webrtc::AudioProcessing.
//
// Three threads meet here:
//   - the output callback hands over every buffer it gives the device (silence
//     included), time-stamped with when its first sample will be heard: push_far_end();
//   - the capture thread runs each microphone chunk through the stage, in place, before
//     the chunk goes into a block for the wire: process_capture();
//   - any thread (the GUI's) switches the parts on and off and reads the figures.
// The far end reaches the capture thread through a lock-free single-producer ring of
// whole 10 ms frames. Before each microphone frame the capture thread feeds the canceller
// every far-end frame heard up to FAR_LEAD_MS after that microphone frame was captured, so
// the canceller has seen the reference before the echo of it arrives, and what the speaker
// stream holds beyond that waits in the ring.
//
// With all three parts off the stage hands the microphone on bit for bit.

#include "media/voice_format.h"
#include "media/voice_settings.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace webrtc {
class AudioProcessing;
}

// How the canceller itself is set up. The defaults are what calls use; bench_echo
// measures the others.
struct EchoTuning {
    enum class Suppression { Low, Moderate, High };
    Suppression suppression = Suppression::Moderate;
    bool extended_filter = true;  // a 128 ms filter instead of 64 ms
    bool delay_agnostic = true;   // the canceller finds the echo's delay itself
};

class VoiceProcessor {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t FRAME_SAMPLES = voice_samples_in_ms(10);  // the canceller's unit
    // Far-end frames the ring holds (2.56 s): room for a speaker stream that runs far
    // ahead of what it plays (a refill burst), never for a stalled capture thread.
    static constexpr size_t FAR_RING_FRAMES = 256;
    // A far-end frame goes to the canceller this long before it is heard, not as soon as
    // it is handed over: the canceller then keeps the echo's delay within its reach however
    // far ahead the speaker stream runs.
    static constexpr int FAR_LEAD_MS = 300;
    // Beyond this many frames waiting, the time stamps are not to be trusted and the
    // oldest frames are fed all the same (2 s).
    static constexpr size_t MOST_HELD_FAR_FRAMES = 200;
    // A speaker stream that runs dry can take a storm of buffers at once that it never
    // plays; the canceller does not find its footing again after one. When the far end has
    // run this much further ahead of the microphone than the time stamps account for...
    static constexpr long long STORM_MS = 100;
    // ...and then kept within CALM_SPREAD_MS of that for CALM_FRAMES, the canceller starts
    // afresh, with the far end of the last FAR_HISTORY_FRAMES handed to it again.
    static constexpr long long CALM_SPREAD_MS = 30;
    static constexpr long long CALM_FRAMES = 50;
    static constexpr size_t FAR_HISTORY_FRAMES = 64;
    // Delays the stage passes to the canceller are kept within this.
    static constexpr int MAX_DELAY_MS = 500;

    // Throws std::runtime_error when the processing library cannot be set up.
    explicit VoiceProcessor(VoiceSettings settings = {}, EchoTuning tuning = {});
    ~VoiceProcessor();
    VoiceProcessor(const VoiceProcessor&) = delete;
    VoiceProcessor& operator=(const VoiceProcessor&) = delete;

    // --- any thread; a change applies from the capture thread's next frame on ---------
    void set_settings(VoiceSettings settings);
    void set_echo_cancellation(bool on) { echo_.store(on, std::memory_order_relaxed); }
    void set_noise_suppression(bool on) { noise_.store(on, std::memory_order_relaxed); }
    void set_auto_gain(bool on) { gain_.store(on, std::memory_order_relaxed); }
    VoiceSettings settings() const;

    // --- the output callback (one producer thread at a time) --------------------------
    // `played_at`: when the device will play samples[0] (stream time of the callback
    // converted to the steady clock: now + outputBufferDacTime − currentTime). Any n; the
    // samples are cut into 10 ms frames here. Never blocks or allocates; when the capture
    // thread is not draining, frames beyond the ring's room are dropped and counted.
    void push_far_end(const float* samples, size_t n, Clock::time_point played_at);

    // --- the capture thread ------------------------------------------------------------
    // Processes `n` microphone samples in place. `captured_at`: when samples[0] reached
    // the converter (now − (currentTime − inputBufferAdcTime)); the echo delay is taken
    // from it and the far end's time stamps. When n is a multiple of FRAME_SAMPLES the output is
    // the input's own frames; otherwise the output runs exactly one frame (10 ms) behind
    // the input, starting with a frame of silence.
    void process_capture(float* samples, size_t n, Clock::time_point captured_at);
    // The same with the echo delay given: ms from the far end's hand-over in
    // push_far_end() to its echo reaching process_capture() (output latency + acoustic
    // path + input latency).
    void process_capture(float* samples, size_t n, int delay_ms);

    // --- figures, any thread ------------------------------------------------------------
    // Echo return loss enhancement the canceller reports (dB) while the far end has been
    // sounding within the last half second and echo cancellation is on; else nothing.
    std::optional<double> erle_db() const;
    // The delay last passed to the canceller, ms.
    int last_delay_ms() const { return last_delay_ms_.load(std::memory_order_relaxed); }
    // Where the canceller itself finds the echo, over its last second: the median and
    // spread of its delay estimates (ms) and the share of estimates too far off for it to
    // cancel well. Nothing until echo cancellation has run for a second.
    struct EchoDelay {
        int median_ms = 0;
        int spread_ms = 0;
        double poor_share = 0;
    };
    std::optional<EchoDelay> echo_delay() const;
    struct Cost {
        long long frames = 0;       // 10 ms microphone frames processed (bypassed ones too)
        long long cpu_ns = 0;       // CPU time of the capture thread inside the stage
        long long far_dropped = 0;  // far-end frames lost to a full ring
        long long far_frames = 0;   // far-end frames taken from the ring (fed or not)
        long long restarts = 0;     // fresh starts of the canceller after a storm
    };
    Cost cost() const;

private:
    struct FarFrame {
        std::array<float, FRAME_SAMPLES> samples;
        Clock::time_point played_at;
    };

    void process(float* samples, size_t n, std::optional<Clock::time_point> captured_at, int delay_ms);
    void process_frame(float* frame, std::optional<Clock::time_point> captured_at, int delay_ms);
    void apply_settings();
    void drain_far_end(bool feed, std::optional<Clock::time_point> captured_at);
    void watch_for_storm(long long stamped_delay_ms);

    std::unique_ptr<webrtc::AudioProcessing> apm_;

    std::atomic<bool> echo_;
    std::atomic<bool> noise_;
    std::atomic<bool> gain_;

    // Far-end ring: written by the output callback, read by the capture thread.
    std::unique_ptr<FarFrame[]> ring_;
    std::atomic<size_t> ring_head_{0};  // next to write (producer)
    std::atomic<size_t> ring_tail_{0};  // next to read (consumer)
    // The producer's partial frame.
    FarFrame partial_{};
    size_t partial_fill_ = 0;
    std::atomic<long long> far_dropped_{0};
    std::atomic<long long> far_frames_{0};
    std::atomic<long long> restarts_{0};

    // Capture thread only.
    VoiceSettings applied_{false, false, false};
    bool configured_ = false;
    std::vector<float> in_queue_;   // samples waiting for a whole frame
    std::vector<float> out_queue_;  // processed samples not yet handed back
    Clock::time_point in_queue_start_{};
    std::optional<Clock::time_point> newest_far_played_at_;
    long long frame_count_ = 0;
    // The far end last fed, oldest first from far_history_next_.
    std::unique_ptr<std::array<float, FRAME_SAMPLES>[]> far_history_;
    size_t far_history_next_ = 0;
    size_t far_history_size_ = 0;
    // How far the far end taken runs ahead of the microphone beyond what the time stamps
    // account for (ms), while the canceller runs.
    std::optional<long long> surplus_level_;
    bool storm_ = false;
    long long calm_frames_ = 0;
    long long far_active_until_frame_ = -1;

    std::atomic<bool> erle_valid_{false};
    std::atomic<double> erle_db_{0.0};
    std::atomic<int> last_delay_ms_{0};
    std::atomic<bool> echo_delay_valid_{false};
    std::atomic<int> echo_delay_median_{0};
    std::atomic<int> echo_delay_spread_{0};
    std::atomic<double> echo_delay_poor_{0.0};
    std::atomic<long long> frames_{0};
    std::atomic<long long> cpu_ns_{0};
};
