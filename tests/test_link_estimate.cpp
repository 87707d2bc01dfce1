// The link estimate and the compressed media's bitrates in simulated time: the
// bottleneck filter and the target fed figure by figure (a conservative start, cuts on a
// standing queue, no return to a burst's rate, probes that back off), the video steps and
// the voice's share, and a call over simulated paths of 4 to 0.1 Mbit/s, steady and
// behind a token bucket, whose sender follows the target.
//
// VOSTREL_PRINT_FIGURES=1 prints each simulated call's figures.

#include "media/rate_controller.h"
#include "net/link_estimate.h"
#include "net/send_queue.h"
#include "platform/socket_api.h"
#include "tests/support/simulated_path.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using simulated::SimulatedPath;
const Clock::time_point T0{};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
bool print_figures() { return std::getenv("VOSTREL_PRINT_FIGURES") != nullptr; }

// --- The kernel's delivery rate, over real loopback TCP ---------------------------------

// Reads the sender's figures until `done` holds or two seconds pass.
template <typename Done>
std::optional<TcpLinkInfo> link_info_when(Socket& sender, Done done) {
    std::optional<TcpLinkInfo> info;
    for (int i = 0; i < 200; ++i) {
        info = sender.link_info();
        if (!info || done(*info)) break;
        std::this_thread::sleep_for(10ms);
    }
    return info;
}

TEST(SocketLinkInfo, TheKernelGivesADeliveryRateAndSaysWhenTheSenderHadTooLittleToSend) {
    auto [sender, receiver] = testing_support::connected_pair();
    ASSERT_TRUE(sender->link_info().has_value()) << "this system gives no TCP figures";
    // A short message on an idle connection: the sender had nothing more to send.
    sender->send_all("hello", 5);
    char word[5];
    size_t got = 0;
    while (got < sizeof word) got += receiver->recv(word + got, sizeof word - got);
    const auto idle = link_info_when(*sender, [](const TcpLinkInfo& i) { return i.delivery_rate > 0; });
    ASSERT_TRUE(idle.has_value());
    EXPECT_GT(idle->delivery_rate, 0);
    EXPECT_TRUE(idle->delivery_app_limited);
    // 16 MiB read as fast as it comes: loopback delivers far more than 10 MB/s.
    constexpr int64_t TOTAL = 16 << 20;
    std::thread reader([&receiver] {
        std::vector<char> sink(1 << 16);
        for (int64_t read = 0; read < TOTAL;) read += int64_t(receiver->recv(sink.data(), sink.size()));
    });
    const QByteArray chunk(1 << 16, 'x');
    for (int64_t sent = 0; sent < TOTAL; sent += chunk.size())
        sender->send_all(chunk.constData(), size_t(chunk.size()));
    reader.join();
    const auto bulk = link_info_when(*sender, [](const TcpLinkInfo& i) { return i.queued_bytes == 0; });
    ASSERT_TRUE(bulk.has_value());
    EXPECT_GT(bulk->delivery_rate, 10'000'000);
}

// --- LinkEstimate fed figure by figure ------------------------------------------------

// Feeds an estimate every 50 ms as a sender would see a link: `carried` bytes per second
// acknowledged (the acknowledged total grows by it), the backlog given by `backlog`, and
// the delivery-rate reading given by `reading`. Keeps what it fed and what came out.
struct Feeder {
    using Reading = std::pair<double, bool>;
    struct Step {
        Clock::time_point at;
        double acked, target;
        int64_t probes;
    };
    LinkEstimate estimate{T0};
    Clock::time_point now = T0;
    double acked_total = 0;
    std::deque<std::pair<Clock::time_point, double>> acked_history;
    std::vector<Step> steps;

