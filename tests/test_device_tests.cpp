// The device tests: the catalogue's camera test through the camera seam, the microphone
// and speaker tests against real PortAudio streams (private null sinks of the test
// PulseAudio daemon serve as this process's default input and output), the Test buttons'
// message boxes and the File menu's combined box.

#include "devices/hardware_manager.h"
#include "media/voice_processor.h"
#include "tests/support/audio_test_support.h"
#include "tests/support/camera_rig.h"
#include "tests/support/device_window_support.h"
#include "tests/support/pulse_test_env.h"
#include "tests/support/test_support.h"

#include <QAction>
#include <QComboBox>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTest>

#include <portaudio.h>
#include <opencv2/videoio.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using testing_support::CameraBehaviour;
using testing_support::CameraRig;
using audio_test::MonitorRecorder;
using testing_support::ConsoleLog;
using testing_support::MessageBoxCatcher;
using testing_support::PrivateSink;
using testing_support::TonePlayer;

// --- camera -------------------------------------------------------------------------

TEST(CameraTest, ResultsThroughTheCameraSeam) {
    CameraRig rig({{0, CameraBehaviour::Frames},
                   {1, CameraBehaviour::NoFrames},
                   {2, CameraBehaviour::Missing},
                   {3, CameraBehaviour::Throws}});
    HardwareManager hw(/*defer=*/true);
    hw.cameras = {"No Camera", "Camera 0 [0]", "Camera 1 [1]", "Camera 2 [2]", "Camera 3 [3]", "Webcam"};

    struct Case {
        const char* selection;
        bool ok;
        const char* message;
        int opened_index;  // -1: no camera may be opened
    };
    const Case cases[] = {
        {"No Camera", false, "No camera selected", -1},
        {"Camera 0 [0]", true, "Camera OK", 0},
        {"Camera 1 [1]", false, "Capture failed", 1},
        {"Camera 2 [2]", false, "Unknown", 2},
        {"Webcam", false, "Unknown", -1},  // an entry that names no index
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selection);
        const size_t opens_before = rig.opens().size();
        hw.selected_camera = c.selection;
        const auto [ok, message] = hw.test_camera();
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(rig.open_captures(), 0);
        if (c.opened_index < 0) {
            EXPECT_EQ(rig.opens().size(), opens_before);
        } else {
            ASSERT_EQ(rig.opens().size(), opens_before + 1);
            // The automatic backend, unlike detection's V4L2.
            EXPECT_EQ(rig.opens().back(), std::make_pair(c.opened_index, static_cast<int>(cv::CAP_ANY)));
        }
    }

    // An OpenCV failure is the message, alone.
    hw.selected_camera = "Camera 3 [3]";
    const auto [ok, message] = hw.test_camera();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(message.contains("synthetic camera failure")) << message.toStdString();
}

// --- microphone and speaker ------------------------------------------------------------

// The level of "Mic OK (avg level: …)", the first line of the message.
std::optional<double> mic_level(const QString& message) {
    static const QRegularExpression form(QStringLiteral("^Mic OK \\(avg level: (\\d+\\.\\d{5})\\)(\\n|$)"));
    const QRegularExpressionMatch m = form.match(message);
    if (!m.hasMatch()) return std::nullopt;
    return m.captured(1).toDouble();
}

TEST(MicrophoneTest, HearsAToneOnTheDefaultInput) {
    ASSERT_TRUE(testing_support::test_pulseaudio_running());
    PrivateSink room;
    ASSERT_TRUE(room.loaded());
    room.make_default_input();
    TonePlayer tone(room.name());
    ASSERT_TRUE(tone.wait_until_playing(room));

    HardwareManager hw(/*defer=*/true);
    hw.detect_microphones();
    // Another microphone is selected: the recording still comes from the default input.
    hw.select_mic("vostrel_mic_a");
    ASSERT_EQ(hw.selected_mic, "vostrel_mic_a");
    const auto [ok, message] = hw.test_microphone();
    EXPECT_TRUE(ok) << message.toStdString();
    const std::optional<double> level = mic_level(message);
    ASSERT_TRUE(level) << message.toStdString();
    // A 0.5 sine has a mean absolute value near 0.32; allow for the stream's start-up.
    EXPECT_GT(*level, 0.05);
    EXPECT_LT(*level, 0.5);
    EXPECT_FALSE(message.contains("Nothing was heard")) << message.toStdString();
}

