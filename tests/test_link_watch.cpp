// The link watch in simulated time: the owner notices arrivals and acknowledgements only
// at its ticks (every 250 ms, as the call controller does), so each schedule below is
// fed the same way. A link that stops must be told within 1.5 s of its last byte, and a
// peer that goes quiet by choice, or never sent steadily, must never be called cut off.

#include "net/link_watch.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Clock = LinkWatch::Clock;
using std::chrono::milliseconds;

namespace {

const Clock::time_point T0{};

// What happens on the link, millisecond by millisecond of simulated time.
struct Schedule {
    std::function<bool(milliseconds)> peer_sends = [](milliseconds) { return false; };
    std::function<bool(milliseconds)> acked = [](milliseconds) { return false; };
    std::function<milliseconds(milliseconds)> stalled = [](milliseconds) { return 0ms; };
};

// Each change of interrupted(): when, and to what.
struct Change {
    milliseconds at;
    bool interrupted;
};

std::vector<Change> run(LinkWatch& watch, const Schedule& s, milliseconds from, milliseconds until) {
    std::vector<Change> changes;
    bool arrived = false, acked = false;
    for (milliseconds t = from; t < until; t += 1ms) {
        arrived = arrived || s.peer_sends(t);
        acked = acked || s.acked(t);
        if (t.count() % LinkWatch::TICK.count() != 0) continue;
        if (std::exchange(arrived, false)) watch.bytes_arrived(T0 + t);
        if (std::exchange(acked, false)) watch.acknowledged(T0 + t);
        if (watch.tick(T0 + t, s.stalled(t))) changes.push_back({t, watch.interrupted()});
    }
    return changes;
}

// A packet every `period` from `from` until (not including) `until`.
std::function<bool(milliseconds)> every(milliseconds period, milliseconds from, milliseconds until) {
    return [=](milliseconds t) { return t >= from && t < until && (t - from).count() % period.count() == 0; };
}

// The last packet of `every(period, from, until)`.
milliseconds last_of(milliseconds period, milliseconds from, milliseconds until) {
    return from + ((until - 1ms - from) / period) * period;
}

}  // namespace

// A peer that sent steadily, whatever its rhythm (Opus every 20 ms, the original
// format's 60 ms blocks, a muted peer's pictures at 2 fps), and whose bytes then stop
// while nothing of ours is acknowledged either: told within 1.5 s of the last byte, not
// before a second of silence, and over at the first byte after.
TEST(LinkWatch, ASteadyPeerFallingSilentIsToldWithinOneAndAHalfSecondsAndClearsOnTheNextByte) {
    struct Case {
        const char* name;
        milliseconds period;
    };
    for (const Case& c :
         {Case{"Opus frames", 20ms}, Case{"original-format blocks", 60ms}, Case{"pictures only, 2 fps", 500ms}}) {
        SCOPED_TRACE(c.name);
        LinkWatch watch;
        const milliseconds cut = 5000ms, back = 9000ms;
        Schedule s;
        const auto before = every(c.period, 0ms, cut), after = every(c.period, back, 12000ms);
        s.peer_sends = [=](milliseconds t) { return before(t) || after(t); };
        const std::vector<Change> changes = run(watch, s, 0ms, 12000ms);
        ASSERT_EQ(changes.size(), 2u);
        const milliseconds last_byte = last_of(c.period, 0ms, cut);
        EXPECT_TRUE(changes[0].interrupted);
        EXPECT_GE(changes[0].at - last_byte, LinkWatch::SILENCE);
        EXPECT_LE(changes[0].at - last_byte, 1500ms);
        EXPECT_FALSE(changes[1].interrupted);
        EXPECT_GE(changes[1].at, back);
        EXPECT_LE(changes[1].at, back + LinkWatch::TICK);
    }
}

