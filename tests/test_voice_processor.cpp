// The microphone's processing stage as plain logic, on spoken sentences (espeak-ng) and
// generated noise, in simulated time: the far end is pushed as the output callback would,
// the microphone hears it back delayed and attenuated, and the stage's output is measured.

#include "media/voice_format.h"
#include "media/voice_processor.h"
#include "tests/support/speech_signal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

using speech_signal::level_dbfs;
using Clock = VoiceProcessor::Clock;

namespace {

constexpr size_t RATE = VOICE_SAMPLE_RATE;
constexpr size_t CHUNK = voice_samples_in_ms(20);  // a capture period

size_t ms(double milliseconds) { return static_cast<size_t>(milliseconds * RATE / 1000.0); }

// Sentences spoken once per test program; a test fails with the reason when espeak-ng or
// sox are missing.
struct Voices {
    std::vector<float> far;   // the peer, played by our speaker
    std::vector<float> near;  // the local talker
    QString problem;
};

const Voices& voices() {
    static const Voices v = [] {
        Voices out;
        out.far = speech_signal::speak(
            QStringLiteral("Can you hear me now? I am talking from the other end of the call, and the sound of my "
                           "voice comes out of your loudspeaker. Seven, eight, nine, ten. The weather today is "
                           "cold and windy, with some rain in the evening. Please tell me when you are ready."),
            QStringLiteral("en-us"), 0.5f, &out.problem);
        out.near = speech_signal::speak(
            QStringLiteral("Yes, I hear you well. Let us go through the plan for tomorrow, one step at a time."),
            QStringLiteral("en+f3"), 0.5f, &out.problem);
        return out;
    }();
    return v;
}

// The signal repeated or cut to n samples.
std::vector<float> fit(const std::vector<float>& signal, size_t n) {
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = signal[i % signal.size()];
    return out;
}

std::vector<float> white_noise(size_t n, double dbfs, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, static_cast<float>(std::pow(10.0, dbfs / 20.0)));
    std::vector<float> out(n);
    for (float& s : out) s = dist(gen);
    return out;
}

struct StageRun {
    std::vector<float> mic;  // what the microphone heard
    std::vector<float> out;  // what the stage handed on
    std::vector<double> erle;
};

// A call in simulated time. Each step the output callback hands CHUNK samples of `far` to
// the device and the capture thread gets CHUNK samples of microphone: `near` plus the far
// end delayed by `echo_delay_ms` and scaled by `echo_gain`. When `timestamps_report_delay`
// the time stamps say where the delay lies (as an output latency); otherwise they claim
// none and the canceller has to find it. `on_step` runs before each step.
template <typename OnStep>
StageRun simulate(VoiceProcessor& stage, const std::vector<float>& far, const std::vector<float>& near,
                  double echo_delay_ms, double echo_gain, bool timestamps_report_delay, OnStep on_step) {
    const size_t n = near.size();
    const size_t d = ms(echo_delay_ms);
    StageRun run;
    run.mic.resize(n);
    for (size_t i = 0; i < n; ++i) {
        run.mic[i] = near[i] + (i >= d && !far.empty() ? static_cast<float>(echo_gain) * far[i - d] : 0.0f);
    }
    run.out = run.mic;
    const Clock::time_point t0{};
    const auto at = [&](size_t sample) {
        return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(sample) / RATE));
    };
    const auto latency = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(timestamps_report_delay ? echo_delay_ms / 1000.0 : 0.0));
    for (size_t i = 0; i + CHUNK <= n; i += CHUNK) {
        on_step(i);
        if (!far.empty()) stage.push_far_end(far.data() + i, CHUNK, at(i) + latency);
        stage.process_capture(run.out.data() + i, CHUNK, at(i));
        if (auto e = stage.erle_db()) run.erle.push_back(*e);
    }
    return run;
}

StageRun simulate(VoiceProcessor& stage, const std::vector<float>& far, const std::vector<float>& near,
                  double echo_delay_ms, double echo_gain, bool timestamps_report_delay = false) {
    return simulate(stage, far, near, echo_delay_ms, echo_gain, timestamps_report_delay, [](size_t) {});
}

class VoiceProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        const Voices& v = voices();
        ASSERT_FALSE(v.far.empty() || v.near.empty()) << v.problem.toStdString();
    }
};

// --- echo ---------------------------------------------------------------------------------

// The echo's delay starts at 10 ms: a device buffers at least one period, so an echo
// never arrives in the same instant as its reference.
struct EchoCase {
    double delay_ms;
    double attenuation_db;
    bool timestamps_report_delay;
};

class EchoPathTest : public VoiceProcessorTest, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(EchoPathTest, ResidualEchoFallsFarBelowTheEchoAfterConvergence) {
    const EchoCase c = GetParam();
    const size_t n = ms(12000);
    const std::vector<float> far = fit(voices().far, n);
    const std::vector<float> silence(n, 0.0f);
    VoiceProcessor stage;
    const StageRun run =
        simulate(stage, far, silence, c.delay_ms, std::pow(10.0, -c.attenuation_db / 20.0), c.timestamps_report_delay);

    // After 4 s of convergence: the far end talks on, the near end is silent. Over the
    // whole span the residual stays far below the echo; in most half seconds it is gone.
    const size_t from = ms(4000);
    const double echo = level_dbfs(run.mic, from);
    const double residual = level_dbfs(run.out, from);
    std::vector<double> window_enhancement;
    for (size_t w = from; w + ms(500) <= n; w += ms(500)) {
        window_enhancement.push_back(level_dbfs(run.mic, w, w + ms(500)) - level_dbfs(run.out, w, w + ms(500)));
    }
    std::sort(window_enhancement.begin(), window_enhancement.end());
    const double median = window_enhancement[window_enhancement.size() / 2];
    std::printf("echo %.1f dBFS, residual %.1f dBFS, median half-second enhancement %.1f dB\n", echo, residual, median);
    EXPECT_LT(residual, echo - 20.0);
    EXPECT_GT(median, 30.0);
    ASSERT_FALSE(run.erle.empty()) << "no echo figure while the far end talked";
    EXPECT_GT(run.erle.back(), 10.0);
    // The canceller says where it found the echo, and that it trusts what it found.
    const auto found = stage.echo_delay();
    ASSERT_TRUE(found.has_value());
    // Left to find the delay itself, it finds the path's own (its figure comes in 4 ms
    // blocks); given it by the time stamps, its figure stays within the path's delay and
    // is never nothing, as the echo is never in the same instant as its reference.
    if (c.timestamps_report_delay) {
        EXPECT_GT(found->median_ms, 0);
        EXPECT_LE(found->median_ms, c.delay_ms + 12);
    } else {
        EXPECT_NEAR(found->median_ms, c.delay_ms, 12);
    }
    EXPECT_LT(found->poor_share, 0.5);
    stage.set_echo_cancellation(false);
    EXPECT_FALSE(stage.echo_delay().has_value());
    // Switched on again after running without it, the canceller starts afresh and has
    // found nothing yet.
    std::vector<float> frame(VoiceProcessor::FRAME_SAMPLES, 0.0f);
    stage.process_capture(frame.data(), frame.size(), Clock::now());
    stage.set_echo_cancellation(true);
    stage.process_capture(frame.data(), frame.size(), Clock::now());
    EXPECT_FALSE(stage.echo_delay().has_value());
}

INSTANTIATE_TEST_SUITE_P(Delays, EchoPathTest,
                         ::testing::Values(EchoCase{10, 6, false}, EchoCase{30, 6, false}, EchoCase{60, 10, false},
                                           EchoCase{120, 12, false}, EchoCase{20, 6, true}, EchoCase{90, 20, true},
                                           EchoCase{150, 10, true}, EchoCase{200, 6, true}, EchoCase{200, 12, true}),
                         [](const ::testing::TestParamInfo<EchoCase>& info) {
                             return std::to_string(int(info.param.delay_ms)) + "ms_" +
                                    std::to_string(int(info.param.attenuation_db)) + "dB" +
                                    (info.param.timestamps_report_delay ? "_reported" : "_found");
                         });

