// Start-up device detection in the real window: the timer-driven detection, the restore
// of the selections saved at the last close, the refill of the combo boxes, the status
// and console lines, the selection handlers and the failure path. Audio devices are the
// real PortAudio devices of the test PulseAudio daemon; cameras come through the seam.

#include "app/vostrel.h"
#include "call/call.h"
#include "devices/hardware_manager.h"
#include "net/peer_socket.h"
#include "platform/av_permissions.h"
#include "tests/support/camera_rig.h"
#include "tests/support/device_window_support.h"
#include "tests/support/pulse_test_env.h"
#include "tests/support/test_support.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>

namespace {

using testing_support::StderrCapture;
using testing_support::CameraBehaviour;
using testing_support::CameraRig;
using testing_support::ConsoleLog;
using testing_support::settings_store;
using testing_support::window_after_detection;

QStringList items(const QComboBox* combo) {
    QStringList out;
    for (int i = 0; i < combo->count(); ++i) out.append(combo->itemText(i));
    return out;
}

QString listening(int port) { return QStringLiteral("Status: Listening on port %1 — awaiting peer…").arg(port); }

TEST(CapturePermission, NothingToAskContinuesAtOnce) {
    // No capture permission prompt on this platform: the continuation runs once, before
    // the request returns, so that detection happens within the timer's callback.
    int calls = 0;
    _request_macos_av_permissions([&] { ++calls; });
    EXPECT_EQ(calls, 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 1);
}

TEST(StartupDetection, RunsFromTheTimerAndFillsTheDeviceLists) {
    ASSERT_TRUE(testing_support::test_pulseaudio_running());
    CameraRig rig({{0, CameraBehaviour::Frames}, {2, CameraBehaviour::Frames}});
    ConsoleLog log;
    settings_store().setValue("server_port", testing_support::free_tcp_port());
    Vostrel w;
    // Nothing is probed while the window is built.
    EXPECT_TRUE(rig.opens().empty());
    EXPECT_EQ(items(w.ui().camera_combo), QStringList{"No Camera"});
    EXPECT_EQ(items(w.ui().mic_combo), QStringList{"No Microphone"});
    EXPECT_EQ(items(w.ui().speaker_combo), QStringList{"No Speaker"});

    ASSERT_TRUE(testing_support::wait_until([&] { return log.has_prefix("✓ Hardware detected: "); }, 30000));
    const HardwareManager& hw = w.hardware();
    EXPECT_EQ(items(w.ui().camera_combo), (QStringList{"No Camera", "Camera 0 [0]", "Camera 2 [2]"}));
    EXPECT_EQ(items(w.ui().mic_combo), hw.mics);
    EXPECT_EQ(items(w.ui().speaker_combo), hw.speakers);
    EXPECT_TRUE(hw.mics.contains("vostrel_mic_a")) << hw.mics.join(", ").toStdString();
    EXPECT_TRUE(hw.speakers.contains("vostrel_spk_b")) << hw.speakers.join(", ").toStdString();

    // First start: the first device of each list, shown as the current entries.
    EXPECT_EQ(hw.selected_camera, "Camera 0 [0]");
    EXPECT_EQ(hw.selected_mic, hw.mics.value(1));
    EXPECT_EQ(hw.selected_speaker, hw.speakers.value(1));
    EXPECT_EQ(w.ui().camera_combo->currentText(), hw.selected_camera);
    EXPECT_EQ(w.ui().mic_combo->currentText(), hw.selected_mic);
    EXPECT_EQ(w.ui().speaker_combo->currentText(), hw.selected_speaker);

    EXPECT_EQ(w.ui().status_label->text(), listening(w.listening_port()));
    EXPECT_EQ(log.count(QStringLiteral("✓ Hardware detected: cam=%1 mic=%2 spk=%3")
                            .arg(hw.selected_camera, hw.selected_mic, hw.selected_speaker)),
              1)
        << log.lines().join("\n").toStdString();
}

TEST(StartupDetection, ProgressTextsAreShownBeforeTheWorkBlocks) {
    ASSERT_TRUE(testing_support::test_pulseaudio_running());
    ConsoleLog log;
    const auto w = window_after_detection(log);
    ASSERT_TRUE(w);

    // A zero-interval timer fires once each time the event loop gets a turn, so it sees
    // exactly the texts that were up whenever the flow let pending events through.
    QStringList seen;
    QTimer probe;
    probe.setInterval(0);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const QString text = w->ui().status_label->text();
        if (seen.isEmpty() || seen.last() != text) seen.append(text);
    });
    probe.start();
    w->detect_hardware();
    probe.stop();

    EXPECT_EQ(seen, (QStringList{"Status: Checking hardware permissions…", "Status: Detecting hardware…"}));
    EXPECT_EQ(w->ui().status_label->text(), listening(w->listening_port()));
}

