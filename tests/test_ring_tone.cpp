// The ring tone: its samples (bursts that rise and fall without a click, a release that
// fades out), and a real window ringing on the test speaker, recorded at its sink's monitor
// while a raw caller on loopback waits with its name sent.

#include "devices/hardware_manager.h"
#include "media/ring_tone.h"
#include "media/voice_format.h"
#include "tests/call_fixture.h"
#include "tests/support/audio_test_support.h"

#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <functional>

using namespace audio_test;
using namespace call_fixture;
using testing_support::ConsoleLog;
using testing_support::use_devices;
using testing_support::wait_until;

namespace {

std::vector<float> synthesise(RingSynth& synth, long long frames) {
    std::vector<float> out(static_cast<size_t>(frames));
    // In the callback's odd slices, so that nothing depends on buffer boundaries.
    for (long long done = 0; done < frames;) {
        const long long n = std::min(frames - done, 317LL);
        synth.fill(out.data() + done, static_cast<unsigned long>(n));
        done += n;
    }
    return out;
}

float peak(const std::vector<float>& s, size_t from, size_t to) {
    float p = 0.0f;
    for (size_t i = from; i < std::min(to, s.size()); ++i) p = std::max(p, std::abs(s[i]));
    return p;
}

}  // namespace

TEST(RingSynth, BurstsFollowTheCadenceAndNeitherStartNorEndClicks) {
    constexpr int RATE = VOICE_SAMPLE_RATE;
    const size_t edge = RATE * RingSynth::EDGE_MS / 1000;
    for (const RingCadence& cadence : {ring_cadence(), call_waiting_cadence()}) {
        SCOPED_TRACE(cadence.frequencies_hz.size() == 2 ? "ring" : "call waiting");
        RingSynth synth(cadence, RATE);
        long long cycle = 0;
        for (int ms : cadence.segments_ms) cycle += RATE * ms / 1000;
        const std::vector<float> s = synthesise(synth, 2 * cycle);

        size_t at = 0;
        for (int round = 0; round < 2; ++round) {
            for (size_t seg = 0; seg < cadence.segments_ms.size(); ++seg) {
                const size_t len = static_cast<size_t>(RATE * cadence.segments_ms[seg] / 1000);
                if (seg % 2 == 1) {
                    EXPECT_EQ(peak(s, at, at + len), 0.0f) << "sound in the pause at sample " << at;
                } else {
                    // Silent at both ends, rising over the edge, full in the middle.
                    EXPECT_LT(peak(s, at, at + 8), 0.01f * cadence.level) << "burst starts with a click at " << at;
                    EXPECT_LT(peak(s, at + len - 8, at + len), 0.01f * cadence.level) << "burst ends with a click";
                    EXPECT_NEAR(peak(s, at + edge, at + len - edge), cadence.level, 0.05f * cadence.level);
                    EXPECT_LE(peak(s, at, at + len), cadence.level * 1.001f);
                }
                at += len;
            }
        }

        // Released in the middle of a burst: it fades out over the edge, then stays silent.
        RingSynth released(cadence, RATE);
        const long long mid_burst = RATE * cadence.segments_ms[0] / 2000;
        const std::vector<float> before = synthesise(released, mid_burst);
        released.release();
        EXPECT_FALSE(released.finished());
        const std::vector<float> after = synthesise(released, 2 * cycle);
        EXPECT_TRUE(released.finished());
        EXPECT_GT(peak(before, before.size() - edge, before.size()), 0.9f * cadence.level);
        // No step at the release: the next sample moves no further than the tone itself does.
        float largest_step = 0.0f;
        for (size_t i = before.size() - edge; i < before.size(); ++i) {
            largest_step = std::max(largest_step, std::abs(before[i] - before[i - 1]));
        }
        EXPECT_LE(std::abs(after[0] - before.back()), largest_step * 1.01f);
        EXPECT_GT(peak(after, 0, edge / 2), 0.3f * cadence.level);
        EXPECT_EQ(peak(after, edge + 1, after.size()), 0.0f);
    }
}