// The speaker stream takes a burst of buffers at once, as a PulseAudio stream does when it
// refills after running dry. Either the burst is played, and from then on the far end is
// handed over that much earlier than it is heard, as the time stamps say; or it is lost,
// and the time stamps stay where they were. The canceller keeps cancelling.
struct BurstCase {
    double output_latency_ms;  // hand-over to hearing before the burst
    double burst_ms;           // extra audio handed over at once, 4 s into the call
    // The burst's buffers are lost in the device (a storm after running dry): the time
    // stamps stay where they were, and what follows is heard in their place.
    bool lost = false;
};

class SpeakerBurstTest : public VoiceProcessorTest, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(SpeakerBurstTest, EchoStaysCancelledWhenTheSpeakerStreamRunsAhead) {
    const BurstCase c = GetParam();
    constexpr double ACOUSTIC_MS = 40.0;
    constexpr double ECHO_GAIN = 0.3;  // about 10 dB down
    const size_t n = ms(14000);
    const size_t burst_chunks = ms(c.burst_ms) / CHUNK;
    const std::vector<float> far = fit(voices().far, n + (burst_chunks + 1) * CHUNK);
    const size_t d = ms(c.output_latency_ms + ACOUSTIC_MS);
    std::vector<float> mic(n, 0.0f);
    for (size_t i = d; i < n; ++i) mic[i] = static_cast<float>(ECHO_GAIN) * far[i - d];
    std::vector<float> out = mic;

    const auto at = [](size_t sample) {
        return Clock::time_point{std::chrono::seconds(50)} +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(sample) / RATE));
    };
    const auto latency = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(c.output_latency_ms / 1000.0));
    VoiceProcessor stage;
    const size_t burst_at = ms(4000);
    size_t handed = 0;  // far-end samples handed to the device so far
    for (size_t i = 0; i + CHUNK <= n; i += CHUNK) {
        // The device plays without a gap: a sample is heard at its place in the stream
        // plus the latency, however early it was handed over.
        if (i == burst_at && c.lost) {
            const std::vector<float> never_heard(CHUNK, 0.05f);
            for (size_t k = 0; k < burst_chunks; ++k) stage.push_far_end(never_heard.data(), CHUNK, at(i) + latency);
        }
        const size_t chunks = i == burst_at && !c.lost ? 1 + burst_chunks : 1;
        for (size_t k = 0; k < chunks; ++k, handed += CHUNK) {
            stage.push_far_end(far.data() + handed, CHUNK, at(handed) + latency);
        }
        stage.process_capture(out.data() + i, CHUNK, at(i));
    }
    EXPECT_EQ(stage.cost().far_dropped, 0);
    // Only a storm the time stamps do not account for starts the canceller afresh.
    EXPECT_EQ(stage.cost().restarts, c.lost && c.burst_ms > 0 ? 1 : 0);

    // Two seconds after the burst, and on to the end.
    const size_t from = burst_at + ms(2000);
    const double echo = level_dbfs(mic, from);
    const double residual = level_dbfs(out, from);
    std::printf("echo %.1f dBFS, residual %.1f dBFS, last delay %d ms\n", echo, residual, stage.last_delay_ms());
    EXPECT_LT(residual, echo - 25.0);
}

INSTANTIATE_TEST_SUITE_P(Bursts, SpeakerBurstTest,
                         ::testing::Values(BurstCase{120, 0}, BurstCase{120, 420}, BurstCase{120, 1000},
                                           BurstCase{60, 1400}, BurstCase{120, 400, true},
                                           BurstCase{120, 2000, true}),
                         [](const ::testing::TestParamInfo<BurstCase>& info) {
                             return std::to_string(int(info.param.output_latency_ms)) + "ms_latency_" +
                                    std::to_string(int(info.param.burst_ms)) + "ms_" +
                                    (info.param.lost ? "lost" : "played");
                         });