TEST(StartupDetection, RestoresSavedSelectionsThatStillExist) {
    ASSERT_TRUE(testing_support::test_pulseaudio_running());
    struct Case {
        const char* name;
        std::optional<QString> camera, mic, speaker;  // stored values; none = key absent
        // Expected selections; empty means "the first device of the list".
        QString want_camera, want_mic, want_speaker;
    };
    const Case cases[] = {
        {"saved devices that still exist", "Camera 2 [2]", "vostrel_mic_a", "vostrel_spk_b", "Camera 2 [2]",
         "vostrel_mic_a", "vostrel_spk_b"},
        {"saved devices that are gone", "Camera 5 [5]", "USB Headset", "vostrel_mic_a ", "", "", ""},
        {"saved no-device entries stay unselected", "No Camera", "No Microphone", "No Speaker", "No Camera",
         "No Microphone", "No Speaker"},
        {"nothing saved", std::nullopt, std::nullopt, std::nullopt, "", "", ""},
        {"empty texts saved", "", "", "", "", "", ""},
    };
    CameraRig rig({{0, CameraBehaviour::Frames}, {2, CameraBehaviour::Frames}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QSettings store = settings_store();
        store.clear();
        const std::pair<const char*, const std::optional<QString>*> keys[] = {
            {"selected_camera", &c.camera}, {"selected_mic", &c.mic}, {"selected_speaker", &c.speaker}};
        for (const auto& [key, value] : keys) {
            if (*value) store.setValue(key, **value);
        }
        store.sync();

        ConsoleLog log;
        const auto w = window_after_detection(log);
        ASSERT_TRUE(w) << "detection did not run";
        const HardwareManager& hw = w->hardware();
        EXPECT_EQ(hw.selected_camera, c.want_camera.isEmpty() ? hw.cameras.value(1) : c.want_camera);
        EXPECT_EQ(hw.selected_mic, c.want_mic.isEmpty() ? hw.mics.value(1) : c.want_mic);
        EXPECT_EQ(hw.selected_speaker, c.want_speaker.isEmpty() ? hw.speakers.value(1) : c.want_speaker);
        EXPECT_EQ(w->ui().camera_combo->currentText(), hw.selected_camera);
        EXPECT_EQ(w->ui().mic_combo->currentText(), hw.selected_mic);
        EXPECT_EQ(w->ui().speaker_combo->currentText(), hw.selected_speaker);
        EXPECT_TRUE(log.contains(QStringLiteral("✓ Hardware detected: cam=%1 mic=%2 spk=%3")
                                     .arg(hw.selected_camera, hw.selected_mic, hw.selected_speaker)));
        EXPECT_EQ(w->ui().status_label->text(), listening(w->listening_port()));
    }
}

TEST(StartupDetection, RefillRunsNoSelectionHandler) {
    ASSERT_TRUE(testing_support::test_pulseaudio_running());
    CameraRig rig({{1, CameraBehaviour::Frames}});
    ConsoleLog log;
    settings_store().setValue("server_port", testing_support::free_tcp_port());
    Vostrel w;
    QSignalSpy camera_spy(w.ui().camera_combo, &QComboBox::currentIndexChanged);
    QSignalSpy mic_spy(w.ui().mic_combo, &QComboBox::currentIndexChanged);
    QSignalSpy speaker_spy(w.ui().speaker_combo, &QComboBox::currentIndexChanged);

    ASSERT_TRUE(testing_support::wait_until([&] { return log.has_prefix("✓ Hardware detected: "); }, 30000));
    ASSERT_GT(w.ui().mic_combo->count(), 2);
    EXPECT_EQ(camera_spy.count(), 0);
    EXPECT_EQ(mic_spy.count(), 0);
    EXPECT_EQ(speaker_spy.count(), 0);
    EXPECT_EQ(w.ui().status_label->text(), listening(w.listening_port()));
}

TEST(StartupDetection, ChoosingAnEntryUpdatesTheCatalogue) {
    ASSERT_TRUE(testing_support::test_pulseaudio_running());
    CameraRig rig({{0, CameraBehaviour::Frames}, {3, CameraBehaviour::Frames}});
    ConsoleLog log;
    const auto w = window_after_detection(log);
    ASSERT_TRUE(w);
    const QString status = w->ui().status_label->text();

    struct Case {
        QComboBox* combo;
        const QString* selection;
        QString choice;
    };
    const Case cases[] = {
        {w->ui().camera_combo, &w->hardware().selected_camera, "Camera 3 [3]"},
        {w->ui().camera_combo, &w->hardware().selected_camera, "No Camera"},
        {w->ui().mic_combo, &w->hardware().selected_mic, "vostrel_spk_b"},
        {w->ui().mic_combo, &w->hardware().selected_mic, "No Microphone"},
        {w->ui().speaker_combo, &w->hardware().selected_speaker, "vostrel_mic_a"},
    };
    for (const Case& c : cases) {
        const int index = c.combo->findText(c.choice);
        ASSERT_GE(index, 0) << c.choice.toStdString();
        c.combo->setCurrentIndex(index);
        EXPECT_EQ(*c.selection, c.choice);
    }
    // No call, so no camera sender: a camera change is not worth a word.
    EXPECT_EQ(w->ui().status_label->text(), status);
}

TEST(StartupDetection, AFailureThatEscapesDetectionIsReported) {
    // The catalogue turns every standard failure into a shorter list; a foreign exception
    // from a camera driver is the kind of failure that still reaches the window.
    struct DriverFault {};
    set_camera_factory([](int, int) -> std::unique_ptr<CameraCapture> { throw DriverFault{}; });
    ConsoleLog log;
    settings_store().setValue("server_port", testing_support::free_tcp_port());
    Vostrel w;
    StderrCapture err;
    ASSERT_TRUE(testing_support::wait_until(
        [&] { return w.ui().status_label->text().startsWith("Status: Hardware detection error: "); }, 30000))
        << w.ui().status_label->text().toStdString();
    EXPECT_EQ(w.ui().status_label->text(), "Status: Hardware detection error: unknown error");
    EXPECT_TRUE(err.text().contains("Hardware detection error"));
    set_camera_factory({});

    // Detection stopped where it failed: nothing was refilled and nothing reported as found.
    EXPECT_EQ(items(w.ui().camera_combo), QStringList{"No Camera"});
    EXPECT_EQ(items(w.ui().mic_combo), QStringList{"No Microphone"});
    EXPECT_EQ(items(w.ui().speaker_combo), QStringList{"No Speaker"});
    EXPECT_FALSE(log.has_prefix("✓ Hardware detected: "));
}

// A call auto-answered before start-up detection has run keeps its status line, and its
// media start once the devices have been chosen.
TEST(StartupDetection, ACallThatBeganMeanwhileKeepsItsStatusAndGetsItsDevices) {
    const int port = testing_support::free_tcp_port();
    {
        QSettings store = settings_store();
        store.setValue("server_port", port);
        store.setValue("auto_answer", true);
    }
    ConsoleLog log;
    Vostrel w;
    ASSERT_TRUE(testing_support::wait_until([&] { return log.has_prefix("✓ Server listening on port "); }));
    auto caller = std::make_unique<Socket>();
    caller->set_timeout(10.0);
    caller->connect("127.0.0.1", port);
    const QByteArray hello = encode_packet(DataPacketType::NICKNAME, "Early");
    caller->send_all(hello.constData(), size_t(hello.size()));
    ASSERT_TRUE(testing_support::wait_until([&] { return w.in_call(); }));
    ASSERT_FALSE(log.has_prefix("✓ Hardware detected: ")) << "the call came too late to test this";
    // The caller is named by its host, not by its temporary port.
    const QString active = QStringLiteral("Status: ✅  Call active — 127.0.0.1");
    EXPECT_EQ(w.ui().status_label->text(), active);
    EXPECT_FALSE(w.calls().current()->media_running()) << "media started before the devices were chosen";
    EXPECT_FALSE(w.ui().record_button->isEnabled());

    ASSERT_TRUE(testing_support::wait_until([&] { return log.has_prefix("✓ Hardware detected: "); }, 30000));
    EXPECT_EQ(w.ui().status_label->text(), active);
    ASSERT_TRUE(w.in_call());
    EXPECT_TRUE(w.calls().current()->media_running());
    EXPECT_TRUE(w.ui().record_button->isEnabled());
}

// "Video: …" says what this side's camera does: nothing chosen, a camera chosen, paused,
// and, during a call, a camera that was chosen but does not open.
TEST(VideoIndicator, SaysWhenThereIsNoCameraAndLiveOnlyWithOne) {
    ASSERT_TRUE(testing_support::test_pulseaudio_running());
    CameraRig rig({{0, CameraBehaviour::Frames}, {1, CameraBehaviour::NoFrames}});
    ConsoleLog log;
    std::unique_ptr<Vostrel> w = window_after_detection(log);
    ASSERT_TRUE(w) << "start-up detection did not run";
    QLabel* label = w->ui().video_status_label;
    const auto choose = [&](const QString& entry) {
        const int index = w->ui().camera_combo->findText(entry);
        ASSERT_GE(index, 0) << entry.toStdString();
        w->ui().camera_combo->setCurrentIndex(index);
    };
    const QString live = "Video: LIVE 📹", none = "Video: NO CAMERA", paused = "Video: PAUSED 🚫";

    const struct {
        const char* camera;
        bool pause;
        QString text;
        QString style;
    } cases[] = {
        {"No Camera", false, none, "color: #9E9E9E; font-weight: bold;"},
        {"Camera 0 [0]", false, live, "color: #4CAF50; font-weight: bold;"},
        {"Camera 0 [0]", true, paused, "color: orange; font-weight: bold;"},
        {"No Camera", true, paused, "color: orange; font-weight: bold;"},
        {"No Camera", false, none, "color: #9E9E9E; font-weight: bold;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.camera) + (c.pause ? ", paused" : ""));
        choose(c.camera);
        if (w->ui().cam_toggle->isChecked() != c.pause) w->ui().cam_toggle->click();
        EXPECT_EQ(label->text(), c.text);
        EXPECT_EQ(label->styleSheet(), c.style);
    }

    // A call: the camera sender's word counts, not the choice.
    const auto call_with = [&](const QString& camera) -> std::unique_ptr<Socket> {
        choose(camera);
        auto [a, b] = testing_support::connected_pair();
        w->calls().set_auto_answer(true);
        w->calls().take_caller(std::make_shared<PeerSocket>(std::move(a)), "127.0.0.1:1", {});
        return std::move(b);
    };
    {
        const auto peer = call_with("No Camera");
        ASSERT_TRUE(w->calls().current() && w->calls().current()->media_running());
        EXPECT_EQ(label->text(), none);  // at once: nothing chosen, nothing opens
        w->disconnect_peer();
        ASSERT_TRUE(testing_support::wait_until([&] { return !w->in_call(); }, 10000));
    }
    {
        const auto peer = call_with("Camera 1 [1]");
        ASSERT_TRUE(w->calls().current() && w->calls().current()->media_running());
        EXPECT_EQ(label->text(), live);  // chosen, and not tried yet
        EXPECT_TRUE(testing_support::wait_until([&] { return label->text() == none; }, 10000))
            << label->text().toStdString();
        w->disconnect_peer();
        ASSERT_TRUE(testing_support::wait_until([&] { return !w->in_call(); }, 10000));
        EXPECT_EQ(label->text(), live);  // the choice again: a camera that may open next time
    }
    {
        const auto peer = call_with("Camera 0 [0]");
        ASSERT_TRUE(w->calls().current() && w->calls().current()->media_running());
        ASSERT_TRUE(
            testing_support::wait_until([&] { return w->calls().current()->figures().streamer.camera_open; }, 10000));
        // Two readings of the figures later, the indicator still says what the camera does.
        QTest::qWait(2500);
        EXPECT_EQ(label->text(), live);
        w->disconnect_peer();
        ASSERT_TRUE(testing_support::wait_until([&] { return !w->in_call(); }, 10000));
    }
}

// "Microphone: …" says what this side's microphone does: "ACTIVE" only with one chosen,
// "MUTED" while muted whatever is chosen, and plainly that there is none.
TEST(MicIndicator, SaysWhenThereIsNoMicrophoneAndActiveOnlyWithOne) {
    ASSERT_TRUE(testing_support::test_pulseaudio_running());
    ConsoleLog log;
    std::unique_ptr<Vostrel> w = window_after_detection(log);
    ASSERT_TRUE(w) << "start-up detection did not run";
    QComboBox* mics = w->ui().mic_combo;
    ASSERT_GT(mics->count(), 1) << "the test daemon's microphones are listed";
    QString a_microphone;
    for (int i = 0; i < mics->count(); ++i) {
        if (mics->itemText(i) != QStringLiteral("No Microphone")) a_microphone = mics->itemText(i);
    }
    QLabel* label = w->ui().mic_status_label;
    const QString active = "Microphone: ACTIVE 🎙️", none = "Microphone: NO MICROPHONE", muted = "Microphone: MUTED 🔇";
    const struct {
        QString mic;
        bool mute;
        QString text;
        QString style;
    } cases[] = {
        {"No Microphone", false, none, "color: #9E9E9E; font-weight: bold;"},
        {a_microphone, false, active, "color: #4CAF50; font-weight: bold;"},
        {a_microphone, true, muted, "color: red; font-weight: bold;"},
        {"No Microphone", true, muted, "color: red; font-weight: bold;"},
        {"No Microphone", false, none, "color: #9E9E9E; font-weight: bold;"},
        {a_microphone, false, active, "color: #4CAF50; font-weight: bold;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mic.toStdString() + (c.mute ? ", muted" : ""));
        const int index = mics->findText(c.mic);
        ASSERT_GE(index, 0);
        mics->setCurrentIndex(index);
        if (w->ui().mic_toggle->isChecked() != c.mute) w->ui().mic_toggle->click();
        EXPECT_EQ(label->text(), c.text);
        EXPECT_EQ(label->styleSheet(), c.style);
    }
}

}  // namespace