namespace {

// Longer than the ring's whole cycle: a tone still going would be heard in it.
constexpr int SILENT_MS = 5000;

// A window B that plays on the test speaker, recorded at its sink's monitor. Callers are
// raw sockets on loopback that send their name and wait.
class RingAtTheSpeaker : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(devices.problem().isEmpty()) << devices.problem().toStdString();
        // No session bus for these windows: the notification's absence costs nothing.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vostrel-test-bus");
    }

    void open(bool auto_answer) {
        b = open_window(log, auto_answer);
        use_devices(*b, NO_CAMERA, NO_MICROPHONE, TEST_SPEAKER);
        at_b = std::make_unique<MonitorRecorder>(devices.speaker_monitor());
        ASSERT_TRUE(at_b->wait_for_first_samples());
    }

    // Waits until the monitor has heard the cadence repeat after sample `from`: a burst,
    // the long pause and the start of the next burst. Returns what was heard, from the
    // first burst on.
    std::vector<float> hear_ringing(size_t from, double threshold, double pause_ms) {
        std::vector<float> heard;
        wait_until(
            [&] {
                heard = loud_part(heard_since(from), MonitorRecorder::RATE, threshold);
                for (const Gap& g : gaps(heard, MonitorRecorder::RATE, threshold)) {
                    if (g.length_ms >= pause_ms) return true;
                }
                return false;
            },
            30000);
        return heard;
    }

    // Waits until the monitor has delivered SILENT_MS of sound after sample `from` (its
    // own clock, however late the recorder hands it on).
    void listen(size_t from) {
        const size_t wanted = from + size_t(SILENT_MS) * MonitorRecorder::RATE / 1000;
        ASSERT_TRUE(wait_until([&] { return at_b->samples().size() >= wanted; }, SILENT_MS + 30000))
            << "the monitor delivered " << at_b->samples().size() - from << " samples";
    }

    // True once what the monitor delivered after sample `from` ends in SILENT_MS of
    // silence. A ring tone still going never gives that much (its cycle is shorter); the
    // start is left to the fade and whatever the device and the recorder still held.
    bool falls_silent_after(size_t from) {
        const size_t window = size_t(SILENT_MS) * MonitorRecorder::RATE / 1000;
        return wait_until(
            [&] {
                const std::vector<float> all = at_b->samples();
                if (all.size() < from + window) return false;
                const std::vector<float> tail(all.end() - long(window), all.end());
                return loud_part(tail, MonitorRecorder::RATE, 0.02).empty();
            },
            4 * SILENT_MS + 30000);
    }

    // What the monitor heard after sample `from`.
    std::vector<float> heard_since(size_t from) {
        const std::vector<float> all = at_b->samples();
        return std::vector<float>(all.begin() + long(std::min(all.size(), from)), all.end());
    }

    PrivateAudioDevices devices;  // before any use of PortAudio
    ConsoleLog log;
    std::unique_ptr<Vostrel> b;
    std::unique_ptr<MonitorRecorder> at_b;
};

struct RingEndCase {
    const char* name;
    std::function<void(Vostrel&)> end;
    std::function<bool(const Vostrel&)> ended;
};

QAbstractButton* box_button(const Vostrel& w, const QString& caption) {
    for (QAbstractButton* button : w.ui().incoming_call_box->buttons()) {
        if (button->text().remove('&') == caption) return button;
    }
    return nullptr;
}

}  // namespace

