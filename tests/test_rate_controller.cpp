// The rate controller in simulated time: a call whose voice and VP8 pictures are sent at
// the controller's rates through the real send queue over simulated paths (steady,
// shrinking, behind a token bucket, gone for a few seconds), and what it gives each
// stream from the demand it is told.
//
// VOSTREL_PRINT_FIGURES=1 prints each simulated call's figures.

#include "media/rate_controller.h"
#include "net/send_queue.h"
#include "tests/support/simulated_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using simulated::SimulatedPath;

namespace {

const Clock::time_point T0{};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
bool print_figures() { return std::getenv("VOSTREL_PRINT_FIGURES") != nullptr; }

struct Path {
    const char* name;
    // The bottleneck's rate from each moment on (0: the link is down), the first at 0 s.
    std::vector<std::pair<Clock::duration, double>> mbit;
    int64_t bucket_bytes = 0;  // 0: a plain link
    double rtt_ms = 20;
    bool local_shaper = false;
};

struct Tick {
    Clock::time_point at;
    double target;
    int voice_bps;
    int video_kbps;  // 0: no picture is to be made
    int width, fps;
};

struct CallRun {
    std::vector<Tick> ticks;  // every 100 ms
    int64_t audio_sent = 0, audio_dropped = 0, pictures = 0;
};

// A call over the path with a 640x480 camera at 30 fps: Opus every 20 ms at the
// allocation's bitrate, VP8 pictures at its settings whenever the send queue wants one
// (the first and each after a size change a keyframe of 300 ms of bitrate, the others
// within ±30 % of their share), the controller fed every 100 ms as the camera sender does.
CallRun simulate(const Path& p, Clock::duration length) {
    SimulatedPath path(p.mbit.front().second * 1e6, p.bucket_bytes, p.rtt_ms, p.local_shaper);
    SendQueue queue;
    RateController rates(T0);
    StreamDemand demand;
    demand.voice = VoiceForm::Opus;
    demand.peer_takes_compressed = true;
    demand.video = VideoForm::Vp8;
    demand.camera_width = 640;
    demand.camera_height = 480;
    demand.camera_fps = 30;
    CallRun out;
    std::optional<std::pair<int, int>> encoder_size;
    Clock::time_point next_frame = T0;
    uint32_t noise = 12345;
    for (auto now = T0; now < T0 + length; now = path.now()) {
        for (const auto& [at, mbit] : p.mbit) {
            if (now - T0 == at) path.set_rate(mbit * 1e6);
        }
        const auto ms = (now - T0) / 1ms;
        if (ms % 100 == 0) {
            RateSample sample;
            sample.link = link_sample(path.state(), queue, now);
            sample.backlog_ms = queue.backlog_ms();
            sample.audio_dropped = queue.counters().audio_dropped;
            const RateAllocation& a = rates.update(now, sample, demand);
            out.ticks.push_back(
                {now, a.target_bytes_per_s, a.voice_bitrate_bps, a.vp8.bitrate_kbps, a.vp8.width, a.vp8.fps});
        }
        const RateAllocation& a = rates.allocation();
        if (ms % 20 == 0) {
            queue.push(SendKind::Audio, DataPacketType::MEDIA, QByteArray(a.voice_bitrate_bps / 400 + 7, 'a'), now);
            ++out.audio_sent;
        }
        if (now >= next_frame) {
            const Vp8EncoderSettings& v = a.vp8;
            next_frame = now + std::chrono::milliseconds(1000 / std::max(1, v.fps));
            if (v.bitrate_kbps > 0 && queue.video_wanted(now)) {
                const double bytes_per_s = v.bitrate_kbps * 1000.0 / 8.0;
                const std::pair size{v.width, v.height};
                double frame = 0;
                if (encoder_size != size) {
                    encoder_size = size;
                    frame = 0.3 * bytes_per_s;
                } else {
                    noise = noise * 1103515245u + 12345u;
                    frame = bytes_per_s / v.fps * (0.7 + 0.6 * double((noise >> 16) & 0x7fff) / 32767.0);
                }
                queue.push(SendKind::VideoStream, DataPacketType::MEDIA, QByteArray(qsizetype(frame) + 14, 'v'), now);
                ++out.pictures;
            }
        }
        while (auto packet = queue.next(path.state(), now)) path.write(packet->wire_size());
        path.tick();
    }
    out.audio_dropped = queue.counters().audio_dropped;
    if (print_figures()) {
        std::printf("%s:\n", p.name);
        for (size_t i = 0; i < out.ticks.size(); i += 10) {
            const Tick& t = out.ticks[i];
            std::printf("  %5.1f s target %7.0f B/s voice %5d video %4d kbit/s %dx@%d\n", seconds(t.at - T0), t.target,
                        t.voice_bps, t.video_kbps, t.width, t.fps);
        }
    }
    return out;
}

}  // namespace