// With echo cancellation on, the recording goes through the call's stage and the message
// says which parts worked on it; without, it is taken as it is.
TEST(MicrophoneTest, TheCallsStageIsAppliedWhenEchoCancellationIsOn) {
    ASSERT_TRUE(testing_support::test_pulseaudio_running());
    PrivateSink room;
    ASSERT_TRUE(room.loaded());
    room.make_default_input();
    TonePlayer tone(room.name());
    ASSERT_TRUE(tone.wait_until_playing(room));
    HardwareManager hw(/*defer=*/true);
    hw.detect_microphones();
    ASSERT_GT(hw.mics.size(), 1);

    struct Case {
        VoiceSettings settings;
        const char* line;  // the message's second line; empty: none
    };
    const Case cases[] = {
        {{true, true, true}, "Echo cancellation, noise suppression and automatic gain were applied, as in a call."},
        {{true, false, true}, "Echo cancellation and automatic gain were applied, as in a call."},
        {{true, false, false}, "Echo cancellation was applied, as in a call."},
        {{false, true, true}, ""},
    };
    for (const Case& c : cases) {
        hw.voice_settings = c.settings;
        const auto [ok, message] = hw.test_microphone();
        const QStringList lines = message.split(QLatin1Char('\n'));
        EXPECT_TRUE(ok) << message.toStdString();
        EXPECT_EQ(lines.size(), *c.line ? 2 : 1) << message.toStdString();
        if (*c.line && lines.size() == 2) {
            EXPECT_EQ(lines[1].toStdString(), c.line);
        }
        // The stage keeps a steady tone: what the peer would hear is still loud.
        const std::optional<double> level = mic_level(message);
        ASSERT_TRUE(level) << message.toStdString();
        EXPECT_GT(*level, 0.05) << message.toStdString();
    }
}

TEST(MicrophoneTest, SilenceGivesALevelNearZero) {
    ASSERT_TRUE(testing_support::test_pulseaudio_running());
    PrivateSink quiet_room;
    ASSERT_TRUE(quiet_room.loaded());
    quiet_room.make_default_input();
    HardwareManager hw(/*defer=*/true);
    hw.detect_microphones();
    ASSERT_GT(hw.mics.size(), 1);
    // As it is, and through the call's stage: either way the message says nothing was
    // heard, right after the level.
    for (const bool stage : {false, true}) {
        SCOPED_TRACE(stage ? "through the stage" : "as it is");
        hw.voice_settings.echo_cancellation = stage;
        const auto [ok, message] = hw.test_microphone();
        EXPECT_TRUE(ok) << message.toStdString();
        const std::optional<double> level = mic_level(message);
        ASSERT_TRUE(level) << message.toStdString();
        EXPECT_LT(*level, 0.001);
        const QStringList lines = message.split(QLatin1Char('\n'));
        ASSERT_EQ(lines.size(), stage ? 3 : 2) << message.toStdString();
        EXPECT_EQ(lines[1], "Nothing was heard: is the microphone muted, or is another input the system's default?");
    }
}

struct Beep {
    double seconds = 0;
    double hz = 0;
    double peak = 0;
};

// The loud stretch of a recording: its length, its frequency by zero crossings, its peak.
std::optional<Beep> find_beep(const std::vector<float>& samples, double threshold = 0.05) {
    long first = -1, last = -1;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > threshold) {
            if (first < 0) first = static_cast<long>(i);
            last = static_cast<long>(i);
        }
    }
    if (first < 0 || last <= first) return std::nullopt;
    Beep beep;
    int rising = 0;
    for (long i = first + 1; i <= last; ++i) {
        if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) ++rising;
        beep.peak = std::max(beep.peak, static_cast<double>(std::fabs(samples[i])));
    }
    beep.seconds = static_cast<double>(last - first) / MonitorRecorder::RATE;
    beep.hz = rising / beep.seconds;
    return beep;
}

