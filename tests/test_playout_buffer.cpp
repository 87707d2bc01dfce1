// PlayoutBuffer in simulated time: arrival schedules of a sender's 60 ms blocks or 20 ms
// frames (or both, one after the other) against a receiver that pulls 10 ms every 10 ms,
// and what comes out.

#include "media/playout_buffer.h"
#include "media/voice_format.h"
#include "tests/support/audio_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

using namespace audio_test;

namespace {

constexpr int RATE = VOICE_SAMPLE_RATE;
constexpr int BLOCK = PlayoutBuffer::BLOCK_SAMPLES;
constexpr int FRAME = PlayoutBuffer::FRAME_SAMPLES;
constexpr int PER_MS = RATE / 1000;
constexpr int PULL = 10 * PER_MS;
constexpr double TONE_HZ = 440.0;
constexpr float TONE_AMPLITUDE = 0.5f;
// A 440 Hz sine of this amplitude moves at most 0.086 from one sample to the next.
constexpr float MAX_STEP = 0.15f;

struct Arrival {
    double at_ms;
    int blocks;
    int samples = BLOCK;  // in each of them
};
using Schedule = std::vector<Arrival>;
// What the `n` samples of the stream from sample `first` on hold.
using BlockSource = std::function<std::vector<float>(long long first, int n)>;

std::vector<float> tone_block(long long first, int n) { return sine(TONE_HZ, RATE, first, n, TONE_AMPLITUDE); }
std::vector<float> silent_block(long long, int n) { return std::vector<float>(size_t(n), 0.0f); }

struct Outcome {
    std::vector<float> out;
    std::vector<double> buffered_ms;  // after each pull
    std::vector<double> target_ms;    // after each pull
    // The delay of the sound after each pull: how far the stream played so far (received
    // sound taken out) lags the time since its first sample was captured.
    std::vector<double> delay_ms;
    std::vector<long long> concealed;  // samples made up so far, after each pull
    PlayoutBuffer::Figures figures;
    std::vector<PlayoutBuffer::Figures> each_second;