TEST_F(RingAtTheSpeaker, RingsRepeatedlyUntilAnsweredDeclinedOrMissed) {
    const std::vector<RingEndCase> cases{
        {"accepted", [](Vostrel& w) { QTest::mouseClick(box_button(w, "Accept"), Qt::LeftButton); },
         [](const Vostrel& w) { return w.in_call(); }},
        {"declined", [](Vostrel& w) { QTest::mouseClick(box_button(w, "Decline"), Qt::LeftButton); },
         [](const Vostrel& w) { return w.ui().status_label->text().startsWith("Status: Declined call from "); }},
        {"missed", [](Vostrel& w) { w.calls().ring_timer()->start(0); },
         [](const Vostrel& w) { return w.ui().status_label->text().startsWith("Status: Missed call from "); }},
    };
    open(false);
    for (const RingEndCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before_ring = at_b->samples().size();
        auto caller = raw_caller(*b, encode_packet(DataPacketType::NICKNAME, "Carol"));
        ASSERT_TRUE(wait_until([&] { return b->ui().incoming_call_box != nullptr; }));
        const std::vector<float> heard = hear_ringing(before_ring, 0.05, 2000);
        ASSERT_GE(longest_gap_ms(heard, MonitorRecorder::RATE), 2000.0)
            << "seconds of ring heard: " << double(heard.size()) / MonitorRecorder::RATE;
        // The first burst: the two tones of the classic ring, at a moderate level.
        const std::vector<float> burst(heard.begin(), heard.begin() + MonitorRecorder::RATE);
        EXPECT_GT(tone_share(burst, MonitorRecorder::RATE, 440.0), 0.3);
        EXPECT_GT(tone_share(burst, MonitorRecorder::RATE, 480.0), 0.3);
        EXPECT_LT(peak(burst, 0, burst.size()), 0.5f);
        ASSERT_NE(b->ui().incoming_call_box, nullptr);  // still ringing

        const size_t ended_at = at_b->samples().size();
        c.end(*b);
        ASSERT_TRUE(wait_until([&] { return c.ended(*b); }));
        EXPECT_EQ(b->calls().ring_tone(), nullptr);
        EXPECT_TRUE(falls_silent_after(ended_at)) << "sound after the ring ended, RMS " << rms(heard_since(ended_at));
        if (b->in_call()) b->disconnect_peer();
        ASSERT_TRUE(closed_by_window(*caller));
    }
}

TEST_F(RingAtTheSpeaker, AutoAnswerDoesNotRing) {
    open(true);
    const size_t before = at_b->samples().size();
    auto caller = raw_caller(*b, encode_packet(DataPacketType::NICKNAME, "Carol"));
    ASSERT_TRUE(wait_until([&] { return b->in_call(); }));
    EXPECT_EQ(b->calls().ring_tone(), nullptr);
    listen(before);
    const std::vector<float> after = heard_since(before);
    EXPECT_TRUE(loud_part(after, MonitorRecorder::RATE, 0.02).empty()) << "RMS " << rms(after);
}

TEST_F(RingAtTheSpeaker, ASecondCallDuringACallKnocksQuietly) {
    open(true);
    auto first = raw_caller(*b, encode_packet(DataPacketType::NICKNAME, "Carol"));
    ASSERT_TRUE(wait_until([&] { return b->in_call() && b->calls().current()->figures().playback.running; }));
    b->ui().auto_answer_checkbox->setChecked(false);

    const size_t before_ring = at_b->samples().size();
    auto second = raw_caller(*b, encode_packet(DataPacketType::NICKNAME, "Dave"));
    ASSERT_TRUE(wait_until([&] { return b->ui().incoming_call_box != nullptr; }));
    const std::vector<float> heard = hear_ringing(before_ring, 0.03, 2000);
    ASSERT_GE(longest_gap_ms(heard, MonitorRecorder::RATE, 0.03), 2000.0)
        << "seconds heard: " << double(heard.size()) / MonitorRecorder::RATE;
    // Short beeps of one tone, well below the ring's level.
    const std::vector<Gap> pauses = gaps(heard, MonitorRecorder::RATE, 0.03);
    ASSERT_FALSE(pauses.empty());
    EXPECT_LT(pauses.front().at_ms, 500.0) << "the first beep is not short";
    const std::vector<float> beep(heard.begin(), heard.begin() + long(pauses.front().at_ms) * 16);
    EXPECT_GT(tone_share(beep, MonitorRecorder::RATE, 440.0), 0.6);
    EXPECT_LT(peak(heard, 0, heard.size()), 0.2f);
    EXPECT_GT(peak(heard, 0, heard.size()), 0.05f);

    const size_t ended_at = at_b->samples().size();
    QTest::mouseClick(box_button(*b, "Decline"), Qt::LeftButton);
    ASSERT_TRUE(closed_by_window(*second));
    EXPECT_TRUE(b->in_call());
    EXPECT_TRUE(falls_silent_after(ended_at)) << "RMS " << rms(heard_since(ended_at));
}