// Silence that proves nothing is never called an interruption.
TEST(LinkWatch, SilenceThatProvesNothingIsNeverAnInterruption) {
    struct Case {
        const char* name;
        Schedule schedule;
    };
    std::vector<Case> cases;
    {
        // The peer mutes and stops its camera; our own audio goes on and is acknowledged.
        Schedule s;
        s.peer_sends = every(20ms, 0ms, 4000ms);
        s.acked = every(20ms, 0ms, 20000ms);
        cases.push_back({"peer quiet by choice, our data acknowledged", s});
    }
    {
        // Neither side sends media: a nickname, then a chat line now and then.
        Schedule s;
        s.peer_sends = every(3000ms, 0ms, 20000ms);
        cases.push_back({"peer that never sent steadily", s});
    }
    {
        // A stream with gaps longer than a steady one has (a picture every 0.9 s).
        Schedule s;
        s.peer_sends = every(900ms, 0ms, 20000ms);
        cases.push_back({"uneven stream", s});
    }
    {
        // The peer's stream stops for less than the silence that counts (a lossy hop's
        // retransmission), then goes on.
        Schedule s;
        const auto a = every(20ms, 0ms, 4000ms), b = every(20ms, 4800ms, 20000ms);
        s.peer_sends = [=](milliseconds t) { return a(t) || b(t); };
        cases.push_back({"a pause shorter than the silence", s});
    }
    {
        // Our data waits a little longer than a round trip now and then: a slow link, not a cut.
        Schedule s;
        s.peer_sends = every(20ms, 0ms, 20000ms);
        s.stalled = [](milliseconds t) { return milliseconds(t.count() % 1000 < 500 ? 600 : 0); };
        cases.push_back({"short stalls of ours", s});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkWatch watch;
        EXPECT_TRUE(run(watch, c.schedule, 0ms, 20000ms).empty());
        EXPECT_FALSE(watch.interrupted());
    }
}

// Data of ours that waits unacknowledged for a second is a stall even when the peer
// sends nothing at all (a muted peer without a camera); it ends when the data moves.
TEST(LinkWatch, OurOwnDataUnacknowledgedForASecondIsAnInterruption) {
    LinkWatch watch;
    Schedule s;
    s.stalled = [](milliseconds t) { return t >= 3000ms && t < 8000ms ? t - 3000ms : 0ms; };
    const std::vector<Change> changes = run(watch, s, 0ms, 10000ms);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_TRUE(changes[0].interrupted);
    EXPECT_EQ(changes[0].at, 3000ms + LinkWatch::STALL);
    EXPECT_FALSE(changes[1].interrupted);
    EXPECT_EQ(changes[1].at, 8000ms);
}

// Acknowledgements coming again end an interruption told from the peer's silence even
// before the peer's own bytes do (the link carries; the peer is quiet).
TEST(LinkWatch, AcknowledgementsComingBackEndAnInterruption) {
    LinkWatch watch;
    Schedule s;
    s.peer_sends = every(20ms, 0ms, 3000ms);
    s.acked = every(20ms, 6000ms, 9000ms);
    const std::vector<Change> changes = run(watch, s, 0ms, 9000ms);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_TRUE(changes[0].interrupted);
    EXPECT_FALSE(changes[1].interrupted);
    EXPECT_EQ(changes[1].at, 6000ms);
}

// After a cut the stream comes back as it was: a second cut soon after is told as fast as
// the first, without two seconds of steadiness learnt again. A pause the peer chose (no
// interruption was told) ends its steadiness: the silence after it proves nothing until
// the stream has been steady again.
TEST(LinkWatch, SteadinessSurvivesACutButNotAChosenPause) {
    {
        SCOPED_TRACE("two cuts");
        LinkWatch watch;
        Schedule s;
        const auto a = every(20ms, 0ms, 3000ms), b = every(20ms, 6000ms, 6500ms);
        s.peer_sends = [=](milliseconds t) { return a(t) || b(t); };
        const std::vector<Change> changes = run(watch, s, 0ms, 10000ms);
        ASSERT_EQ(changes.size(), 3u);
        EXPECT_TRUE(changes[2].interrupted);
        EXPECT_LE(changes[2].at - last_of(20ms, 6000ms, 6500ms), 1500ms);
    }
    {
        SCOPED_TRACE("a chosen pause, then a short burst");
        LinkWatch watch;
        Schedule s;
        // Our data is acknowledged through the pause, so the pause is the peer's choice.
        s.peer_sends = [=](milliseconds t) { return every(20ms, 0ms, 3000ms)(t) || every(20ms, 6000ms, 7000ms)(t); };
        s.acked = every(20ms, 0ms, 6000ms);
        EXPECT_TRUE(run(watch, s, 0ms, 12000ms).empty());
        EXPECT_FALSE(watch.peer_steady());
    }
}