    // Means over [from_s, to_s) of the run.
    static double mean(const std::vector<double>& x, double from_s, double to_s) {
        const auto a = size_t(from_s * 100), b = std::min(x.size(), size_t(to_s * 100));
        double sum = 0;
        for (size_t i = a; i < b; ++i) sum += x[i];
        return b > a ? sum / double(b - a) : 0.0;
    }
    double mean_buffered(double from_s, double to_s) const { return mean(buffered_ms, from_s, to_s); }
    double mean_target(double from_s, double to_s) const { return mean(target_ms, from_s, to_s); }
    double mean_delay(double from_s, double to_s) const { return mean(delay_ms, from_s, to_s); }
    double max_delay(double from_s, double to_s) const {
        return *std::max_element(delay_ms.begin() + long(from_s * 100), delay_ms.begin() + long(to_s * 100));
    }
    double max_buffered(double from_s) const {
        return *std::max_element(buffered_ms.begin() + long(from_s * 100), buffered_ms.end());
    }
    long long underruns_since(int second) const { return figures.underruns - each_second[size_t(second)].underruns; }
};

// Plays a schedule through a buffer; the receiver pulls PULL samples every 10 ms of its
// own clock for `seconds`.
Outcome simulate(const Schedule& schedule, double seconds, const BlockSource& source = tone_block) {
    PlayoutBuffer buffer;
    Outcome run;
    const auto origin = PlayoutBuffer::Clock::time_point{} + std::chrono::hours(1);
    size_t next = 0;
    long long stream_samples = 0;
    std::vector<float> piece(PULL);
    const int pulls = int(seconds * 100);
    for (int p = 0; p < pulls; ++p) {
        const double now_ms = p * 10.0;
        for (; next < schedule.size() && schedule[next].at_ms <= now_ms; ++next) {
            const auto at = origin + std::chrono::duration_cast<PlayoutBuffer::Clock::duration>(
                                         std::chrono::duration<double, std::milli>(schedule[next].at_ms));
            for (int b = 0; b < schedule[next].blocks; ++b) {
                buffer.push(source(stream_samples, schedule[next].samples), at);
                stream_samples += schedule[next].samples;
            }
        }
        if (p % 100 == 0) run.each_second.push_back(buffer.figures());
        buffer.pull(piece.data(), piece.size(),
                    origin + std::chrono::duration_cast<PlayoutBuffer::Clock::duration>(
                                 std::chrono::duration<double, std::milli>(now_ms)));
        run.out.insert(run.out.end(), piece.begin(), piece.end());
        run.buffered_ms.push_back(buffer.buffered_ms());
        run.target_ms.push_back(buffer.target_ms());
        run.delay_ms.push_back(now_ms + 10.0 - double(buffer.figures().samples_consumed) / double(PER_MS));
        run.concealed.push_back(buffer.figures().concealed_samples);
    }
    run.figures = buffer.figures();
    return run;
}

// A block every `period_ms` of the receiver's clock, each delayed by the network by
// `delay(k)`; TCP keeps the order, so a block never overtakes the one before.
Schedule sent_every(double period_ms, double seconds, const std::function<double(long long)>& delay) {
    Schedule s;
    double last = 0;
    for (long long k = 0; k * period_ms < seconds * 1000.0; ++k) {
        const double at = std::max(last, 20.0 + double(k) * period_ms + delay(k));
        s.push_back({at, 1});
        last = at;
    }
    return s;
}

// The capture loop of an older peer: each pass sends the blocks captured so far (at least
// one, waiting for it), then pauses 67 ms; `stall` holds one pass up by that long.
Schedule legacy_passes(double seconds, double stall_at_ms, double stall_ms) {
    Schedule s;
    long long captured_sent = 0;
    double t = 0;
    bool stalled = false;
    while (t < seconds * 1000.0) {
        if (!stalled && t >= stall_at_ms) {
            t += stall_ms;
            stalled = true;
        }
        long long complete = static_cast<long long>(t / 60.0);
        if (complete <= captured_sent) {  // wait for the next block to be whole
            complete = captured_sent + 1;
            t = double(complete) * 60.0;
        }
        s.push_back({t + 1.0, int(complete - captured_sent)});
        captured_sent = complete;
        t += 67.0 + 2.0;  // the pause and the pass's own work
    }
    return s;
}

// How a sender cuts its sound: the length in samples of block k, which starts at
// `stream_ms` into the stream.
using Framing = std::function<int(long long k, double stream_ms)>;
Framing blocks_of(int samples) {
    return [samples](long long, double) { return samples; };
}

// A link in simulated time, the same for every framing of the sound sent over it.
struct Link {
    double jitter_ms = 0;  // each block's delay is 23 ms plus a uniform ±jitter_ms
    // Real time per ms of sound sent: above 1, a sender on a link too slow for the audio,
    // which drops blocks and gets the others through at the link's pace.
    double pace = 1.0;
    // Nothing gets through from here for stall_ms; what was held then comes at once.
    double stall_at_ms = -1;
    double stall_ms = 0;
};

// What arrives from a sender that sends each block once its last sample is captured, over
// `link`; TCP keeps the order, so a block never overtakes the one before.
Schedule sent_over(const Link& link, const Framing& framing, double seconds, unsigned seed = 11) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> jitter(-link.jitter_ms, link.jitter_ms);
    Schedule s;
    double stream_ms = 0, last = 0;
    for (long long k = 0;; ++k) {
        const int samples = framing(k, stream_ms);
        stream_ms += samples / double(PER_MS);
        const double sent = stream_ms * link.pace;
        if (sent >= seconds * 1000.0) break;
        double at = std::max(last, sent + 23.0 + (link.jitter_ms > 0 ? jitter(rng) : 0.0));
        if (at >= link.stall_at_ms && at < link.stall_at_ms + link.stall_ms) at = link.stall_at_ms + link.stall_ms;
        s.push_back({at, 1, samples});
        last = at;
    }
    return s;
}