// The first tick from `from` on at which `holds` is true for good (to the end of the run).
template <typename Holds>
std::optional<Clock::duration> holds_from(const CallRun& run, Clock::duration from, Holds holds) {
    std::optional<Clock::duration> since;
    for (const Tick& t : run.ticks) {
        if (t.at - T0 < from) continue;
        if (!holds(t)) {
            since.reset();
        } else if (!since) {
            since = t.at - T0;
        }
    }
    return since;
}

TEST(RateControllerOnSimulatedPaths, VoiceAndPicturesSettleWithinSteadyShrinkingAndBurstyLinks) {
    struct Case {
        Path path;
        double settled_mbit;  // the link's rate at the end
        int least_fps;        // of the settled pictures
    };
    const std::vector<Case> cases = {
        {{"steady", {{0s, 1.0}}}, 1.0, 15},
        {{"steady", {{0s, 0.4}}}, 0.4, 10},
        {{"shrinking from 2 to 0.5 Mbit/s at 20 s", {{0s, 2.0}, {20s, 0.5}}}, 0.5, 10},
        {{"shrinking from 1 to 0.4 Mbit/s at 20 s, 60 ms round trip", {{0s, 1.0}, {20s, 0.4}}, 0, 60}, 0.4, 10},
        {{"token bucket of 32 KiB", {{0s, 1.0}}, 32 * 1024}, 1.0, 15},
        {{"token bucket of 32 KiB on the sending host", {{0s, 0.4}}, 32 * 1024, 20, true}, 0.4, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.name);
        const CallRun run = simulate(c.path, 60s);
        const double link = c.settled_mbit * 1e6 / 8;
        // From 40 s on: the voice at its best, the pictures on, and the target within the
        // link's rate.
        const auto settled = holds_from(run, 40s, [&](const Tick& t) {
            return t.voice_bps == 32000 && t.video_kbps > 0 && t.fps >= c.least_fps && t.target <= 0.95 * link &&
                   t.target >= 0.5 * link;
        });
        ASSERT_TRUE(settled.has_value());
        EXPECT_EQ(*settled, 40s);
        EXPECT_LE(run.audio_dropped, run.audio_sent / 100);
        EXPECT_GT(run.pictures, 60 * 5);
    }
    // A link that shrinks: within two seconds the target is below its new rate.
    const CallRun run = simulate({"shrinking", {{0s, 2.0}, {20s, 0.5}}}, 30s);
    const auto below = holds_from(run, 20s, [](const Tick& t) { return t.target <= 0.5e6 / 8; });
    ASSERT_TRUE(below.has_value());
    EXPECT_LE(*below, 22s);
}

TEST(RateControllerOnSimulatedPaths, AfterAFiveSecondOutageTheVoiceIsBackAtItsFullRateWithinFiveSeconds) {
    // The link stops at 20 s and comes back at 25 s. Nothing acknowledged meanwhile is not
    // a slow link: what the queue showed then must not become the link's rate.
    for (const double mbit : {1.0, 0.4, 0.2}) {
        for (const int64_t bucket : {int64_t(0), int64_t(32 * 1024)}) {
            SCOPED_TRACE(testing::Message() << mbit << " Mbit/s, bucket " << bucket);
            const CallRun run = simulate({"outage", {{0s, mbit}, {20s, 0.0}, {25s, mbit}}, bucket}, 60s);
            const auto voice = holds_from(run, 25s, [](const Tick& t) { return t.voice_bps == 32000; });
            ASSERT_TRUE(voice.has_value());
            EXPECT_LE(*voice, 30s);
            // The pictures too, at a rate that fits the link.
            const auto pictures = holds_from(run, 25s, [&](const Tick& t) {
                return t.video_kbps > 0 && t.target >= 0.5 * mbit * 1e6 / 8 && t.target <= 0.95 * mbit * 1e6 / 8;
            });
            ASSERT_TRUE(pictures.has_value());
            EXPECT_LE(*pictures, 35s);
        }
    }
}

