// Two windows in a call, end to end: A's microphone (the test microphone hearing a tone
// played into its sink) and A's synthetic camera; B's test speaker, recorded at its
// sink's monitor, and B's video view.

#include "devices/hardware_manager.h"
#include "media/incoming_media.h"
#include "media/video_widget.h"
#include "media/voice_processor.h"
#include "tests/call_fixture.h"
#include "tests/support/audio_test_support.h"
#include "tests/support/speech_signal.h"
#include "tests/support/synthetic_camera.h"

#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <cmath>

using namespace audio_test;
using namespace call_fixture;
using testing_support::ConsoleLog;
using testing_support::use_devices;
using testing_support::wait_until;

namespace {

const QString SYNTHETIC_ENTRY = QStringLiteral("Camera 0 [0]");

// The last `seconds` of what was heard: the start of the sound (the playback queue filling
// up from its silent reserve) is left out.
std::vector<float> settled(const std::vector<float>& heard, double seconds) {
    const size_t n = std::min(heard.size(), size_t(seconds * MonitorRecorder::RATE));
    return std::vector<float>(heard.end() - long(n), heard.end());
}

std::string describe_gaps(const std::vector<float>& heard) {
    std::string out = "silent runs:";
    for (const Gap& g : gaps(heard, MonitorRecorder::RATE)) {
        out += " " + std::to_string(int(g.length_ms)) + " ms at " + std::to_string(int(g.at_ms)) + " ms;";
    }
    return out;
}

// The sound is the 440 Hz tone, judged window by window: a dropout of a block (the
// playback's reserve running dry on a busy machine, measured by bench_audio_continuity)
// spoils a window, not the verdict.
void expect_tone(const std::vector<float>& sound, const std::vector<float>& heard) {
    const std::vector<double> frequencies = window_frequencies(sound, MonitorRecorder::RATE);
    ASSERT_GE(frequencies.size(), 10u) << describe_gaps(heard);
    EXPECT_NEAR(median(frequencies), 440.0, 5.0) << describe_gaps(heard);
    const auto near_440 =
        std::count_if(frequencies.begin(), frequencies.end(), [](double f) { return std::abs(f - 440.0) < 10.0; });
    EXPECT_GE(double(near_440), 0.8 * double(frequencies.size())) << describe_gaps(heard);
}

// A sends (microphone, camera when asked), B plays and shows. Neither plays back to the
// other's devices: A has no speaker, B no microphone, so B's speaker carries A's sound alone.
class MediaCall : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(devices.problem().isEmpty()) << devices.problem().toStdString(); }

    void open(bool camera_on_a) {
        const QString camera = camera_on_a ? SYNTHETIC_ENTRY : NO_CAMERA;
        if (camera_on_a) synthetic = std::make_unique<SyntheticCameraInstall>();
        a = open_window(log, false);
        use_devices(*a, camera, TEST_MIC, NO_SPEAKER);
        b = open_window(log, true);
        use_devices(*b, NO_CAMERA, NO_MICROPHONE, TEST_SPEAKER);
    }

    void call(const QString& host = QStringLiteral("127.0.0.1")) {
        dial(*a, *b, host);
        ASSERT_TRUE(wait_until(
            [&] {
                return in_call(*a) && in_call(*b) && a->calls().current()->figures().streamer.running &&
                       b->calls().current()->figures().playback.running;
            },
            30000));
        ASSERT_TRUE(wait_until([&] { return log.contains("✓✓✓ Audio playback stream ACTIVE ✓✓✓"); }, 30000));
    }

    // A's microphone hears a 440 Hz tone, B's speaker is recorded from before the call.
    void call_with_tone(const QString& host = QStringLiteral("127.0.0.1")) {
        tone = std::make_unique<TonePlayer>(devices.mic_sink(), 440.0);
        ASSERT_TRUE(tone->started());
        at_b = std::make_unique<MonitorRecorder>(devices.speaker_monitor());
        ASSERT_TRUE(at_b->wait_for_first_samples());
        call(host);
    }

    void TearDown() override {
        // Hang up first, so that the media workers are joined while both windows live.
        if (a && in_call(*a)) QTest::mouseClick(a->ui().disconnect_button, Qt::LeftButton);
        b.reset();
        a.reset();
    }

    PrivateAudioDevices devices{true};  // before any use of PortAudio
    ConsoleLog log;
    std::unique_ptr<SyntheticCameraInstall> synthetic;
    std::unique_ptr<Vostrel> a;
    std::unique_ptr<Vostrel> b;
    std::unique_ptr<TonePlayer> tone;
    std::unique_ptr<MonitorRecorder> at_b;
};