int most_blocks_in_one_arrival(const Schedule& s) {
    int most = 0;
    for (const Arrival& a : s) most = std::max(most, a.blocks);
    return most;
}

float largest_step(const std::vector<float>& x, size_t from = 1) {
    float most = 0;
    for (size_t i = std::max<size_t>(from, 1); i < x.size(); ++i) most = std::max(most, std::abs(x[i] - x[i - 1]));
    return most;
}

TEST(PlayoutBuffer, ArrivalSchedulesPlayWithoutGapsAtAShortDelay) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> jitter10(-10.0, 10.0);
    std::uniform_real_distribution<double> jitter20(-20.0, 20.0);
    auto none = [](long long) { return 0.0; };
    std::vector<double> j10, j20;
    for (int k = 0; k < 2000; ++k) {
        j10.push_back(10.0 + jitter10(rng));
        j20.push_back(20.0 + jitter20(rng));
    }
    struct Case {
        const char* what;
        Schedule schedule;
        double seconds;
        double settle_s;           // from here on: no underrun, delay within bounds
        double max_mean_delay_ms;  // mean buffered delay after settling
        double max_delay_ms;       // most buffered after settling
        int underruns;             // after settling: bridged by concealment, no gap
    };
    const Case cases[] = {
        {"steady", sent_every(60.0, 30, none), 30, 2, 60, 90, 0},
        {"jitter of ±10 ms", sent_every(60.0, 60, [&](long long k) { return j10[size_t(k)]; }), 60, 12, 80, 120, 0},
        {"jitter of ±20 ms", sent_every(60.0, 60, [&](long long k) { return j20[size_t(k)]; }), 60, 12, 110, 160, 0},
        // Its blocks come 0 to 60 ms late in a saw-tooth; the three of one packet after
        // the stall were held 120 ms and more.
        {"older peer: a block per 67 ms pass, three after a stall", legacy_passes(60, 20000, 100), 60, 2, 110, 200, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome run = simulate(c.schedule, c.seconds);
        const auto settle = int(c.settle_s);
        EXPECT_LE(run.underruns_since(settle), c.underruns);
        EXPECT_LE(run.mean_buffered(c.settle_s, c.seconds), c.max_mean_delay_ms);
        EXPECT_LE(run.max_buffered(c.settle_s), c.max_delay_ms);
        EXPECT_LE(run.figures.target_ms, c.max_mean_delay_ms);
        // The sound goes on as one sine: nothing lost, repeated out of place or jumping.
        const std::vector<float> settled(run.out.begin() + long(c.settle_s * RATE), run.out.end());
        if (c.underruns == 0) {
            EXPECT_EQ(sine_discontinuities(settled, RATE, TONE_HZ), 0);
        }
        EXPECT_EQ(longest_gap_ms(settled, RATE), 0.0);
        EXPECT_LE(largest_step(settled), MAX_STEP);
        EXPECT_NEAR(zero_crossing_frequency(settled, RATE), TONE_HZ, 2.0);
        EXPECT_EQ(run.figures.blocks_dropped, 0);
    }
    EXPECT_EQ(most_blocks_in_one_arrival(legacy_passes(60, 20000, 100)), 3) << "the schedule has its burst";
}