// Near 0.2 Mbit/s a call can measure its link 20 % low in its first second (the queue
// stands on average while it drains the start's overshoot, yet the path idles now and
// then). Which of these paths shows it depends on small differences, as in real calls.
// The pictures must go on all the same, and the voice keep its rate; at 0.1 Mbit/s the
// voice goes alone.
TEST(RateControllerOnSimulatedPaths, NearTwoHundredKbitFromTheStartThePicturesGoOn) {
    for (const double mbit : {0.2, 0.19, 0.18, 0.1}) {
        for (const double rtt : {20.0, 60.0}) {
            for (const int64_t bucket : {int64_t(0), int64_t(4096), int64_t(32 * 1024)}) {
                SCOPED_TRACE(testing::Message() << mbit << " Mbit/s, " << rtt << " ms, bucket " << bucket);
                const CallRun run = simulate({"slow", {{0s, mbit}}, bucket, rtt, bucket == 4096}, 40s);
                const bool video = mbit > 0.15;
                const auto settled = holds_from(run, 0s, [&](const Tick& t) {
                    return (t.video_kbps > 0) == video && t.voice_bps >= (video ? 32000 : 10000);
                });
                ASSERT_TRUE(settled.has_value());
                EXPECT_LE(*settled, 10s);
                EXPECT_LE(run.audio_dropped, run.audio_sent / 100);
            }
        }
    }
}

TEST(RateController, TheVoiceComesFirstAndCostsWhatItsFormCosts) {
    struct Case {
        const char* name;
        VoiceForm voice;
        bool peer_takes_compressed;
        VideoForm video;
        int voice_bps;
        double camera_budget;  // of the start's target
        bool video_on;
    };
    const double target = LinkEstimate::Tuning{}.start_bytes_per_s;
    const std::vector<Case> cases = {
        {"Opus: 32 kbit/s and its headers", VoiceForm::Opus, true, VideoForm::Vp8, 32000, target - (4000 + 50 * 12),
         true},
        {"muted: the pictures get it all", VoiceForm::None, true, VideoForm::Vp8, 32000, target, true},
        {"the original blocks: 3850 bytes every 60 ms", VoiceForm::Original, true, VideoForm::Jpeg, 32000, 0, true},
        {"a peer of the original form: no bitrate is chosen", VoiceForm::Original, false, VideoForm::Jpeg,
         RateAllocation::DEFAULT_VOICE_BPS, 0, true},
        {"no camera", VoiceForm::Opus, true, VideoForm::None, 32000, target - (4000 + 50 * 12), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RateController rates(T0);
        StreamDemand demand;
        demand.voice = c.voice;
        demand.peer_takes_compressed = c.peer_takes_compressed;
        demand.video = c.video;
        demand.camera_width = 640;
        demand.camera_height = 480;
        demand.camera_fps = 30;
        const RateAllocation& a = rates.update(T0, RateSample{}, demand);
        EXPECT_DOUBLE_EQ(a.target_bytes_per_s, target);
        EXPECT_EQ(a.voice_bitrate_bps, c.voice_bps);
        EXPECT_DOUBLE_EQ(a.camera_budget_bytes_per_s, c.camera_budget);
        EXPECT_EQ(a.video_on, c.video_on);
        if (c.video == VideoForm::Vp8) {
            // What the start's target leaves beside the voice: 480x360 at 15 fps.
            EXPECT_EQ(std::make_tuple(a.video_width, a.video_height, a.video_fps), std::make_tuple(480, 360, 15));
            EXPECT_EQ(a.vp8.bitrate_kbps, int(std::lround(c.camera_budget * 8 / 1000)));
        } else {
            EXPECT_EQ(a.video_step, a.jpeg_step);
            EXPECT_EQ(a.video_fps, a.jpeg.fps);
        }
    }
    EXPECT_DOUBLE_EQ(wire_bytes_per_s(VoiceForm::Original, 0), 3850.0 * 1000 / 60);
    EXPECT_EQ(RateAllocation::PRIORITY.front(), StreamKind::Voice);
}