TEST_F(MediaCall, ToneAtAsMicrophoneIsHeardAtBsSpeaker) {
    open(false);
    ASSERT_NO_FATAL_FAILURE(call_with_tone());
    std::vector<float> heard;
    ASSERT_TRUE(wait_until(
        [&] {
            heard = loud_part(at_b->samples(), MonitorRecorder::RATE);
            return heard.size() >= size_t(3 * MonitorRecorder::RATE);
        },
        60000))
        << "seconds of tone heard at B: " << double(heard.size()) / MonitorRecorder::RATE;
    expect_tone(settled(heard, 1.5), heard);

    // B's Meeting Room shows its figures, refreshed each second: the delay of the sound it
    // plays, and the audio arriving; the audio arrives whole, so no warning on the status line.
    const QRegularExpression receiving(QStringLiteral("↓ [1-9][0-9]* kbit/s"));
    ASSERT_TRUE(wait_until([&] { return receiving.match(b->ui().connection_label->text()).hasMatch(); }, 10000))
        << b->ui().connection_label->text().toStdString();
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^Audio delay: [0-9]+ ms$")).match(b->ui().audio_delay_label->text()).hasMatch())
        << b->ui().audio_delay_label->text().toStdString();
    EXPECT_TRUE(b->ui().status_label->text().startsWith(QStringLiteral("Status: ✅  Call active — ")))
        << b->ui().status_label->text().toStdString();
}

// Connections that say nothing (a port scanner's) arrive at B in the middle of a call:
// they are B's listener's business, and the call's sound goes on without a break.
TEST_F(MediaCall, TheSoundHasNoGapWhileSilentConnectionsArrive) {
    open(false);
    ASSERT_NO_FATAL_FAILURE(call_with_tone());
    ASSERT_TRUE(wait_until(
        [&] { return loud_part(at_b->samples(), MonitorRecorder::RATE).size() >= size_t(MonitorRecorder::RATE); },
        60000));

    const size_t before = at_b->samples().size();
    const auto silent = silent_connections(*b, 20);
    // Three seconds of sound while all twenty are held.
    std::vector<float> during;
    ASSERT_TRUE(wait_until(
        [&] {
            const std::vector<float> all = at_b->samples();
            during.assign(all.begin() + long(std::min(before, all.size())), all.end());
            return during.size() >= size_t(3 * MonitorRecorder::RATE);
        },
        60000));
    // Before the connections were handled off the window's thread, each held B's window,
    // and with it the sound, for two seconds. A busy machine may cost a block now and then.
    EXPECT_LT(longest_gap_ms(during, MonitorRecorder::RATE), 150.0) << describe_gaps(during);
    expect_tone(during, during);
    EXPECT_TRUE(in_call(*a) && in_call(*b));
}

TEST_F(MediaCall, WhileAIsMutedBHearsOnlySilence) {
    open(false);
    QTest::mouseClick(a->ui().mic_toggle, Qt::LeftButton);
    ASSERT_TRUE(a->ui().mic_toggle->isChecked());
    ASSERT_NO_FATAL_FAILURE(call_with_tone());
    ASSERT_TRUE(a->calls().current()->figures().streamer.muted);
    // A good second of A's passes, B playing all along.
    ASSERT_TRUE(wait_until([&] { return a->calls().current()->figures().streamer.passes >= 15; }, 30000));
    // All that B's speaker monitor gives until the mute is lifted is from the muted time.
    std::vector<float> muted;
    ASSERT_TRUE(wait_until(
        [&] {
            muted = at_b->samples();
            return muted.size() >= size_t(MonitorRecorder::RATE);
        },
        30000));
    EXPECT_LT(rms(muted), 0.005);
    EXPECT_EQ(a->calls().current()->figures().streamer.audio_blocks_sent, 0);

    // The same call, unmuted: the tone comes through.
    QTest::mouseClick(a->ui().mic_toggle, Qt::LeftButton);
    std::vector<float> heard;
    ASSERT_TRUE(wait_until(
        [&] {
            heard = loud_part(at_b->samples(), MonitorRecorder::RATE);
            return heard.size() >= size_t(3 * MonitorRecorder::RATE);
        },
        60000));
    expect_tone(settled(heard, 1.5), heard);
}