// The near end alone (headphones: the far end is played but never heard, or nobody
// speaks at the far end) comes through the canceller nearly as it went in.
TEST_F(VoiceProcessorTest, NearEndWithoutEchoPassesNearlyUnchanged) {
    const size_t n = ms(8000);
    const std::vector<float> near = fit(voices().near, n);
    for (const bool far_playing : {false, true}) {
        SCOPED_TRACE(far_playing ? "far end playing, no echo path" : "far end silent");
        VoiceProcessor stage({.echo_cancellation = true, .noise_suppression = false, .auto_gain = false});
        const std::vector<float> far = far_playing ? fit(voices().far, n) : std::vector<float>(n, 0.0f);
        const StageRun run = simulate(stage, far, near, 0, 0.0);
        // The canceller works in blocks of its own and hands the frame on a few samples
        // late: compare at the lag where the output matches best.
        const size_t from = ms(1000);
        size_t best_lag = 0;
        double best_cross = -1e30;
        for (size_t lag = 0; lag < 2 * VoiceProcessor::FRAME_SAMPLES; ++lag) {
            double cross = 0.0;
            for (size_t i = from; i + lag < n; ++i) cross += double(run.mic[i]) * run.out[i + lag];
            if (cross > best_cross) best_cross = cross, best_lag = lag;
        }
        // Level change of each 50 ms of speech.
        std::vector<double> changes;
        for (size_t w = from; w + ms(50) + best_lag <= n; w += ms(50)) {
            const double in = level_dbfs(run.mic, w, w + ms(50));
            if (in < -40.0) continue;
            changes.push_back(level_dbfs(run.out, w + best_lag, w + best_lag + ms(50)) - in);
        }
        std::sort(changes.begin(), changes.end());
        const double median = changes[changes.size() / 2];
        const double worst_tenth = changes[changes.size() / 10];
        std::printf("lag %zu, median change %.2f dB, 10th percentile %.2f dB\n", best_lag, median, worst_tenth);
        // While the far end plays, the canceller's suppressor takes a little off the near
        // end even without an echo; it must not take the speech away.
        EXPECT_NEAR(median, 0.0, far_playing ? 1.5 : 0.5);
        EXPECT_GT(worst_tenth, far_playing ? -6.0 : -1.0);
    }
}

// --- switching ----------------------------------------------------------------------------

TEST_F(VoiceProcessorTest, AllOffPassesAudioBitForBit) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> dist(-1.5f, 1.5f);
    std::vector<float> input(ms(3000));
    for (float& s : input) s = dist(gen);
    input[100] = std::numeric_limits<float>::quiet_NaN();
    input[101] = -0.0f;
    const std::vector<float> far = fit(voices().far, input.size());

    constexpr size_t FRAME = VoiceProcessor::FRAME_SAMPLES;
    for (const size_t chunk : {FRAME, 2 * FRAME, 6 * FRAME, size_t(100), size_t(441)}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        VoiceProcessor stage({false, false, false});
        std::vector<float> out = input;
        for (size_t i = 0; i + chunk <= out.size(); i += chunk) {
            stage.push_far_end(far.data() + i, chunk, Clock::now());
            stage.process_capture(out.data() + i, chunk, Clock::now());
        }
        const size_t used = out.size() / chunk * chunk;
        // Chunks of whole 10 ms frames come back as they went in; other sizes come back
        // one frame of silence late.
        const size_t lag = chunk % VoiceProcessor::FRAME_SAMPLES == 0 ? 0 : VoiceProcessor::FRAME_SAMPLES;
        EXPECT_TRUE(std::all_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(lag),
                                [](float s) { return s == 0.0f && !std::signbit(s); }));
        EXPECT_EQ(std::memcmp(out.data() + lag, input.data(), (used - lag) * sizeof(float)), 0);
        EXPECT_FALSE(stage.erle_db());
    }
}