    template <typename Backlog, typename Carried, typename ReadingOf>
    void run(Clock::duration span, Backlog backlog, Carried carried, ReadingOf reading) {
        for (const auto end = now + span; now < end;) {
            now += 50ms;
            acked_total += carried(now) * 0.05;
            acked_history.emplace_back(now, acked_total);
            while (now - acked_history.front().first > 1s) acked_history.pop_front();
            LinkSample s;
            const auto& [from, total] = acked_history.front();
            s.acked_bytes_per_s = now > from ? (acked_total - total) / seconds(now - from) : 0;
            s.acked_total_bytes = static_cast<int64_t>(acked_total);
            s.backlog_ms = backlog(now);
            s.min_rtt_ms = 20;
            std::tie(s.delivery_rate_bytes_per_s, s.delivery_app_limited) = reading(now);
            estimate.update(now, s);
            steps.push_back({now, s.acked_bytes_per_s, estimate.target_bytes_per_s(), estimate.probes()});
        }
    }
    // A sender that sends the target over a link of `link` bytes per second: the queue
    // stands while the target is above the link's rate.
    template <typename ReadingOf>
    void over_link(Clock::duration span, const double& link, ReadingOf reading) {
        run(
            span, [&](auto) { return estimate.target_bytes_per_s() > link ? 150.0 : 0.0; },
            [&](auto) { return std::min(link, estimate.target_bytes_per_s()); }, reading);
    }
    void over_link(Clock::duration span, const double& link) { over_link(span, link, no_reading); }
    static Reading no_reading(Clock::time_point) { return {0, false}; }
};

TEST(LinkEstimate, StartsConservativelyAndGrowsOnlyAsFarAsTheSenderFollows) {
    // A burst at loopback speed in the first moments reads 100 Mbit/s.
    Feeder f;
    const auto burst = [](Clock::time_point) { return Feeder::Reading{12.5e6, true}; };
    const double start = f.estimate.tuning().start_bytes_per_s;
    const auto follows = [&](auto) { return f.estimate.target_bytes_per_s(); };
    f.run(
        950ms, [](auto) { return 0.0; }, follows, burst);
    EXPECT_DOUBLE_EQ(f.estimate.target_bytes_per_s(), start);
    EXPECT_DOUBLE_EQ(f.estimate.bottleneck_bytes_per_s(), 12.5e6);
    // Past the first second the target rises, each step at most to twice what the
    // sender gets acknowledged, not to the burst's rate.
    f.run(
        2s, [](auto) { return 0.0; }, follows, burst);
    EXPECT_GT(f.estimate.target_bytes_per_s(), 2 * start);
    for (size_t i = 1; i < f.steps.size(); ++i) {
        const auto& s = f.steps[i];
        EXPECT_LE(s.target, std::max(f.steps[i - 1].target, 2 * s.acked) + 1e-6) << seconds(s.at - T0) << " s";
    }
    // A sender that stops using it (the camera off: only the voice) holds it there.
    const double held = f.estimate.target_bytes_per_s();
    f.run(
        10s, [](auto) { return 0.0; }, [](auto) { return 7000.0; }, burst);
    EXPECT_DOUBLE_EQ(f.estimate.target_bytes_per_s(), held);
}