TEST(SpeakerTest, TheBeepReachesTheDefaultOutputAt440Hz) {
    ASSERT_TRUE(testing_support::test_pulseaudio_running());
    PrivateSink speaker;
    ASSERT_TRUE(speaker.loaded());
    speaker.make_default_output();
    MonitorRecorder recorder(speaker.monitor());
    ASSERT_TRUE(recorder.wait_for_first_samples());

    HardwareManager hw(/*defer=*/true);
    hw.detect_speakers();
    hw.select_speaker("vostrel_spk_b");  // not the default output; the beep goes to the default
    ASSERT_EQ(hw.selected_speaker, "vostrel_spk_b");
    const auto [ok, message] = hw.test_speaker();
    EXPECT_TRUE(ok) << message.toStdString();
    EXPECT_EQ(message, "Beep played!");

    // Wait for the beep and a quarter of a second of quiet after it.
    std::optional<Beep> beep;
    ASSERT_TRUE(testing_support::wait_until(
        [&] {
            const std::vector<float> s = recorder.samples();
            beep = find_beep(s);
            if (!beep) return false;
            size_t last_loud = s.size();
            while (last_loud > 0 && std::fabs(s[last_loud - 1]) <= 0.05) --last_loud;
            return s.size() - last_loud > MonitorRecorder::RATE / 4;
        },
        20000))
        << "no beep at " << speaker.monitor().toStdString();
    EXPECT_NEAR(beep->hz, 440.0, 6.0);
    EXPECT_NEAR(beep->peak, 0.3, 0.03);
    // Played to its end: 0.3 s of tone, not cut short when the stream stopped (the sink
    // itself swallows the first 20 ms or so of any stream, paplay's as well).
    EXPECT_GT(beep->seconds, 0.27);
    EXPECT_LT(beep->seconds, 0.6);
}

TEST(AudioTests, AFailingDeviceGivesTheLibrarysText) {
    ASSERT_TRUE(testing_support::test_pulseaudio_running());
    HardwareManager hw(/*defer=*/true);
    hw.detect_microphones();
    hw.detect_speakers();
    ASSERT_GT(hw.mics.size(), 1);
    ASSERT_GT(hw.speakers.size(), 1);

    struct Case {
        const char* name;
        const char* variable;
        const char* value;
        PaError mic_error;
        PaError speaker_error;
    };
    // After detection the default devices go wrong: the sound server's default names a
    // device that does not exist, or the server is gone and PortAudio has no default at all.
    const Case cases[] = {
        {"default source and sink missing", nullptr, nullptr, paUnanticipatedHostError, paUnanticipatedHostError},
        {"sound server gone", "PULSE_SERVER", "unix:/nonexistent/vostrel-no-such-server", paDeviceUnavailable,
         paDeviceUnavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qputenv("PULSE_SOURCE", "vostrel_no_such_source");
        qputenv("PULSE_SINK", "vostrel_no_such_sink");
        if (c.variable) qputenv(c.variable, c.value);
        const auto [mic_ok, mic_message] = hw.test_microphone();
        EXPECT_FALSE(mic_ok);
        EXPECT_EQ(mic_message, QString::fromUtf8(Pa_GetErrorText(c.mic_error)));
        const auto [spk_ok, spk_message] = hw.test_speaker();
        EXPECT_FALSE(spk_ok);
        EXPECT_EQ(spk_message, QString::fromUtf8(Pa_GetErrorText(c.speaker_error)));
    }
}

// --- the window's boxes ---------------------------------------------------------------

// A shown window after its start-up detection, with private default devices (a silent
// input, an output nobody else plays to) and synthetic cameras 0 (frames), 1 (no frames)
// and 2 (unplugged after detection).
class WindowDeviceTests : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing_support::test_pulseaudio_running());
        ASSERT_TRUE(input_.loaded() && output_.loaded());
        input_.make_default_input();
        output_.make_default_output();
        w_ = testing_support::window_after_detection(log_);
        ASSERT_TRUE(w_) << "start-up detection did not run";
        rig_.set(2, CameraBehaviour::Missing);
        w_->show();
        w_->ui().tabs->setCurrentIndex(1);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w_.get()));
    }

    void choose(QComboBox* combo, const QString& entry) {
        const int index = combo->findText(entry);
        ASSERT_GE(index, 0) << entry.toStdString() << " not in the list";
        combo->setCurrentIndex(index);
    }

    CameraRig rig_{{{0, CameraBehaviour::Frames}, {1, CameraBehaviour::NoFrames}, {2, CameraBehaviour::Frames}}};
    PrivateSink input_;
    PrivateSink output_;
    ConsoleLog log_;
    std::unique_ptr<Vostrel> w_;
};