TEST(PlayoutBuffer, StallThenBurstConcealsOnceAndComesBackDown) {
    // 300 ms in which nothing arrives, then what was held back all at once.
    Schedule s = sent_every(60.0, 30, [](long long) { return 0.0; });
    for (Arrival& a : s) {
        if (a.at_ms >= 10000 && a.at_ms < 10300) a.at_ms = 10300;
    }
    const Outcome run = simulate(s, 30);
    EXPECT_EQ(run.underruns_since(5), 1);
    EXPECT_EQ(run.underruns_since(11), 0) << "only the stall";
    EXPECT_GE(run.max_buffered(10.2), 250.0) << "the burst is held, not thrown away";
    EXPECT_EQ(run.figures.blocks_dropped, 0);
    EXPECT_LE(run.mean_buffered(20, 30), 80.0) << "the delay the stall left is given back";
    // The concealment and the return to sound never jump.
    EXPECT_LE(largest_step(run.out, size_t(2 * RATE)), MAX_STEP);
}

TEST(PlayoutBuffer, SenderClockDriftIsAbsorbedOverTenMinutes) {
    struct Case {
        const char* what;
        double period_ms;
    };
    const Case cases[] = {
        {"sender 0.1 % fast", 60.0 * (1.0 - 0.001)},
        {"sender 0.1 % slow", 60.0 * (1.0 + 0.001)},
    };
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> jitter(0.0, 5.0);
    std::vector<double> j;
    for (int k = 0; k < 11000; ++k) j.push_back(jitter(rng));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const double seconds = 600;
        const Outcome run =
            simulate(sent_every(c.period_ms, seconds, [&](long long k) { return j[size_t(k)]; }), seconds);
        // 0.6 s of drift over the ten minutes: absorbed, not accumulated.
        EXPECT_LE(run.underruns_since(5), 1);
        EXPECT_LE(run.max_buffered(5), 130.0);
        EXPECT_NEAR(run.mean_buffered(540, 600), run.mean_buffered(60, 120), 20.0);
        EXPECT_EQ(run.figures.blocks_dropped, 0);
        const std::vector<float> settled(run.out.begin() + 5 * RATE, run.out.end() - RATE);
        EXPECT_EQ(sine_discontinuities(settled, RATE, TONE_HZ), 0);
    }
}

TEST(PlayoutBuffer, ShorteningDropsSilenceButKeepsEveryPartOfATone) {
    // Ten blocks at once (a backlog of 600 ms), then one block every 60 ms.
    Schedule s{{0.0, 10}};
    for (int k = 1; k < 300; ++k) s.push_back({double(k) * 60.0, 1});
    struct Case {
        const char* what;
        BlockSource source;
        bool tone;
    };
    const Case cases[] = {{"silence", silent_block, false}, {"steady tone", tone_block, true}};
    double seconds_to_settle[2] = {0, 0};
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome run = simulate(s, 15, c.source);
        size_t settled = 0;
        while (settled < run.buffered_ms.size() && run.buffered_ms[settled] > 100.0) ++settled;
        seconds_to_settle[i++] = double(settled) / 100.0;
        EXPECT_LT(settled, run.buffered_ms.size()) << "the backlog never went";
        EXPECT_LE(run.mean_buffered(10, 15), 70.0);
        EXPECT_EQ(run.figures.underruns, 0);
        EXPECT_GT(run.figures.shortened_samples, 400 * PER_MS);
        if (!c.tone) {
            EXPECT_GT(run.figures.dropped_quiet_samples, 0);
            continue;
        }
        // Only the silence held back before the first block is dropped.
        EXPECT_LE(run.figures.dropped_quiet_samples, long(PlayoutBuffer::INITIAL_TARGET_MS * PER_MS));
        EXPECT_GT(run.figures.shortened, 0);
        // Nothing audible lost: one unbroken sine at the same pitch and level throughout.
        const std::vector<float> played(run.out.begin() + long(0.05 * RATE), run.out.end());
        EXPECT_EQ(sine_discontinuities(played, RATE, TONE_HZ), 0);
        for (double f : window_frequencies(played, RATE, 100)) ASSERT_NEAR(f, TONE_HZ, 5.0);
        for (size_t w = 0; w + PULL <= played.size(); w += PULL) {
            const double level = rms(std::vector<float>(played.begin() + long(w), played.begin() + long(w + PULL)));
            ASSERT_NEAR(level, TONE_AMPLITUDE / std::sqrt(2.0), 0.03) << "10 ms window " << w / PULL;
        }
    }
    EXPECT_LT(seconds_to_settle[0], seconds_to_settle[1]) << "silence goes first and fastest";
}

