// PlayoutBuffer in simulated time: arrival schedules of a sender's 60 ms blocks against a
// receiver that pulls 10 ms every 10 ms, and what comes out.

#include "media/playout_buffer.h"
#include "tests/support/audio_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

using namespace audio_test;

namespace {

constexpr int RATE = PlayoutBuffer::SAMPLE_RATE;
constexpr int BLOCK = PlayoutBuffer::BLOCK_SAMPLES;
constexpr int PULL = 160;
constexpr double TONE_HZ = 440.0;
constexpr float TONE_AMPLITUDE = 0.5f;
// A 440 Hz sine of this amplitude moves at most 0.086 from one sample to the next.
constexpr float MAX_STEP = 0.15f;

struct Arrival {
    double at_ms;
    int blocks;
};
using Schedule = std::vector<Arrival>;
// What block k holds.
using BlockSource = std::function<std::vector<float>(long long k)>;

std::vector<float> tone_block(long long k) { return sine(TONE_HZ, RATE, k * BLOCK, BLOCK, TONE_AMPLITUDE); }
std::vector<float> silent_block(long long) { return std::vector<float>(BLOCK, 0.0f); }

struct Outcome {
    std::vector<float> out;
    std::vector<double> buffered_ms;   // after each pull
    std::vector<long long> concealed;  // samples made up so far, after each pull
    PlayoutBuffer::Figures figures;
    std::vector<PlayoutBuffer::Figures> each_second;

    // Mean buffered delay over [from_s, to_s) of the run.
    double mean_buffered(double from_s, double to_s) const {
        const auto a = size_t(from_s * 100), b = std::min(buffered_ms.size(), size_t(to_s * 100));
        double sum = 0;
        for (size_t i = a; i < b; ++i) sum += buffered_ms[i];
        return b > a ? sum / double(b - a) : 0.0;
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
    long long block_index = 0;
    std::vector<float> piece(PULL);
    const int pulls = int(seconds * 100);
    for (int p = 0; p < pulls; ++p) {
        const double now_ms = p * 10.0;
        for (; next < schedule.size() && schedule[next].at_ms <= now_ms; ++next) {
            const auto at = origin + std::chrono::duration_cast<PlayoutBuffer::Clock::duration>(
                                         std::chrono::duration<double, std::milli>(schedule[next].at_ms));
            for (int b = 0; b < schedule[next].blocks; ++b) buffer.push(source(block_index++), at);
        }
        if (p % 100 == 0) run.each_second.push_back(buffer.figures());
        buffer.pull(piece.data(), piece.size(),
                    origin + std::chrono::duration_cast<PlayoutBuffer::Clock::duration>(
                                 std::chrono::duration<double, std::milli>(now_ms)));
        run.out.insert(run.out.end(), piece.begin(), piece.end());
        run.buffered_ms.push_back(buffer.buffered_ms());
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
        EXPECT_GT(run.figures.shortened_samples, 400 * 16);
        if (!c.tone) {
            EXPECT_GT(run.figures.dropped_quiet_samples, 0);
            continue;
        }
        // Only the silence held back before the first block is dropped.
        EXPECT_LE(run.figures.dropped_quiet_samples, long(PlayoutBuffer::INITIAL_TARGET_MS * 16));
        EXPECT_GT(run.figures.shortened, 0);
        // Nothing audible lost: one unbroken sine at the same pitch and level throughout.
        const std::vector<float> played(run.out.begin() + long(0.05 * RATE), run.out.end());
        EXPECT_EQ(sine_discontinuities(played, RATE, TONE_HZ), 0);
        for (double f : window_frequencies(played, RATE, 100)) ASSERT_NEAR(f, TONE_HZ, 5.0);
        for (size_t w = 0; w + 160 <= played.size(); w += 160) {
            const double level = rms(std::vector<float>(played.begin() + long(w), played.begin() + long(w + 160)));
            ASSERT_NEAR(level, TONE_AMPLITUDE / std::sqrt(2.0), 0.03) << "10 ms window " << w / 160;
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
        return rms(std::vector<float>(run.out.begin() + long(from), run.out.begin() + long(from + 80)));
    };
    size_t end_of_sound = dry;
    while (level_at(end_of_sound) > 0.01) end_of_sound += 80;
    const double fade_ms = double(end_of_sound - dry) * 1000.0 / RATE;
    EXPECT_GE(fade_ms, 60.0);
    EXPECT_LE(fade_ms, 150.0);
    double previous = 1.0;
    for (size_t at = dry + 160; at + 80 < end_of_sound; at += 160) {
        EXPECT_LE(level_at(at), previous + 0.02) << "the concealment fades, it does not swell";
        previous = level_at(at);
    }
    // The tone comes back and goes on unbroken.
    const std::vector<float> after(run.out.begin() + long(3.5 * RATE), run.out.end());
    EXPECT_NEAR(rms(after), TONE_AMPLITUDE / std::sqrt(2.0), 0.03);
    EXPECT_EQ(sine_discontinuities(after, RATE, TONE_HZ), 0);
}

TEST(PlayoutBuffer, CapDropsTheOldestSoundAndClearStartsAgain) {
    PlayoutBuffer buffer;
    const auto now = PlayoutBuffer::Clock::now();
    for (int k = 0; k < 30; ++k) buffer.push(tone_block(k), now);
    EXPECT_LE(buffer.buffered_ms(), PlayoutBuffer::MAX_BUFFERED_MS);
    EXPECT_GE(buffer.figures().blocks_dropped, 30 - int(PlayoutBuffer::MAX_BUFFERED_MS / 60));
    EXPECT_EQ(buffer.figures().blocks_pushed, 30);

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