TEST(LinkEstimate, BottleneckIsTheWindowedMaximumOfTheDeliveryRate) {
    struct Reading {
        Clock::duration at;
        double rate;
        bool app_limited;
    };
    struct Case {
        const char* name;
        std::vector<Reading> readings;  // each holds until the next
        Clock::duration until;
        double expected;
    };
    const std::vector<Case> cases = {
        {"an app-limited sample below the maximum does not lower it",
         {{0s, 100000, false}, {1s, 50000, true}},
         20s,
         100000},
        {"an app-limited sample above it raises it", {{0s, 100000, false}, {1s, 150000, true}}, 2s, 150000},
        {"a lower sample from a full path counts once the higher one is out of the window",
         {{0s, 100000, false}, {1s, 50000, false}},
         7s,
         100000},
        {"…and then replaces it", {{0s, 100000, false}, {1s, 50000, false}}, 9s, 50000},
        {"a call that learns nothing new keeps what it knew", {{0s, 100000, false}}, 60s, 100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Feeder f;
        f.run(
            c.until, [](auto) { return 0.0; }, [](auto) { return 0.0; },
            [&](Clock::time_point now) {
                const Reading* r = &c.readings.front();
                for (const Reading& x : c.readings) {
                    if (now - T0 >= x.at) r = &x;
                }
                return Feeder::Reading{r->rate, r->app_limited};
            });
        EXPECT_DOUBLE_EQ(f.estimate.bottleneck_bytes_per_s(), c.expected);
    }
}

TEST(LinkEstimate, CutsWhenTheLinkCarriesLessThanTheTargetWithAQueueWaiting) {
    // Settled on a link of 200 kB/s; then the link carries `carried` while the backlog
    // follows `backlog`.
    struct Case {
        const char* name;
        double carried;  // 0: what the target asks
        double (*backlog)(Clock::duration since_change);
        bool cuts;
    };
    const std::vector<Case> cases = {
        {"the link slowed to 100 kB/s: the queue stands", 100000, [](auto) { return 150.0; }, true},
        {"the link slowed, and pictures skipped keep the queue from standing: it never empties", 100000,
         [](Clock::duration d) { return 25.0 + double((d / 1ms) % 40); }, true},
        {"a queue that stands while the link carries only what the target asks", 0, [](auto) { return 150.0; }, true},
        {"a keyframe's backlog that drains at the link's rate", 200000,
         [](Clock::duration d) { return std::max(0.0, 600.0 - 0.5 * double(d / 1ms)); }, false},
        {"a queue that never empties while the link carries more than the target", 200000,
         [](Clock::duration d) { return 25.0 + double((d / 1ms) % 40); }, false},
        {"a backlog that comes and goes with each picture", 0,
         [](Clock::duration d) { return double((d / 1ms) % 100); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Feeder f;
        const double link = 200000;
        f.over_link(6s, link);
        const double before = f.estimate.target_bytes_per_s();
        ASSERT_GE(before, 0.75 * link);
        ASSERT_LE(before, 0.9 * link);
        ASSERT_EQ(f.estimate.probes(), 0);
        const auto change = f.now;
        std::optional<std::pair<Clock::duration, double>> first_cut;  // when, to what
        f.run(
            1500ms, [&](Clock::time_point now) { return c.backlog(now - change); },
            [&](Clock::time_point) { return c.carried > 0 ? c.carried : before; },
            [&](Clock::time_point now) {
                if (!first_cut && f.estimate.target_bytes_per_s() < before) {
                    first_cut = {now - change, f.estimate.target_bytes_per_s()};
                }
                return Feeder::Reading{0, false};
            });
        if (!c.cuts) {
            EXPECT_FALSE(first_cut.has_value());
            EXPECT_DOUBLE_EQ(f.estimate.target_bytes_per_s(), before);
            continue;
        }
        ASSERT_TRUE(first_cut.has_value());
        EXPECT_LE(first_cut->first, 1100ms);
        // Straight to the share of what the link carried, not step by step.
        const double carried = c.carried > 0 ? c.carried : before;
        EXPECT_NEAR(first_cut->second, 0.85 * carried, 0.01 * carried);
    }
}

TEST(LinkEstimate, ABurstThatFooledTheDeliveryRateDoesNotPushTheTargetBackUp) {
    // Behind a token bucket the kernel's reading stays at the first burst's 2 MB/s (while
    // the sender is app-limited the kernel keeps the highest sample), and the link carries
    // 100 kB/s.
    Feeder f;
    const double link = 100000;
    const auto sticky_burst = [](Clock::time_point) { return Feeder::Reading{2e6, true}; };
    f.over_link(4s, link, sticky_burst);
    ASSERT_GE(f.estimate.cuts(), 1);
    EXPECT_GE(f.estimate.target_bytes_per_s(), 0.7 * link);
    EXPECT_LE(f.estimate.target_bytes_per_s(), 0.9 * link);
    // Five minutes later: the target stayed at the share of what the link carried but for
    // the probes, which went little above the link's rate and came ever more seldom…
    f.steps.clear();
    f.over_link(300s, link, sticky_burst);
    double highest = 0;
    std::vector<Clock::time_point> probe_starts;
    for (size_t i = 0; i < f.steps.size(); ++i) {
        highest = std::max(highest, f.steps[i].target);
        if (i > 0 && f.steps[i].probes > f.steps[i - 1].probes) probe_starts.push_back(f.steps[i].at);
    }
    EXPECT_LT(highest, 1.1 * link);
    ASSERT_GE(probe_starts.size(), 4u);
    for (size_t i = 2; i < probe_starts.size(); ++i) {
        const auto gap = probe_starts[i] - probe_starts[i - 1];
        EXPECT_GE(gap, std::min<Clock::duration>((probe_starts[i - 1] - probe_starts[i - 2]) * 3 / 2,
                                                 f.estimate.tuning().max_probe_wait))
            << "probe " << i;
    }
    // …and the bottleneck is what the link carried while the queue stood, the burst
    // long out of the window: the kernel's unchanged reading is no new sample.
    EXPECT_NEAR(f.estimate.bottleneck_bytes_per_s(), link, 0.03 * link);
}

TEST(LinkEstimate, AProbeFindsALinkThatGotFaster) {
    Feeder f;
    double link = 100000;
    f.over_link(6s, link);
    ASSERT_LE(f.estimate.target_bytes_per_s(), 0.9 * link);
    link = 400000;
    f.over_link(60s, link);
    EXPECT_GT(f.estimate.target_bytes_per_s(), 0.7 * link);
    EXPECT_LT(f.estimate.target_bytes_per_s(), 1.05 * link);
    EXPECT_NEAR(f.estimate.measured_bytes_per_s(), link, 0.03 * link);
}

// --- VideoBitrate and the voice -------------------------------------------------------

double kbps_to_bytes(double kbps) { return kbps * 1000.0 / 8.0; }

TEST(VideoBitrate, StepsAreOrderedAndComeUpAboveTheirLeast) {
    const auto& steps = VideoBitrate::STEPS;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(steps[i].min_kbps, steps[i].max_kbps);
        // Just come up, a small dip must not send it straight back down.
        EXPECT_GE(steps[i].up_kbps, steps[i].min_kbps * 3 / 2);
        if (i + 1 == steps.size()) continue;
        const auto& lower = steps[i + 1];
        EXPECT_GE(steps[i].width * steps[i].height * steps[i].fps, lower.width * lower.height * lower.fps);
        // Up only once the step below has all the bits it can use.
        EXPECT_GT(steps[i].up_kbps, lower.max_kbps);
    }
    EXPECT_GE(steps.back().min_kbps, 30);
}

TEST(VideoBitrate, FirstChoiceFollowsTheBudget) {
    struct Case {
        double budget_kbps;
        CompressedVideoSettings expected;
    };
    const std::vector<Case> cases = {
        {3000, {640, 480, 30, 1500}},
        {1000, {640, 480, 30, 1000}},
        {950, {640, 480, 15, 800}},
        {800, {480, 360, 15, 600}},
        {400, {480, 360, 15, 400}},
        {300, {480, 360, 15, 300}},
        {240, {480, 360, 10, 220}},
        {120, {320, 240, 10, 120}},
        {50, {320, 240, 5, 50}},
        {40, {}},
        {0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.budget_kbps);
        VideoBitrate video;
        video.set_camera(640, 480, 30);
        EXPECT_EQ(video.update(T0, kbps_to_bytes(c.budget_kbps)), c.expected);
    }
    // A call's first moments, before the link has shown anything: what the start target
    // leaves beside the voice is a whole 480x360 picture at 15 fps, as the original form
    // sends, not a step that then takes seconds to climb.
    const double start = LinkEstimate::Tuning{}.start_bytes_per_s;
    VideoBitrate video;
    video.set_camera(640, 480, 30);
    const CompressedVideoSettings first = video.update(T0, video_budget_bytes_per_s(start, voice_bitrate_bps(start)));
    EXPECT_EQ(std::make_tuple(first.width, first.height, first.fps), std::make_tuple(480, 360, 15));
}

TEST(VideoBitrate, BitrateFirstThenDownAtOnceAndUpOnlyAfterTheBudgetHolds) {
    VideoBitrate video;
    video.set_camera(640, 480, 30);
    auto t = T0;
    const auto at = [&](double kbps, Clock::duration after = 100ms) {
        t += after;
        return video.update(t, kbps_to_bytes(kbps));
    };
    ASSERT_EQ(at(500), (CompressedVideoSettings{480, 360, 15, 500}));
    // Within the step, the bitrate follows the budget down to the step's least…
    EXPECT_EQ(at(200), (CompressedVideoSettings{480, 360, 15, 200}));
    EXPECT_EQ(at(150), (CompressedVideoSettings{480, 360, 15, 150}));
    // …below it, at once as far down as needed.
    EXPECT_EQ(at(90), (CompressedVideoSettings{320, 240, 10, 90}));
    EXPECT_EQ(at(20), CompressedVideoSettings{});
    // Up one step at a time, each after the budget held above its threshold for 5 s.
    const int64_t changes = video.changes();
    for (int i = 0; i < 50; ++i) at(2000);
    EXPECT_TRUE(video.settings().off()) << "4.9 s";
    at(2000);
    EXPECT_EQ(video.settings(), (CompressedVideoSettings{320, 240, 5, 80}));
    // A budget that swings around the next step's threshold never holds it long enough.
    for (int i = 0; i < 60; ++i) at(i % 40 < 20 ? 120 : 90);
    EXPECT_EQ(video.step(), VideoBitrate::OFF - 1);
    EXPECT_EQ(video.changes(), changes + 1);
    // The budget holding well above the top for a minute climbs the whole ladder.
    for (int i = 0; i < 600; ++i) at(5000);
    EXPECT_EQ(video.settings(), (CompressedVideoSettings{640, 480, 30, 1500}));
    EXPECT_EQ(video.changes(), changes + 1 + 5);
}

TEST(VideoBitrate, NeverAsksMoreThanTheCameraGives) {
    struct Case {
        const char* name;
        int width, height, fps;
        double budget_kbps;
        CompressedVideoSettings expected;
    };
    const std::vector<Case> cases = {
        {"640x480 at 30 fps: everything", 640, 480, 30, 5000, {640, 480, 30, 1500}},
        {"a 480x360 camera", 480, 360, 30, 5000, {480, 360, 15, 600}},
        {"a 640x480 camera at 15 fps", 640, 480, 15, 5000, {640, 480, 15, 1500}},
        {"a 320x240 camera", 320, 240, 30, 5000, {320, 240, 10, 150}},
        {"a camera smaller than every step", 160, 120, 30, 5000, {160, 120, 5, 80}},
        {"a wide camera", 1280, 720, 30, 5000, {640, 480, 30, 1500}},
        {"nothing known", 0, 0, 0, 5000, {640, 480, 30, 1500}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoBitrate video;
        video.set_camera(c.width, c.height, c.fps);
        auto t = T0;
        for (int i = 0; i < 600; ++i) video.update(t += 100ms, kbps_to_bytes(c.budget_kbps));
        EXPECT_EQ(video.settings(), c.expected);
    }
    // A camera that shrinks during the call takes the video down with it at once.
    VideoBitrate video;
    video.set_camera(640, 480, 30);
    video.update(T0, kbps_to_bytes(1200));
    ASSERT_EQ(video.settings().width, 640);
    video.set_camera(320, 240, 30);
    EXPECT_EQ(video.update(T0 + 100ms, kbps_to_bytes(1200)), (CompressedVideoSettings{320, 240, 10, 150}));
}

TEST(VoiceBitrate, TheVoiceComesFirstAndTheVideoGetsWhatRemains) {
    struct Case {
        double target_kbps;
        int voice_bps;
    };
    const std::vector<Case> cases = {
        {2000, 32000}, {100, 32000}, {46, 32000}, {45, 16000}, {26, 16000}, {25, 10000}, {10, 10000}, {0, 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target_kbps);
        const double target = kbps_to_bytes(c.target_kbps);
        const int voice = voice_bitrate_bps(target);
        EXPECT_EQ(voice, c.voice_bps);
        EXPECT_DOUBLE_EQ(video_budget_bytes_per_s(target, voice),
                         std::max(0.0, target - wire_bytes_per_s(VoiceForm::Opus, voice)));
    }
}

// --- A call over a simulated path -----------------------------------------------------

enum class VideoSource {
    FillsTheBudget,  // a VP8 stream at whatever bitrate the budget allows (30, 15 or 10 fps)
    Steps,           // the steps of VideoBitrate, from a 640x480 camera at 30 fps
};

struct PathCase {
    const char* name;
    double mbit;
    int64_t bucket_bytes;  // 0: a plain link
    double rtt_ms = 20;
    bool local_shaper = false;
    // The link is read just after a picture is posted, before the sender has taken it (as
    // the media thread does), rather than before.
    bool read_after_picture = false;
};

struct CallFigures {
    struct Point {
        Clock::time_point at;
        // The link's rate in the target's terms: the payload it carries for the mix of
        // packets of the last second, without their IPv4 and TCP headers.
        double link;
        double target, bottleneck, backlog_ms;
        int step;
        int voice_bps;
    };
    std::vector<Point> points;  // every 50 ms
    int64_t audio_dropped = 0;
    int64_t audio_sent = 0;
    int64_t frames_made = 0;
    int64_t frames_skipped = 0;
    int64_t cuts = 0;
    int64_t probes = 0;
    CompressedVideoSettings last_video;
};

// A call over the path: voice every 20 ms at voice_bitrate_bps(target), pictures as the
// source makes them (only while the queue wants one, as the camera sender does; the
// first picture and each after a size change a keyframe of 300 ms of bitrate, the others
// within ±30 % of their share), all through the real send queue.
CallFigures simulate(const PathCase& path_case, VideoSource source, Clock::duration length) {
    SimulatedPath path(path_case.mbit * 1e6, path_case.bucket_bytes, path_case.rtt_ms, path_case.local_shaper);
    SendQueue queue;
    LinkEstimate estimate(T0);
    VideoBitrate video;
    video.set_camera(640, 480, 30);
    CallFigures out;
    int voice_bps = voice_bitrate_bps(estimate.target_bytes_per_s());
    CompressedVideoSettings settings =
        video.update(T0, video_budget_bytes_per_s(estimate.target_bytes_per_s(), voice_bps));
    std::optional<std::pair<int, int>> encoder_size;
    Clock::time_point next_frame = T0;
    uint32_t noise = 12345;
    std::deque<std::pair<int64_t, int64_t>> passed;  // over the last second
    double share = 1;
    for (auto now = T0; now < T0 + length; now = path.now()) {
        const auto ms = (now - T0) / 1ms;
        if (ms % 20 == 0) {
            queue.push(SendKind::Audio, DataPacketType::MEDIA, QByteArray(voice_bps / 400 + 7, 'a'), now);
            ++out.audio_sent;
        }
        const auto read_link = [&] {
            if (ms % 50 != 0) return;
            estimate.update(now, link_sample(path.state(), queue, now));
            const double target = estimate.target_bytes_per_s();
            voice_bps = voice_bitrate_bps(target);
            const double budget = video_budget_bytes_per_s(target, voice_bps);
            if (source == VideoSource::Steps) {
                settings = video.update(now, budget);
            } else {
                const int kbps = std::max(1, int(budget * 8 / 1000));
                settings = {640, 480, kbps >= 600 ? 30 : kbps >= 150 ? 15 : 10, kbps};
            }
            passed.emplace_back(path.passed(), path.segments());
            if (passed.size() > 20) passed.pop_front();
            const double payload = double(passed.back().first - passed.front().first);
            const double headers = double(SimulatedPath::HEADERS * (passed.back().second - passed.front().second));
            if (payload > 0) share = payload / (payload + headers);
            out.points.push_back({now, share * path_case.mbit * 1e6 / 8, target, estimate.bottleneck_bytes_per_s(),
                                  queue.backlog_ms(), source == VideoSource::Steps ? video.step() : 0, voice_bps});
        };
        if (!path_case.read_after_picture) read_link();
        if (now >= next_frame) {
            if (settings.off()) {
                next_frame = now + 100ms;
            } else {
                next_frame = now + std::chrono::milliseconds(1000 / settings.fps);
                if (!queue.video_wanted(now)) {
                    ++out.frames_skipped;
                } else {
                    const double bytes_per_s = settings.bitrate_kbps * 1000.0 / 8.0;
                    const std::pair size{settings.width, settings.height};
                    double frame = 0;
                    if (encoder_size != size) {
                        encoder_size = size;
                        frame = 0.3 * bytes_per_s;
                    } else {
                        noise = noise * 1103515245u + 12345u;
                        frame = bytes_per_s / settings.fps * (0.7 + 0.6 * double((noise >> 16) & 0x7fff) / 32767.0);
                    }
                    queue.push(SendKind::VideoStream, DataPacketType::MEDIA, QByteArray(qsizetype(frame) + 14, 'v'),
                               now);
                    ++out.frames_made;
                }
            }
        }
        if (path_case.read_after_picture) read_link();
        while (auto packet = queue.next(path.state(), now)) path.write(packet->wire_size());
        path.tick();
    }
    out.audio_dropped = queue.counters().audio_dropped;
    out.cuts = estimate.cuts();
    out.probes = estimate.probes();
    out.last_video = settings;
    return out;
}

const std::vector<PathCase>& path_cases() {
    static const std::vector<PathCase> cases = [] {
        std::vector<PathCase> out;
        for (const double mbit : {4.0, 2.0, 1.0, 0.4, 0.2, 0.1}) {
            out.push_back({"steady", mbit, 0});
            out.push_back({"token bucket of 32 KiB", mbit, 32 * 1024});
        }
        out.push_back({"token bucket of 32 KiB on the sending host", 1.0, 32 * 1024, 20, true});
        out.push_back({"steady, 120 ms round trip", 1.0, 0, 120});
        out.push_back({"token bucket of 32 KiB, 120 ms round trip", 0.4, 32 * 1024, 120});
        return out;
    }();
    return cases;
}

// When the target entered the band [low, high] of the link's rate for good (to stay at
// least `hold`); nullopt if it never did.
std::optional<Clock::duration> settled_at(const CallFigures& run, double low, double high, Clock::duration hold) {
    std::optional<Clock::time_point> since;
    for (const auto& p : run.points) {
        const bool in = p.target >= low * p.link && p.target <= high * p.link;
        if (!in) {
            since.reset();
        } else if (!since) {
            since = p.at;
        }
        if (since && p.at - *since >= hold) return *since - T0;
    }
    return std::nullopt;
}

TEST(LinkEstimateOnSimulatedPaths, TargetSettlesWithinTheLinkRateAndTheQueueStaysShort) {
    constexpr auto LENGTH = 120s;
    for (const PathCase& c : path_cases()) {
        SCOPED_TRACE(testing::Message() << c.mbit << " Mbit/s, " << c.name);
        const CallFigures run = simulate(c, VideoSource::FillsTheBudget, LENGTH);
        // Against the link's rate in the target's terms (Point::link: a third of a
        // 0.1 Mbit/s link goes to the headers of 50 voice packets a second).
        const auto settled = settled_at(run, 0.70, 0.95, 5s);
        ASSERT_TRUE(settled.has_value());
        // The call's start: how long the target was above the link. And, throughout, how
        // long it stayed above the link once the queue began to stand.
        double over_at_start = 0, slowest_reaction = 0;
        std::optional<Clock::time_point> standing_over;
        // Settled: in the band, the highest, the backlog.
        double in_band = 0, after = 0, highest = 0, backlog_sum = 0, backlog_late = 0, long_backlog = 0, share = 0;
        std::vector<double> targets;
        int late_points = 0;
        for (const auto& p : run.points) {
            const double ratio = p.target / p.link;
            if (p.at - T0 < 10s && ratio > 1) over_at_start += 0.05;
            if (ratio <= 1) {
                standing_over.reset();
            } else if (standing_over) {
                slowest_reaction = std::max(slowest_reaction, seconds(p.at - *standing_over));
            } else if (p.backlog_ms > 50) {
                standing_over = p.at;
            }
            if (p.at - T0 < *settled) continue;
            after += 0.05;
            in_band += ratio >= 0.70 && ratio <= 0.95 ? 0.05 : 0;
            highest = std::max(highest, ratio);
            targets.push_back(ratio);
            share += p.link / (c.mbit * 1e6 / 8);
            backlog_sum += p.backlog_ms;
            long_backlog += p.backlog_ms > 100 ? 0.05 : 0;
            if (p.at - T0 >= LENGTH - 30s) {
                backlog_late += p.backlog_ms;
                ++late_points;
            }
        }
        std::sort(targets.begin(), targets.end());
        const double median = targets[targets.size() / 2];
        const double mean_backlog = backlog_sum / double(targets.size());
        const double late_backlog = backlog_late / late_points;
        if (print_figures()) {
            std::printf(
                "%-4.1f Mbit/s %-44s payload %4.2f | settled %4.2f s | start over %4.2f s | slowest reaction "
                "%4.2f s | in band %5.1f %% | median %4.2f | highest %4.2f | backlog %4.1f / late %4.1f ms, over "
                "100 ms %4.1f %% | cuts %lld, probes %lld | audio lost %lld\n",
                c.mbit, c.name, share / double(targets.size()), seconds(*settled), over_at_start, slowest_reaction,
                100 * in_band / after, median, highest, mean_backlog, late_backlog, 100 * long_backlog / after,
                (long long)run.cuts, (long long)run.probes, (long long)run.audio_dropped);
        }
        EXPECT_LE(*settled, 6s);
        // A plain link shows a target that is too high at once. A token bucket hides it
        // until its burst is spent (32 KiB is 2.6 s of a 0.1 Mbit/s link); from then on the
        // queue brings the target down as quickly.
        if (c.bucket_bytes == 0) {
            EXPECT_LE(over_at_start, 1.0);
        }
        EXPECT_LE(slowest_reaction, 1.0);
        // Settled: in the band but for the probes' short looks above it. A probe goes
        // little above the link, but for one behind a token bucket: the bucket, refilled
        // while the call sent less than the link's rate, carries the difference until it is
        // empty (32 KiB lasts seconds at 0.1 Mbit/s), and the probe goes on meanwhile.
        EXPECT_GE(in_band / after, c.bucket_bytes == 0 ? 0.85 : 0.78);
        EXPECT_GE(median, 0.75);
        EXPECT_LE(median, 0.95);
        EXPECT_LE(highest, c.bucket_bytes == 0 ? 1.15 : 1.6);
        // The queue: short on average, not growing, and seldom long.
        EXPECT_LE(mean_backlog, 20);
        EXPECT_LE(late_backlog, 20);
        EXPECT_LE(long_backlog / after, 0.02);
        EXPECT_LE(run.audio_dropped, run.audio_sent / 100);
    }
}

TEST(LinkEstimateOnSimulatedPaths, VideoStepsSettleAndTheVoiceKeepsItsShare) {
    struct Case {
        PathCase path;
        // The band the settled video lies in: least and most picture width and frame rate
        // (all 0: the video off).
        int least_width, least_fps, most_width, most_fps;
        int least_voice_bps;
    };
    const std::vector<Case> cases = {
        {{"steady", 4.0, 0}, 640, 30, 640, 30, 32000},
        {{"steady, read just after each picture", 20.0, 0, 1, false, true}, 640, 30, 640, 30, 32000},
        {{"steady, read just after each picture", 1.0, 0, 20, false, true}, 480, 15, 480, 15, 32000},
        {{"steady", 1.0, 0}, 480, 15, 480, 15, 32000},
        {{"token bucket of 32 KiB", 1.0, 32 * 1024}, 480, 15, 480, 15, 32000},
        {{"steady", 0.4, 0}, 320, 10, 480, 15, 32000},
        {{"token bucket of 32 KiB", 0.4, 32 * 1024}, 320, 10, 480, 15, 32000},
        {{"steady", 0.2, 0}, 320, 5, 480, 10, 32000},
        {{"steady", 0.1, 0}, 0, 0, 0, 0, 10000},
        {{"token bucket of 32 KiB", 0.1, 32 * 1024}, 0, 0, 0, 0, 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.path.mbit << " Mbit/s, " << c.path.name);
        const CallFigures run = simulate(c.path, VideoSource::Steps, 90s);
        // From 20 s on: the voice never below its least.
        std::vector<int> steps;
        int lowest_voice = 1 << 30;
        int late_step = -1;
        for (const auto& p : run.points) {
            if (p.at - T0 < 20s) continue;
            if (steps.empty() || steps.back() != p.step) steps.push_back(p.step);
            lowest_voice = std::min(lowest_voice, p.voice_bps);
            if (p.at - T0 >= 50s && late_step != p.step) late_step = late_step == -1 ? p.step : -2;
        }
        const CompressedVideoSettings& v = run.last_video;
        if (print_figures()) {
            std::printf("%-4.1f Mbit/s %-24s video %dx%d@%d %d kbit/s, voice %d, steps after 20 s:", c.path.mbit,
                        c.path.name, v.width, v.height, v.fps, v.bitrate_kbps, run.points.back().voice_bps);
            for (const int s : steps) std::printf(" %d", s);
            std::printf(", pictures skipped %lld of %lld, audio lost %lld\n", (long long)run.frames_skipped,
                        (long long)(run.frames_made + run.frames_skipped), (long long)run.audio_dropped);
        }
        // Settled: at most one change after 20 s (a budget close to a step's least may
        // fall below it as a probe's cut measures the link anew), none in the last 40 s.
        EXPECT_LE(steps.size(), 2u);
        EXPECT_EQ(run.points.back().step, late_step);
        EXPECT_GE(v.width, c.least_width);
        EXPECT_LE(v.width, c.most_width);
        EXPECT_GE(v.fps, c.least_fps);
        EXPECT_LE(v.fps, c.most_fps);
        EXPECT_GE(lowest_voice, c.least_voice_bps);
        EXPECT_LE(run.audio_dropped, run.audio_sent / 100);
    }
}

}  // namespace