TEST_F(WindowDeviceTests, EachTestButtonShowsItsResult) {
    struct Case {
        QComboBox* combo;
        QString entry;
        QPushButton* button;
        QString title;
        QString text;
    };
    const Case cases[] = {
        {w_->ui().camera_combo, "No Camera", w_->ui().cam_test_button, "Camera Test", "❌  No camera selected"},
        {w_->ui().camera_combo, "Camera 0 [0]", w_->ui().cam_test_button, "Camera Test", "✅  Camera OK"},
        {w_->ui().camera_combo, "Camera 1 [1]", w_->ui().cam_test_button, "Camera Test", "❌  Capture failed"},
        {w_->ui().camera_combo, "Camera 2 [2]", w_->ui().cam_test_button, "Camera Test", "❌  Unknown"},
        {w_->ui().mic_combo, "No Microphone", w_->ui().mic_test_button, "Microphone Test", "❌  No microphone selected"},
        {w_->ui().mic_combo, "vostrel_mic_a", w_->ui().mic_test_button, "Microphone Test",
         "✅  Mic OK (avg level: 0.00000)\nNothing was heard: is the microphone muted, or is another input the system's "
         "default?\nEcho cancellation, noise suppression and "
         "automatic gain were applied, as in a call."},
        {w_->ui().speaker_combo, "No Speaker", w_->ui().spk_test_button, "Speaker Test", "❌  No speaker selected"},
        {w_->ui().speaker_combo, "vostrel_spk_b", w_->ui().spk_test_button, "Speaker Test", "✅  Beep played!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.toStdString());
        choose(c.combo, c.entry);
        MessageBoxCatcher box;
        QTest::mouseClick(c.button, Qt::LeftButton);
        ASSERT_TRUE(testing_support::wait_until([&] { return box.seen; }, 20000)) << "no message box";
        EXPECT_EQ(box.title, c.title);
        EXPECT_EQ(box.text, c.text);
        EXPECT_EQ(box.icon, QMessageBox::Information);
        EXPECT_EQ(box.parent, w_.get());
    }

    // With echo cancellation off the microphone is tested as it is, and the box says nothing more.
    ASSERT_TRUE(w_->ui().echo_cancellation_checkbox->isChecked());
    w_->ui().echo_cancellation_checkbox->setChecked(false);
    choose(w_->ui().mic_combo, "vostrel_mic_a");
    MessageBoxCatcher box;
    QTest::mouseClick(w_->ui().mic_test_button, Qt::LeftButton);
    ASSERT_TRUE(testing_support::wait_until([&] { return box.seen; }, 20000)) << "no message box";
    EXPECT_EQ(box.text,
              "✅  Mic OK (avg level: 0.00000)\nNothing was heard: is the microphone muted, or is another input the "
              "system's default?");
    w_->ui().echo_cancellation_checkbox->setChecked(true);  // the store as the next test expects it
}

QAction* file_menu_action(Vostrel& w, const QString& text) {
    for (QAction* menu_action : w.menuBar()->actions()) {
        if (menu_action->text() != "&File" || !menu_action->menu()) continue;
        for (QAction* action : menu_action->menu()->actions()) {
            if (action->text() == text) return action;
        }
    }
    return nullptr;
}

TEST_F(WindowDeviceTests, FileMenuShowsAllThreeResultsInOneBox) {
    QAction* test_all = file_menu_action(*w_, "Test Camera / Mic / Speaker");
    ASSERT_NE(test_all, nullptr);
    struct Case {
        const char* name;
        QString camera, mic, speaker;
        QStringList results;
    };
    const Case cases[] = {
        {"the first test fails",
         "No Camera",
         "vostrel_mic_a",
         "vostrel_spk_b",
         {"❌  Camera: No camera selected", "✅  Microphone: Mic OK (avg level: 0.00000)",
          "Nothing was heard: is the microphone muted, or is another input the system's default?",
          "Echo cancellation, noise suppression and automatic gain were applied, as in a call.",
          "✅  Speaker: Beep played!"}},
        {"no microphone",
         "Camera 0 [0]",
         "No Microphone",
         "vostrel_spk_b",
         {"✅  Camera: Camera OK", "❌  Microphone: No microphone selected", "✅  Speaker: Beep played!"}},
        {"everything fails",
         "Camera 1 [1]",
         "No Microphone",
         "No Speaker",
         {"❌  Camera: Capture failed", "❌  Microphone: No microphone selected", "❌  Speaker: No speaker selected"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        choose(w_->ui().camera_combo, c.camera);
        choose(w_->ui().mic_combo, c.mic);
        choose(w_->ui().speaker_combo, c.speaker);
        MessageBoxCatcher box;
        test_all->trigger();
        ASSERT_TRUE(testing_support::wait_until([&] { return box.seen; }, 30000)) << "no message box";
        EXPECT_EQ(box.title, "Hardware Test");
        EXPECT_EQ(box.icon, QMessageBox::Information);
        EXPECT_EQ(box.parent, w_.get());
        // The heading, an empty line, then one line per test in the order camera, microphone, speaker.
        EXPECT_EQ(box.text.split('\n'), QStringList({"Hardware Test Results:", ""}) + c.results);
    }
}

}  // namespace