// The microphone stage's three boxes: one stage per call, shared by the microphone thread
// and the output callback; a box toggled during the call is stored at once and followed
// by the running stage; the next window starts from the stored boxes.
TEST_F(MediaCall, VoiceBoxesAreStoredAndFollowedByTheRunningCall) {
    open(false);
    // The defaults, in a fresh store.
    for (QCheckBox* box : {a->ui().echo_cancellation_checkbox, a->ui().noise_suppression_checkbox, a->ui().auto_gain_checkbox}) {
        EXPECT_TRUE(box->isChecked()) << box->text().toStdString();
    }
    TonePlayer tone(devices.mic_sink(), 440.0);
    ASSERT_TRUE(tone.started());
    call();
    const std::shared_ptr<VoiceProcessor> stage = a->calls().current()->voice_processor();
    ASSERT_TRUE(stage) << log.lines().join("\n").toStdString();
    EXPECT_TRUE(a->calls().current()->figures().streamer.uses_voice_processor);
    EXPECT_TRUE(a->calls().current()->figures().playback.uses_voice_processor);
    EXPECT_EQ(stage->settings(), (VoiceSettings{true, true, true}));
    // The microphone's pieces go through it.
    ASSERT_TRUE(wait_until([&] { return stage->cost().frames >= 100; }, 30000));

    struct Step {
        QCheckBox* box;
        const char* key;
        VoiceSettings after;
    };
    const Step steps[] = {
        {a->ui().echo_cancellation_checkbox, "echo_cancellation", {false, true, true}},
        {a->ui().noise_suppression_checkbox, "noise_suppression", {false, false, true}},
        {a->ui().auto_gain_checkbox, "auto_gain", {false, false, false}},
        {a->ui().noise_suppression_checkbox, "noise_suppression", {false, true, false}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.key);
        QTest::mouseClick(step.box, Qt::LeftButton, {}, QPoint(4, step.box->height() / 2));
        EXPECT_EQ(stage->settings(), step.after);
        EXPECT_EQ(store().value(step.key).toBool(), step.box->isChecked());
    }
    // Still the same call, its microphone still running through the stage.
    const long long frames = stage->cost().frames;
    EXPECT_TRUE(wait_until([&] { return stage->cost().frames >= frames + 50; }, 30000));
    EXPECT_TRUE(in_call(*a));

    testing_support::OpenedWindow next = testing_support::open_listening_window(log, false);
    ASSERT_TRUE(next.window);
    EXPECT_FALSE(next.window->ui().echo_cancellation_checkbox->isChecked());
    EXPECT_TRUE(next.window->ui().noise_suppression_checkbox->isChecked());
    EXPECT_FALSE(next.window->ui().auto_gain_checkbox->isChecked());
    EXPECT_EQ(next.window->voice_settings(), (VoiceSettings{false, true, false}));
    EXPECT_EQ(next.window->hardware().voice_settings, (VoiceSettings{false, true, false}));
    // No far-end sound reaches A (it has no speaker): the echo figure stays empty.
    EXPECT_TRUE(a->ui().echo_label->text().isEmpty());
    for (QCheckBox* box : {a->ui().echo_cancellation_checkbox, a->ui().noise_suppression_checkbox, a->ui().auto_gain_checkbox}) {
        box->setChecked(true);  // the store as the next test expects it
    }
}

