// The video steps in simulated time: down within a second when the queue grows, up one
// step at a time after it has stayed empty, a failed step tried again only after longer
// and longer waits, and, together with the send queue on a simulated link, a steady
// link that settles on one step while the audio keeps flowing.

#include "media/video_rate.h"
#include "net/send_queue.h"
#include "tests/support/simulated_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

using namespace std::chrono_literals;
using simulated::Clock;

namespace {

const Clock::time_point T0{};
// For cases about a call under way: it started ten seconds before T0.
const Clock::time_point IN_CALL = T0 - 10s;
constexpr double AUDIO_BYTES_PER_S = (5 + 5 + 3840) / 0.060;

// Feeds the same figures every 100 ms from `from` for `span`; the times of the changes.
std::vector<Clock::duration> feed(VideoRate& rate, Clock::time_point from, Clock::duration span, double backlog_ms,
                                  double achieved = 0) {
    std::vector<Clock::duration> changes;
    for (auto t = from; t < from + span; t += 100ms) {
        const int before = rate.step();
        rate.update(t, backlog_ms, achieved, AUDIO_BYTES_PER_S);
        if (rate.step() != before) changes.push_back(t - from);
    }
    return changes;
}

TEST(VideoRate, LadderGoesFromBestToLeastAndCostsLessAtEveryStep) {
    const auto& ladder = VideoRate::LADDER;
    EXPECT_EQ(ladder.front().fps, 15);
    EXPECT_EQ(ladder.front().quality, 55);
    EXPECT_EQ(ladder.front().width, 480);
    EXPECT_EQ(ladder.back().fps, 5);
    EXPECT_EQ(ladder.back().quality, 30);
    EXPECT_EQ(ladder.back().width, 320);
    VideoRate rate(T0);
    rate.note_frame(25000);
    for (int i = 1; i < int(ladder.size()); ++i) {
        EXPECT_LT(rate.expected_bytes_per_s(i), rate.expected_bytes_per_s(i - 1)) << "step " << i;
        EXPECT_LE(ladder[size_t(i)].fps, ladder[size_t(i - 1)].fps);
        EXPECT_LE(ladder[size_t(i)].quality, ladder[size_t(i - 1)].quality);
        EXPECT_LE(ladder[size_t(i)].width, ladder[size_t(i - 1)].width);
    }
}

TEST(VideoRate, StepsDownWithinASecondOfTheQueueGrowing) {
    struct Case {
        const char* name;
        int64_t frame_bytes;  // 0: no picture size known yet
        double achieved;
        int expected_step;
    };
    const std::vector<Case> cases = {
        {"no sizes known: one step", 0, 0, 1},
        {"2 Mbit/s: straight to the step that fits", 25000, 250000, 3},
        {"1 Mbit/s", 25000, 125000, 4},
        {"far too slow: the last step", 25000, 60000, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoRate rate(T0);
        if (c.frame_bytes) rate.note_frame(c.frame_bytes);
        feed(rate, T0, 10s, 0, c.achieved);  // settled at the best step
        ASSERT_EQ(rate.step(), 0);
        // The queue grows until the first step down, which comes within a second.
        auto t = T0 + 10s;
        while (rate.step() == 0 && t < T0 + 20s) rate.update(t += 100ms, 250, c.achieved, AUDIO_BYTES_PER_S);
        EXPECT_LE(t - (T0 + 10s), 1s);
        EXPECT_EQ(rate.step(), c.expected_step);
    }
}

TEST(VideoRate, DoesNotTrustTheRateAtTheStartOfACall) {
    // In its first moments a call has sent little, so the acknowledged rate is low and
    // the backlog's time looks long even on a fast link: a new call waits out the longer
    // hold before its first step down. A queue that still grows after it is real, and
    // the rate, by then a second of a full link, says where to go.
    struct Case {
        const char* name;
        Clock::duration growing;  // the backlog stays high this long from the call's start
        int expected_step;
    };
    const std::vector<Case> cases = {
        {"a start-up backlog of a second", 1000ms, 0},
        {"a link that is too slow", 3s, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoRate rate(T0);
        rate.note_frame(25000);
        std::optional<Clock::duration> first_change;
        for (auto t = T0; t < T0 + 3s; t += 100ms) {
            rate.update(t, t - T0 < c.growing ? 250 : 0, 60000, AUDIO_BYTES_PER_S);
            if (rate.step() != 0 && !first_change) first_change = t - T0;
        }
        EXPECT_EQ(rate.step(), c.expected_step);
        if (first_change) {
            EXPECT_GE(*first_change, 1200ms);
        }
    }
}

TEST(VideoRate, StepsDownWhenMostPicturesAreSkipped) {
    // The queue's backlog stays between "empty" and "growing", as it does when pictures
    // are made only while it is short: what tells is the share of pictures skipped.
    struct Case {
        const char* name;
        int skip_every;  // of each this many pictures due, one is skipped (0: none)
        bool steps_down;
    };
    const std::vector<Case> cases = {
        {"none skipped", 0, false},
        {"one in four skipped", 4, false},
        {"one in two skipped", 2, true},
        {"all skipped", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoRate rate(IN_CALL);
        std::vector<Clock::duration> changes;
        int due = 0;
        for (auto t = T0; t < T0 + 5s; t += 10ms) {
            if ((t - T0) % 70ms == 0ms) {
                if (c.skip_every && ++due % c.skip_every == 0) {
                    rate.note_frame_skipped();
                } else {
                    rate.note_frame(20000);
                }
            }
            if ((t - T0) % 100ms == 0ms) {
                const int before = rate.step();
                rate.update(t, 60, 0, AUDIO_BYTES_PER_S);
                if (rate.step() != before) changes.push_back(t - T0);
            }
        }
        if (!c.steps_down) {
            EXPECT_TRUE(changes.empty());
            continue;
        }
        // A step for each second of skipping, the first within two seconds.
        ASSERT_GE(changes.size(), 3u);
        EXPECT_LE(changes[0], 2s);
        for (size_t i = 1; i < changes.size(); ++i) EXPECT_GE(changes[i] - changes[i - 1], 1s);
    }
}

TEST(VideoRate, KeepsSteppingDownWhileTheQueueKeepsGrowing) {
    VideoRate rate(T0);
    const auto changes = feed(rate, T0, 3s, 400);
    EXPECT_EQ(rate.step(), int(VideoRate::LADDER.size()) - 1);
    EXPECT_EQ(changes.size(), VideoRate::LADDER.size() - 1);
}

TEST(VideoRate, LostAudioStepsDownAtMostOncePerHold) {
    VideoRate rate(T0);
    // A backlog between "empty" and "growing": the video stays where it is…
    feed(rate, T0, 5s, 60);
    ASSERT_EQ(rate.step(), 0);
    // …until the sender reports audio it had to drop: every 100 ms for a second gives
    // one step per 300 ms, not ten.
    for (auto t = T0 + 5s; t < T0 + 6s; t += 100ms) {
        rate.update(t, 60, 0, AUDIO_BYTES_PER_S);
        rate.note_audio_dropped(t);
    }
    EXPECT_EQ(rate.step(), 4);
    // A step entered on the way up that loses audio has failed: the next look waits longer.
    VideoRate probing(IN_CALL);
    feed(probing, T0, 400ms, 400);
    ASSERT_EQ(probing.step(), 1);
    auto t = T0 + 400ms;
    while (probing.step() == 1) probing.update(t += 100ms, 0, 0, AUDIO_BYTES_PER_S);
    const auto first_wait = t - (T0 + 400ms);
    probing.update(t += 400ms, 0, 0, AUDIO_BYTES_PER_S);
    probing.note_audio_dropped(t);
    ASSERT_EQ(probing.step(), 1);
    const auto back_down = t;
    while (probing.step() == 1 && t < back_down + 60s) probing.update(t += 100ms, 0, 0, AUDIO_BYTES_PER_S);
    EXPECT_GT(t - back_down, first_wait + 2s);
    // The last step has nowhere to go.
    VideoRate bottom(T0);
    feed(bottom, T0, 3s, 400);
    bottom.note_audio_dropped(T0 + 10s);
    EXPECT_EQ(bottom.step(), int(VideoRate::LADDER.size()) - 1);
}

TEST(VideoRate, StepsUpOneStepAtATimeAfterTheQueueStaysEmpty) {
    VideoRate rate(IN_CALL);
    feed(rate, T0, 2s, 400);
    const int bottom = rate.step();
    ASSERT_GE(bottom, 3);
    // A backlog between "empty" and "growing" holds the step either way.
    EXPECT_TRUE(feed(rate, T0 + 2s, 20s, 50).empty());
    // Empty: the first step up after three seconds, then one every three seconds.
    const auto changes = feed(rate, T0 + 22s, 7s, 0);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_GE(changes[0], 3s);
    EXPECT_GE(changes[1] - changes[0], 3s);
    EXPECT_EQ(rate.step(), bottom - 2);
}

TEST(VideoRate, WaitsLongerEachTimeAStepFailsAgain) {
    VideoRate rate(IN_CALL);
    feed(rate, T0, 400ms, 400);
    ASSERT_EQ(rate.step(), 1);
    auto t = T0 + 400ms;
    std::vector<Clock::duration> waits;
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Empty until the step above is tried…
        const auto start = t;
        while (rate.step() == 1 && t < start + 120s) rate.update(t += 100ms, 0, 0, AUDIO_BYTES_PER_S);
        ASSERT_EQ(rate.step(), 0);
        waits.push_back(t - start);
        // …which fills the queue at once.
        while (rate.step() == 0) rate.update(t += 100ms, 400, 0, AUDIO_BYTES_PER_S);
    }
    EXPECT_LT(waits[0], 4s);
    for (size_t i = 1; i < waits.size(); ++i) EXPECT_GT(waits[i], waits[i - 1] + 2s) << "attempt " << i;
}

// A call's video and audio through the send queue over a simulated link whose capacity
// may change; the video steps follow the queue.
struct CallSim {
    std::vector<std::pair<Clock::time_point, int>> steps;  // (time, step) at each change
    int64_t audio_dropped = 0;
    int64_t audio_dropped_first_10s = 0;
    int64_t frames_sent = 0;
};

CallSim simulate(const std::vector<std::pair<Clock::duration, double>>& rates_mbit, Clock::duration length) {
    simulated::Link link(T0, rates_mbit.front().second * 1e6, 30);
    SendQueue queue;
    VideoRate rate(T0);
    CallSim run;
    auto next_frame = T0;
    int64_t id = 0;
    for (auto now = T0; now < T0 + length; now = link.now()) {
        for (const auto& [at, mbit] : rates_mbit) {
            if (now - T0 == at) link.set_rate(mbit * 1e6);
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - T0).count();
        if (ms % 60 == 0) queue.push(SendKind::Audio, DataPacketType::MEDIA, simulated::payload(id++, 3845), now);
        if (now >= next_frame) {
            next_frame = now + rate.frame_interval();
            if (!queue.video_wanted(now)) {
                rate.note_frame_skipped();
            } else {
                // Picture sizes the way a JPEG encoder gives them (not the rate's own guess).
                const VideoSettings& s = rate.settings();
                const double quality = s.quality >= 55 ? 1.0 : s.quality >= 40 ? 0.75 : 0.62;
                const auto bytes = static_cast<qsizetype>(25000.0 * s.width * s.height / (480.0 * 360.0) * quality);
                queue.push(SendKind::Video, DataPacketType::MEDIA, simulated::payload(id++, bytes), now);
                rate.note_frame(bytes);
            }
        }
        if (ms % 100 == 0) {
            const int before = rate.step();
            rate.update(now, queue.backlog_ms(), link.state().rate_bytes_per_s, AUDIO_BYTES_PER_S);
            if (rate.step() != before) run.steps.emplace_back(now, rate.step());
        }
        while (auto p = queue.next(link.state(), now)) link.write(*p);
        link.tick();
        if (now - T0 == 10s) run.audio_dropped_first_10s = queue.counters().audio_dropped;
    }
    run.audio_dropped = queue.counters().audio_dropped;
    for (const auto& d : link.delivered()) run.frames_sent += d.kind == SendKind::Video;
    return run;
}

int64_t changes_after(const CallSim& run, Clock::duration after) {
    return std::count_if(run.steps.begin(), run.steps.end(), [&](const auto& s) { return s.first - T0 >= after; });
}

TEST(VideoRate, ASteadyLinkSettlesOnOneStep) {
    for (const double mbit : {4.0, 2.0, 1.0}) {
        SCOPED_TRACE(testing::Message() << mbit << " Mbit/s");
        const CallSim run = simulate({{0s, mbit}}, 120s);
        // Over the last 90 s at most an occasional look at the step above (each look
        // costs two changes, and the waits between looks keep doubling).
        EXPECT_LE(changes_after(run, 30s), 4);
        // Once settled, the audio always fits.
        EXPECT_EQ(run.audio_dropped - run.audio_dropped_first_10s, 0);
        EXPECT_GT(run.frames_sent, 120 * 4);
    }
}

TEST(VideoRate, FollowsTheLinkDownQuicklyAndBackUpSlowly) {
    const CallSim run = simulate({{0s, 4.0}, {20s, 1.0}, {50s, 4.0}}, 90s);
    // Down: within a second of the link slowing.
    const auto down =
        std::find_if(run.steps.begin(), run.steps.end(), [](const auto& s) { return s.first - T0 >= 20s; });
    ASSERT_NE(down, run.steps.end());
    EXPECT_LE(down->first - (T0 + 20s), 1s);
    EXPECT_GT(down->second, 0);
    // Up: one step at a time, at least three seconds apart.
    int last = -1;
    std::optional<Clock::time_point> last_up;
    for (const auto& [at, step] : run.steps) {
        if (at - T0 >= 50s && step < last) {
            EXPECT_EQ(step, last - 1);
            if (last_up) {
                EXPECT_GE(at - *last_up, 3s);
            }
            last_up = at;
        }
        last = step;
    }
    // Climbing back, at least above where the slow link left it.
    const int slow_step = std::prev(std::find_if(run.steps.begin(), run.steps.end(), [](const auto& s) {
                              return s.first - T0 >= 50s;
                          }))->second;
    EXPECT_LT(run.steps.back().second, slow_step);
    // Audio is lost only around the sudden drop in rate, a few blocks of 1500.
    EXPECT_LT(run.audio_dropped, 15);
}

}  // namespace