// Settings are flipped from another thread in the middle of a stream, as the window does
// during a call; each change shows in the output within a few frames.
TEST_F(VoiceProcessorTest, SwitchingMidStreamTakesEffect) {
    const size_t n = ms(18000);
    const std::vector<float> far = fit(voices().far, n);
    const std::vector<float> silence(n, 0.0f);
    VoiceProcessor stage;
    const size_t off_at = ms(6000), on_at = ms(9000), bypass_at = ms(15000);
    const StageRun run = simulate(stage, far, silence, 40, 0.5, false, [&](size_t i) {
        std::optional<VoiceSettings> change;
        if (i == off_at) change = VoiceSettings{false, true, true};
        if (i == on_at) change = VoiceSettings{true, true, true};
        if (i == bypass_at) change = VoiceSettings{false, false, false};
        if (change) std::thread([&stage, s = *change] { stage.set_settings(s); }).join();
    });
    const double echo = level_dbfs(run.mic, ms(4000), off_at);
    const double cancelled = level_dbfs(run.out, ms(4000), off_at);
    const double switched_off = level_dbfs(run.out, off_at + ms(100), on_at);
    const double back_on = level_dbfs(run.out, on_at + ms(3000), bypass_at);
    EXPECT_LT(cancelled, echo - 25.0);
    EXPECT_GT(switched_off, echo - 10.0) << "the echo should come through once cancellation is off";
    EXPECT_LT(back_on, echo - 20.0);
    const size_t first = bypass_at;  // whole frames: the switch lands on this sample exactly
    EXPECT_EQ(std::memcmp(run.out.data() + first, run.mic.data() + first, (n / CHUNK * CHUNK - first) * sizeof(float)),
              0);
    EXPECT_EQ(stage.settings(), (VoiceSettings{false, false, false}));
}

// --- noise and level ---------------------------------------------------------------------

// Near-end speech of 2 s alternates with 2 s pauses, white noise at −30 dBFS under all.
TEST_F(VoiceProcessorTest, NoiseIsLoweredInPauses) {
    const size_t n = ms(16000);
    const std::vector<float> speech = fit(voices().near, ms(2000));
    std::vector<float> near = white_noise(n, -30.0, 3);
    std::vector<bool> pause(n, false);
    for (size_t i = 0; i < n; ++i) {
        const bool talking = (i / ms(2000)) % 2 == 0;
        if (talking) near[i] += speech[i % speech.size()];
        pause[i] = !talking;
    }
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "noise suppression on" : "noise suppression off");
        VoiceProcessor stage({.echo_cancellation = true, .noise_suppression = on, .auto_gain = true});
        const StageRun run = simulate(stage, {}, near, 0, 0.0);
        // The pauses after the first 4 s, without 200 ms at their edges.
        double in_power = 0.0, out_power = 0.0;
        for (size_t i = ms(4000); i + CHUNK < n; ++i) {
            const size_t into = i % ms(2000);
            if (!pause[i] || into < ms(200) || into > ms(1800)) continue;
            in_power += double(run.mic[i]) * run.mic[i];
            out_power += double(run.out[i]) * run.out[i];
        }
        const double lowered = -speech_signal::db(out_power / in_power);
        if (on) {
            EXPECT_GE(lowered, 10.0);
        } else {
            EXPECT_LT(lowered, 6.0) << "without noise suppression the pauses keep most of their noise";
        }
    }
}

// A quiet talker is brought up towards a common level, a loud one is not clipped.
TEST_F(VoiceProcessorTest, AutomaticGainRaisesAQuietTalker) {
    const size_t n = ms(10000);
    std::vector<float> quiet = fit(voices().near, n);
    for (float& s : quiet) s *= 0.05f;  // peaks at −32 dBFS
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "gain on" : "gain off");
        VoiceProcessor stage({.echo_cancellation = false, .noise_suppression = false, .auto_gain = on});
        const StageRun run = simulate(stage, {}, quiet, 0, 0.0);
        const double gain = level_dbfs(run.out, ms(5000)) - level_dbfs(run.mic, ms(5000));
        if (on) {
            EXPECT_GT(gain, 6.0);
        } else {
            EXPECT_NEAR(gain, 0.0, 1.0);
        }
        for (float s : run.out) ASSERT_LE(std::abs(s), 1.0f);
    }
}