// B has no headphones: what its speaker plays comes back into its microphone 40 ms late
// and 9 dB down, as in a room. While A talks, B's Meeting Room shows the echo its
// canceller removes; the figure goes the moment B unticks echo cancellation, comes back
// when B ticks it again, and goes when the call ends.
TEST_F(MediaCall, BShowsTheEchoItCancelsWhileAsVoiceLoopsThroughItsRoom) {
    EchoLoop room(devices.speaker_monitor(), devices.mic_sink(), 40, 9.0);
    ASSERT_TRUE(room.problem().isEmpty()) << room.problem().toStdString();
    QString problem;
    const std::vector<float> sentence = speech_signal::speak(
        QStringLiteral("Can you hear me now? I am talking from the other end of the call, and my voice comes out "
                       "of your loudspeaker. The weather today is cold and windy, with rain in the evening."),
        QStringLiteral("en-us"), 0.5f, &problem);
    ASSERT_FALSE(sentence.empty()) << problem.toStdString();
    std::vector<float> speech;
    while (speech.size() < size_t(150 * speech_signal::RATE))
        speech.insert(speech.end(), sentence.begin(), sentence.end());

    a = open_window(log, false);
    use_devices(*a, NO_CAMERA, TEST_OTHER_MIC, NO_SPEAKER);
    b = open_window(log, true);
    use_devices(*b, NO_CAMERA, TEST_MIC, TEST_SPEAKER);
    SoundPlayer talking(devices.other_mic_sink(), speech, speech_signal::RATE);
    ASSERT_TRUE(talking.started());
    ASSERT_NO_FATAL_FAILURE(call());
    ASSERT_TRUE(b->calls().current()->voice_processor());

    // What the label says at each of its refreshes (this slot runs after the refresh).
    const QRegularExpression format(QStringLiteral("^Echo cancelled: (-?[0-9]+) dB$"));
    std::vector<double> figures;
    int empty_ticks = 0;
    QStringList malformed;
    const QMetaObject::Connection watch = QObject::connect(b->ui().echo_timer, &QTimer::timeout, [&] {
        const QString text = b->ui().echo_label->text();
        if (text.isEmpty()) {
            ++empty_ticks;
        } else if (const QRegularExpressionMatch m = format.match(text); m.hasMatch()) {
            figures.push_back(m.captured(1).toDouble());
        } else {
            malformed.append(text);
        }
    });
    const auto describe = [&] {
        std::string out = "figures:";
        for (double f : figures) out += " " + std::to_string(int(f));
        return out + "; empty refreshes: " + std::to_string(empty_ticks) +
               "; other texts: " + malformed.join(QStringLiteral(" | ")).toStdString();
    };

    // Ten figures (speech has pauses, after which the label rests): a canceller that
    // removed nothing would report about 0 dB.
    ASSERT_TRUE(wait_until([&] { return figures.size() >= 10; }, 90000)) << describe();
    EXPECT_TRUE(malformed.isEmpty()) << describe();
    EXPECT_GT(median(figures), 6.0) << describe();

    // Unticked: the figure goes at once and stays away while A talks on.
    QTest::mouseClick(b->ui().echo_cancellation_checkbox, Qt::LeftButton, {},
                      QPoint(4, b->ui().echo_cancellation_checkbox->height() / 2));
    ASSERT_FALSE(b->ui().echo_cancellation_checkbox->isChecked());
    EXPECT_TRUE(b->ui().echo_label->text().isEmpty()) << b->ui().echo_label->text().toStdString();
    figures.clear();
    empty_ticks = 0;
    ASSERT_TRUE(wait_until([&] { return empty_ticks + figures.size() + malformed.size() >= 4; }, 30000));
    EXPECT_TRUE(figures.empty() && malformed.isEmpty()) << describe();

    // Ticked again: the canceller reports anew.
    QTest::mouseClick(b->ui().echo_cancellation_checkbox, Qt::LeftButton, {},
                      QPoint(4, b->ui().echo_cancellation_checkbox->height() / 2));
    ASSERT_TRUE(b->ui().echo_cancellation_checkbox->isChecked());
    ASSERT_TRUE(wait_until([&] { return !figures.empty(); }, 60000)) << describe();

    // The call ends: no figure without a call, though the room still echoes.
    QTest::mouseClick(a->ui().disconnect_button, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !in_call(*b); }, 30000));
    figures.clear();
    empty_ticks = 0;
    ASSERT_TRUE(wait_until([&] { return empty_ticks >= 2; }, 30000)) << describe();
    EXPECT_TRUE(b->ui().echo_label->text().isEmpty()) << b->ui().echo_label->text().toStdString();
    QObject::disconnect(watch);
}

TEST_F(MediaCall, BsViewShowsAsCameraFrames) {
    open(true);
    call();
    std::optional<int> first;
    ASSERT_TRUE(wait_until(
        [&] {
            const auto& shown = b->ui().video_display->image();
            if (shown) first = read_frame_number(*shown);
            return first.has_value();
        },
        30000));
    // Decoded to the view's own size, so that painting it scales nothing.
    const QImage frame = *b->ui().video_display->image();
    const QSize fitted = QSize(480, 360).scaled(b->ui().video_display->device_size(), Qt::KeepAspectRatio);
    EXPECT_LE(std::abs(frame.width() - fitted.width()), 1) << frame.width() << " for " << fitted.width();
    EXPECT_LE(std::abs(frame.height() - fitted.height()), 1) << frame.height() << " for " << fitted.height();
    // Live: later frames replace it.
    std::optional<int> later;
    ASSERT_TRUE(wait_until(
        [&] {
            const auto& shown = b->ui().video_display->image();
            if (shown) later = read_frame_number(*shown);
            return later && *later > *first;
        },
        30000));
    EXPECT_FALSE(a->ui().video_display->has_frame()) << "B has no camera";
}