TEST(PlayoutBuffer, UnderrunFadesOutWithoutAJumpAndSoundComesBackSmoothly) {
    // Two seconds of steady blocks, nothing for half a second, then steady again.
    Schedule s;
    for (int k = 0; k < 34; ++k) s.push_back({double(k) * 60.0, 1});
    for (int k = 0; k < 40; ++k) s.push_back({2600.0 + double(k) * 60.0, 1});
    const Outcome run = simulate(s, 5);
    EXPECT_EQ(run.figures.underruns, 1);
    EXPECT_GT(run.figures.concealed_samples, 0);
    EXPECT_LE(largest_step(run.out), MAX_STEP);

    // Where the received sound ran out: the sound goes on for a moment, then fades out.
    size_t dry = 0;
    for (size_t i = 1; i < run.concealed.size() && !dry; ++i) {
        if (run.concealed[i] > run.concealed[i - 1])
            dry = i * PULL + PULL - size_t(run.concealed[i] - run.concealed[i - 1]);
    }
    ASSERT_GT(dry, 0u);
    auto level_at = [&](size_t from) {
        return rms(std::vector<float>(run.out.begin() + long(from), run.out.begin() + long(from + 5 * PER_MS)));
    };
    size_t end_of_sound = dry;
    while (level_at(end_of_sound) > 0.01) end_of_sound += 5 * PER_MS;
    const double fade_ms = double(end_of_sound - dry) * 1000.0 / RATE;
    EXPECT_GE(fade_ms, 60.0);
    EXPECT_LE(fade_ms, 150.0);
    double previous = 1.0;
    for (size_t at = dry + PULL; at + 5 * PER_MS < end_of_sound; at += PULL) {
        EXPECT_LE(level_at(at), previous + 0.02) << "the concealment fades, it does not swell";
        previous = level_at(at);
    }
    // The tone comes back and goes on unbroken.
    const std::vector<float> after(run.out.begin() + long(3.5 * RATE), run.out.end());
    EXPECT_NEAR(rms(after), TONE_AMPLITUDE / std::sqrt(2.0), 0.03);
    EXPECT_EQ(sine_discontinuities(after, RATE, TONE_HZ), 0);
}