// --- the far-end hand-over -------------------------------------------------------------------

// The output callback runs with nobody draining: the ring keeps its newest-pushed limit and
// counts what it could not hold, and it never blocks.
TEST_F(VoiceProcessorTest, FarEndRingOverflowIsCountedNotBlocking) {
    VoiceProcessor stage;
    const std::vector<float> far = fit(voices().far, ms(4000));
    const size_t PUSH = ms(30);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (size_t i = 0; i + PUSH <= far.size(); i += PUSH) stage.push_far_end(far.data() + i, PUSH, Clock::now());
        done = true;
    });
    producer.join();
    ASSERT_TRUE(done);
    const long long frames_pushed = static_cast<long long>(far.size() / PUSH * PUSH / VoiceProcessor::FRAME_SAMPLES);
    EXPECT_EQ(stage.cost().far_dropped, frames_pushed - static_cast<long long>(VoiceProcessor::FAR_RING_FRAMES));

    std::vector<float> mic(CHUNK, 0.0f);
    stage.process_capture(mic.data(), mic.size(), Clock::now());
    EXPECT_EQ(stage.cost().frames, 2);
    EXPECT_GT(stage.cost().cpu_ns, 0);
}

// The far end goes to the canceller shortly before it is heard, however long the speaker
// stream holds it: the delay passed on comes from the time stamps and stays within the
// lead. Time stamps that put the far end beyond any sense still let it through, never
// starving the canceller or filling the ring.
TEST_F(VoiceProcessorTest, FarEndIsFedShortlyBeforeItIsHeard) {
    constexpr int LEAD = VoiceProcessor::FAR_LEAD_MS;
    const struct {
        int latency_ms;
        int lowest_delay_ms;
        int highest_delay_ms;
    } cases[] = {
        // Within the lead: the stream's latency plus the microphone's own wait (the newest
        // far-end frame plays 10 ms into its chunk; the two microphone frames waited 30 and
        // 20 ms).
        {0, 30, 40},
        {45, 75, 85},
        {180, 210, 220},
        // Beyond it: the far end waits and goes in just within the lead.
        {900, LEAD - 10, LEAD},
        {1500, LEAD - 10, LEAD},
        // More than the ring lets wait: fed as the ring would otherwise fill.
        {5000, VoiceProcessor::MAX_DELAY_MS, VoiceProcessor::MAX_DELAY_MS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.latency_ms);
        VoiceProcessor stage({.echo_cancellation = true, .noise_suppression = false, .auto_gain = false});
        std::vector<float> far(CHUNK, 0.1f), mic(CHUNK, 0.0f);
        const Clock::time_point start{std::chrono::seconds(100)};
        int lowest = INT_MAX, highest = INT_MIN;
        long long fed_before = 0;
        for (int step = 0; step < 400; ++step) {  // 8 s of 20 ms periods
            const Clock::time_point now = start + std::chrono::milliseconds(20 * step);
            stage.push_far_end(far.data(), far.size(), now + std::chrono::milliseconds(c.latency_ms));
            // The microphone chunk was captured 30 ms before it is processed.
            stage.process_capture(mic.data(), mic.size(), now - std::chrono::milliseconds(30));
            if (step >= 300) {  // well after the stream's first second
                lowest = std::min(lowest, stage.last_delay_ms());
                highest = std::max(highest, stage.last_delay_ms());
            }
            if (step == 299) fed_before = stage.cost().far_frames;
        }
        EXPECT_GE(lowest, c.lowest_delay_ms);
        EXPECT_LE(highest, c.highest_delay_ms);
        // In the steady state every period's far end is fed, and nothing is lost.
        EXPECT_EQ(stage.cost().far_frames - fed_before, 200);
        EXPECT_EQ(stage.cost().far_dropped, 0);
        EXPECT_EQ(stage.cost().restarts, 0);
    }
}

}  // namespace