// Two Vostrels announce what they decode and switch to Opus and VP8 at once: B gets no
// more than about a second of the original form (17 float blocks, 15 JPEG pictures)
// before the compressed frames, A's tone is heard and A's frame numbers are shown, and
// A's figures line names the codecs.
TEST_F(MediaCall, TwoVostrelsSwitchToOpusAndVp8RightAfterTheAnswer) {
    open(true);
    ASSERT_NO_FATAL_FAILURE(call_with_tone());
    const IncomingMedia& at_b_media = b->calls().current()->incoming_media();
    ASSERT_TRUE(
        wait_until([&] { return at_b_media.opus_frames_received > 0 && at_b_media.vp8_frames_received > 0; }, 30000))
        << "Opus frames " << at_b_media.opus_frames_received << ", VP8 frames " << at_b_media.vp8_frames_received
        << "; A knows B decodes: " << a->calls().current()->incoming_media().negotiation()->peer_has_announced();
    EXPECT_LE(at_b_media.audio_blocks_received - at_b_media.opus_frames_received, 17);
    EXPECT_LE(at_b_media.frames_received - at_b_media.vp8_frames_received, 15);
    const long long original_blocks = at_b_media.audio_blocks_received - at_b_media.opus_frames_received;
    const long long jpeg_pictures = at_b_media.frames_received - at_b_media.vp8_frames_received;

    std::vector<float> heard;
    ASSERT_TRUE(wait_until(
        [&] {
            heard = loud_part(at_b->samples(), MonitorRecorder::RATE);
            return heard.size() >= size_t(3 * MonitorRecorder::RATE);
        },
        60000));
    expect_tone(settled(heard, 1.5), heard);
    std::vector<int> shown;
    ASSERT_TRUE(wait_until(
        [&] {
            if (const auto& image = b->ui().video_display->image()) {
                if (const std::optional<int> n = read_frame_number(*image); n && (shown.empty() || *n != shown.back())) {
                    shown.push_back(*n);
                }
            }
            return shown.size() >= 10;
        },
        30000));
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << "pictures shown in the order they were taken";
    // Nothing of the original form after the switch.
    EXPECT_EQ(at_b_media.audio_blocks_received - at_b_media.opus_frames_received, original_blocks);
    EXPECT_EQ(at_b_media.frames_received - at_b_media.vp8_frames_received, jpeg_pictures);
    EXPECT_EQ(b->calls().current()->figures().decoder.vp8_frames_refused, 0);

    const QRegularExpression codecs(QStringLiteral("  ·  Opus [0-9]+ kbit/s · VP8 [0-9]+x[0-9]+ [0-9]+ fps [0-9]+ kbit/s$"));
    ASSERT_TRUE(wait_until([&] { return codecs.match(a->ui().connection_label->text()).hasMatch(); }, 10000))
        << a->ui().connection_label->text().toStdString();
}

// The same call over IPv6 loopback: A's voice and pictures reach B.
TEST_F(MediaCall, ToneAndPicturesCrossAnIpv6Call) {
    open(true);
    ASSERT_NO_FATAL_FAILURE(call_with_tone(QStringLiteral("[::1]")));
    // B names its caller by its host, not by the temporary port it calls from.
    EXPECT_EQ(b->ui().status_label->text().toStdString(), "Status: ✅  Call active — ::1");
    std::optional<int> first;
    ASSERT_TRUE(wait_until(
        [&] {
            const auto& shown = b->ui().video_display->image();
            if (shown) first = read_frame_number(*shown);
            return first.has_value();
        },
        30000));
    std::vector<float> heard;
    ASSERT_TRUE(wait_until(
        [&] {
            heard = loud_part(at_b->samples(), MonitorRecorder::RATE);
            return heard.size() >= size_t(2 * MonitorRecorder::RATE);
        },
        60000))
        << "seconds of tone heard at B: " << double(heard.size()) / MonitorRecorder::RATE;
    expect_tone(settled(heard, 1.0), heard);
}

}  // namespace