TEST(PlayoutBuffer, CapDropsTheOldestSoundAndClearStartsAgain) {
    // Close to two seconds of sound at once, in blocks of each length; a ramp from 0 to 1
    // over the stream tells which part of it is played next.
    struct Case {
        int samples;
        int blocks;
    };
    const Case cases[] = {{BLOCK, 30}, {FRAME, 89}, {PULL, 179}, {120 * PER_MS, 15}};
    const auto now = PlayoutBuffer::Clock::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.blocks << " blocks of " << c.samples / PER_MS << " ms");
        const long total = long(c.samples) * c.blocks;
        auto ramp = [total](long long first, int n) {
            std::vector<float> x(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) x[size_t(i)] = float(double(first + i) / double(total));
            return x;
        };
        PlayoutBuffer buffer;
        for (int k = 0; k < c.blocks; ++k) buffer.push(ramp(long(k) * c.samples, c.samples), now);
        EXPECT_LE(buffer.buffered_ms(), PlayoutBuffer::MAX_BUFFERED_MS);
        EXPECT_GT(buffer.buffered_ms(), PlayoutBuffer::MAX_BUFFERED_MS - 10.0) << "at most a piece too many dropped";
        const PlayoutBuffer::Figures f = buffer.figures();
        EXPECT_EQ(f.blocks_pushed, c.blocks);
        // The silence held back before the first block, then the oldest sound.
        const double dropped_ms = PlayoutBuffer::INITIAL_TARGET_MS + double(total) / PER_MS - buffer.buffered_ms();
        EXPECT_EQ(f.dropped_samples, std::lround(dropped_ms * PER_MS));
        EXPECT_EQ(f.blocks_dropped, std::lround(std::ceil(dropped_ms / PlayoutBuffer::BLOCK_MS)));
        // What plays next (shortened, it is far above the target) comes from the start of
        // the newest second, not from the start of the stream.
        std::vector<float> out(PULL);
        buffer.pull(out.data(), out.size(), now);
        EXPECT_NEAR(out.back(), double(total - RATE) / double(total), 0.03);
    }
    PlayoutBuffer buffer;
    for (int k = 0; k < 30; ++k) buffer.push(tone_block(k * BLOCK, BLOCK), now);
    buffer.clear();
    EXPECT_EQ(buffer.buffered_ms(), 0.0);
    std::vector<float> out(PULL, 1.0f);
    buffer.pull(out.data(), out.size(), now);
    EXPECT_EQ(out, std::vector<float>(PULL, 0.0f)) << "silence before the first block";
    EXPECT_EQ(buffer.figures().underruns, 0) << "waiting for the first block is no underrun";
}

}  // namespace

// On a link too slow for the audio the sender drops blocks, and those that go come at the
// link's pace, steadily slower than one per 60 ms. Measured against the 60 ms cadence
// each would look later than the one before, and the buffer would wait for sound that
// never comes (it held up to 560 ms). Against the cadence the blocks keep, the delay stays
// that of their jitter, while a sender whose clock is merely 0.1 % slow is not taken for
// one that falls behind (SenderClockDriftIsAbsorbedOverTenMinutes).
TEST(PlayoutBuffer, ASenderThatCannotKeepUpDoesNotMakeTheDelayGrow) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> jitter(-5.0, 5.0);
    std::vector<double> j;
    for (int k = 0; k < 2000; ++k) j.push_back(5.0 + jitter(rng));
    for (const double period : {66.0, 80.0, 100.0}) {
        SCOPED_TRACE(testing::Message() << "a block every " << period << " ms");
        const Outcome run = simulate(sent_every(period, 60, [&](long long k) { return j[size_t(k)]; }), 60);
        EXPECT_LE(run.mean_buffered(10, 60), 80.0);
        EXPECT_LE(run.max_buffered(10), 150.0);
        EXPECT_LE(run.figures.target_ms, 100.0);
        // Every block that came is played: made-up sound fills the rest.
        EXPECT_EQ(run.figures.blocks_dropped, 0);
        EXPECT_LE(largest_step(run.out), MAX_STEP);
    }
}

// The same links carrying the float codec's 60 ms blocks and decoded 20 ms frames.
// Lateness is counted in stream time, so both see the same lateness and get the same
// target (counted in blocks, each 20 ms frame would look 40 ms earlier than the one
// before and the jitter would go unseen); and since the buffer swings from the target up
// by one block, 20 ms frames play sooner.
TEST(PlayoutBuffer, TwentyMsFramesSeeTheSameLinkAsSixtyMsBlocksAndPlaySooner) {
    struct Case {
        const char* what;
        Link link;
        double seconds;
        double settle_s;
        bool keeps_up;             // else made-up sound fills what never comes
        int underruns;             // most in the whole run, either framing, of a sender that keeps up
        double max_mean_delay_20;  // ms buffered, on average after settling, with 20 ms frames
    };
    const Case cases[] = {
        {"steady", {}, 30, 3, true, 0, 30},
        {"jitter of ±10 ms", {.jitter_ms = 10}, 60, 12, true, 0, 45},
        {"jitter of ±20 ms", {.jitter_ms = 20}, 60, 12, true, 0, 50},
        {"sound coming at 3/4 of real time", {.jitter_ms = 5, .pace = 80.0 / 60.0}, 60, 12, false, 0, 40},
        {"nothing for 300 ms, then all of it at once", {.stall_at_ms = 10000, .stall_ms = 300}, 40, 20, true, 1, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome runs[2];
        for (const int samples : {BLOCK, FRAME}) {
            SCOPED_TRACE(testing::Message() << "blocks of " << samples / PER_MS << " ms");
            Outcome& run = runs[samples == FRAME];
            run = simulate(sent_over(c.link, blocks_of(samples), c.seconds), c.seconds);
            const std::vector<float> settled(run.out.begin() + long(c.settle_s * RATE), run.out.end());
            if (c.keeps_up) {
                EXPECT_LE(run.figures.underruns, c.underruns);
                EXPECT_EQ(run.underruns_since(int(c.settle_s)), 0);
                EXPECT_EQ(sine_discontinuities(settled, RATE, TONE_HZ), 0);
                EXPECT_EQ(longest_gap_ms(settled, RATE), 0.0);
            }
            EXPECT_LE(largest_step(run.out), MAX_STEP);
            EXPECT_EQ(run.figures.dropped_samples, 0);
        }
        const Outcome& blocks = runs[0];
        const Outcome& frames = runs[1];
        EXPECT_NEAR(frames.mean_target(c.settle_s, c.seconds), blocks.mean_target(c.settle_s, c.seconds), 5.0)
            << "the same lateness";
        const double block_delay = blocks.mean_buffered(c.settle_s, c.seconds);
        const double frame_delay = frames.mean_buffered(c.settle_s, c.seconds);
        EXPECT_LE(frame_delay, c.max_mean_delay_20);
        EXPECT_LE(frame_delay, block_delay - 10.0) << "20 ms frames settle lower";
    }
}

// A sender that goes over from 60 ms blocks to 20 ms frames, and back. Blocks are due when
// their last sample is captured, so the first frame after the blocks is due 20 ms after
// the last block, not 60: the switch is no lateness, and the buffer's low point, and so
// the delay, only comes down by what the shorter blocks no longer need. Going back, the
// first block comes 60 ms after the last frame while the buffer holds about 20 ms: that
// once is made up, and the delay rises by that much, not by a jump in the target.
TEST(PlayoutBuffer, ASwitchBetweenBlocksAndFramesNeitherRunsDryNorJumps) {
    constexpr double TO_FRAMES_S = 20, TO_BLOCKS_S = 40, SECONDS = 60;
    const Framing switching = [](long long, double stream_ms) {
        return stream_ms >= TO_FRAMES_S * 1000 && stream_ms < TO_BLOCKS_S * 1000 ? FRAME : BLOCK;
    };
    struct Case {
        const char* what;
        Link link;
        double settle_s;
    };
    const Case cases[] = {{"steady", {}, 5}, {"jitter of ±10 ms", {.jitter_ms = 10}, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome run = simulate(sent_over(c.link, switching, SECONDS), SECONDS);
        EXPECT_EQ(run.underruns_since(int(c.settle_s)) - run.underruns_since(int(TO_BLOCKS_S)), 0)
            << "from blocks to frames";
        EXPECT_LE(run.underruns_since(int(TO_BLOCKS_S)), 1) << "back to blocks";
        const std::vector<float> settled(run.out.begin() + long(c.settle_s * RATE), run.out.end());
        EXPECT_EQ(longest_gap_ms(settled, RATE), 0.0);
        EXPECT_LE(largest_step(settled), MAX_STEP);
        const std::vector<float> to_frames(run.out.begin() + long(c.settle_s * RATE),
                                           run.out.begin() + long(TO_BLOCKS_S * RATE));
        EXPECT_EQ(sine_discontinuities(to_frames, RATE, TONE_HZ), 0) << "nothing lost or repeated at the switch";
        for (double s : {TO_FRAMES_S, TO_BLOCKS_S}) {
            SCOPED_TRACE(testing::Message() << "the switch at " << s << " s");
            const double before = run.mean_delay(s - 5, s);
            EXPECT_LE(run.max_delay(s, s + 5), before + PlayoutBuffer::BLOCK_MS) << "no jump beyond one block";
            EXPECT_NEAR(run.mean_target(s + 1, s + 10), run.mean_target(s - 5, s), 10.0) << "no lateness";
        }
        EXPECT_LE(run.mean_delay(TO_FRAMES_S + 10, TO_BLOCKS_S), run.mean_delay(TO_FRAMES_S - 5, TO_FRAMES_S) - 15.0)
            << "frames settle lower";
        EXPECT_LE(run.mean_buffered(TO_FRAMES_S + 10, TO_BLOCKS_S),
                  run.mean_buffered(TO_FRAMES_S - 5, TO_FRAMES_S) - 15.0);
    }
}

// A sender on a link too slow for its voice drops frames; the receiver's decoder makes up
// each gap with its concealment, which comes in pieces of other lengths just before the
// frame after the gap. The gaps make the buffer run dry (it cannot know of them before)
// and, while they keep coming, hold more; once they stop, what they added wears off. How
// the concealment is cut makes little difference, and nothing pushed is thrown away.
TEST(PlayoutBuffer, ConcealmentOfAnyLengthIsPlayedAndTheDelayComesBack) {
    constexpr double SECONDS = 60, GAPS_UNTIL_MS = 25000;
    const Link link{.jitter_ms = 5};
    // 20 ms frames; every 2 s of the first 25 s, six of them (120 ms) dropped and made up
    // in pieces of `piece` samples.
    auto with_gaps = [&](int piece) {
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> jitter(-link.jitter_ms, link.jitter_ms);
        Schedule s;
        double last = 0;
        bool after_gap = false;
        for (long long k = 0; k * 20 < SECONDS * 1000; ++k) {
            const double at = std::max(last, double(k + 1) * 20 + 23 + jitter(rng));
            if (k * 20 < GAPS_UNTIL_MS && (k * 20) % 2000 >= 1000 && (k * 20) % 2000 < 1120) {
                after_gap = true;
                continue;
            }
            if (after_gap) s.push_back({at, 120 * PER_MS / piece, piece});
            s.push_back({at, 1, FRAME});
            after_gap = false;
            last = at;
        }
        return s;
    };
    const Outcome whole = simulate(with_gaps(120 * PER_MS), SECONDS);
    for (const int piece : {PULL, FRAME, 30 * PER_MS, 120 * PER_MS}) {
        SCOPED_TRACE(testing::Message() << "concealment in pieces of " << piece / PER_MS << " ms");
        const Outcome run = simulate(with_gaps(piece), SECONDS);
        EXPECT_LE(run.figures.underruns, 12) << "no more than one per gap";
        EXPECT_EQ(run.figures.dropped_samples, 0);
        EXPECT_EQ(longest_gap_ms(run.out, RATE), 0.0) << "each gap is bridged";
        EXPECT_LE(largest_step(run.out), MAX_STEP);
        EXPECT_LE(run.mean_delay(45, 60), run.mean_delay(10, 25) - 20.0) << "the delay the gaps added wears off";
        EXPECT_LE(run.mean_target(55, 60), run.mean_target(20, 25) - 10.0);
        // Lateness is weighed by the sound each piece carries, not by the number of pieces.
        EXPECT_NEAR(run.mean_target(10, 60), whole.mean_target(10, 60), 8.0);
        EXPECT_NEAR(run.mean_target(45, 60), whole.mean_target(45, 60), 5.0);
        EXPECT_NEAR(run.mean_delay(10, 60), whole.mean_delay(10, 60), 10.0);
    }
}
