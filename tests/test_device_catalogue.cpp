// The device catalogue: the camera index rule, camera probing through the camera seam,
// and microphone / speaker detection against real PortAudio devices (the private
// PulseAudio daemon and the test .asoundrc, whose PCMs PortAudio lists by their ALSA
// names "vostrel_mic_a" and "vostrel_spk_b").

#include "devices/hardware_manager.h"
#include "platform/audio_library_messages.h"
#include "tests/support/camera_rig.h"
#include "tests/support/pulse_test_env.h"
#include "tests/support/test_support.h"

#include <QCameraDevice>
#include <QFile>
#include <QMediaDevices>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace {

using testing_support::CameraBehaviour;
using testing_support::CameraRig;

TEST(CameraIndexRule, ParsesTheEntryTable) {
    struct Case {
        const char* entry;
        std::optional<int> index;
    };
    const Case cases[] = {
        {"Integrated Webcam [0]", 0},
        {"Camera 3", 3},
        {"USB Camera [2] [1]", 1},  // only the bracket that ends the text counts
        {"Camera 2 [0]", 0},        // the bracket form wins over "Camera n"
        {"Cam [07]", 7},
        {"Camera\t12", 12},
        {"No Camera", std::nullopt},
        {"Camera", std::nullopt},
        {"Webcam [x]", std::nullopt},
        {"my camera 4", std::nullopt},  // the word is case-sensitive
        {"Camera 4 ", std::nullopt},    // nothing may follow the digits
        {"[3] Camera", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HardwareManager::parse_camera_index(QString::fromUtf8(c.entry)), c.index) << c.entry;
    }
}

// --- cameras ------------------------------------------------------------------------

TEST(CameraDetection, WithoutQtNamesTheEntriesAreNumbered) {
    // Nothing here is a camera to Qt Multimedia; the labels then come from the index.
    ASSERT_TRUE(QMediaDevices::videoInputs().isEmpty()) << "this machine has a camera known to Qt";
    CameraRig rig({{0, CameraBehaviour::Frames}, {2, CameraBehaviour::NoFrames}});
    HardwareManager hw(/*defer=*/true);
    hw.detect_cameras();
    EXPECT_EQ(hw.cameras, (QStringList{"No Camera", "Camera 0 [0]", "Camera 2 [2]"}));
    EXPECT_EQ(hw.selected_camera, "Camera 0 [0]");
    // Indices 0 to 3 are probed with the Linux backend, and nothing stays open.
    const std::vector<std::pair<int, int>> expected{
        {0, cv::CAP_V4L2}, {1, cv::CAP_V4L2}, {2, cv::CAP_V4L2}, {3, cv::CAP_V4L2}};
    EXPECT_EQ(rig.opens(), expected);
    EXPECT_EQ(rig.open_captures(), 0);
}

TEST(CameraDetection, NoCameraLeavesTheNoDeviceEntry) {
    CameraRig rig({});
    HardwareManager hw(/*defer=*/true);
    hw.cameras = {"No Camera", "Camera 1 [1]"};  // left from an earlier detection
    hw.selected_camera = "Camera 1 [1]";
    hw.detect_cameras();
    EXPECT_EQ(hw.cameras, QStringList{"No Camera"});
    EXPECT_EQ(hw.selected_camera, "No Camera");
}

TEST(CameraDetection, QtNamesLabelTheIndexAtTheirPosition) {
    struct Case {
        const char* name;
        QStringList qt_names;
        std::map<int, CameraBehaviour> cameras;
        QStringList entries;
        int probed;
    };
    const Case cases[] = {
        {"one name, two cameras",
         {"Integrated Webcam"},
         {{0, CameraBehaviour::Frames}, {1, CameraBehaviour::Frames}},
         {"Integrated Webcam [0]", "Camera 1 [1]"},
         4},
        {"name at a position that does not open", {"Front", "Back"}, {{1, CameraBehaviour::Frames}}, {"Back [1]"}, 4},
        {"six names probe six indices", {"A", "B", "C", "D", "E", "F"}, {{5, CameraBehaviour::Frames}}, {"F [5]"}, 6},
        {"a camera beyond the probed indices is not found", {}, {{4, CameraBehaviour::Frames}}, {}, 4},
        {"a failure ends the probing, earlier entries stay",
         {},
         {{0, CameraBehaviour::Frames}, {1, CameraBehaviour::Throws}, {2, CameraBehaviour::Frames}},
         {"Camera 0 [0]"},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraRig rig(c.cameras);
        EXPECT_EQ(probe_camera_entries(c.qt_names), c.entries);
        EXPECT_EQ(static_cast<int>(rig.opens().size()), c.probed);
        EXPECT_EQ(rig.open_captures(), 0);
    }
}

TEST(CameraDetection, QuietsOpenCvUnlessToldOtherwise) {
    using namespace cv::utils::logging;
    CameraRig rig({});
    HardwareManager hw(/*defer=*/true);
    // OpenCV has read its variable by now: what counts is the level it logs at.
    qunsetenv("OPENCV_LOG_LEVEL");
    setLogLevel(LOG_LEVEL_WARNING);
    hw.detect_cameras();
    EXPECT_EQ(getLogLevel(), LOG_LEVEL_SILENT);
    // A user who set the variable keeps the level OpenCV took from it.
    qputenv("OPENCV_LOG_LEVEL", "DEBUG");
    setLogLevel(LOG_LEVEL_DEBUG);
    hw.detect_cameras();
    EXPECT_EQ(getLogLevel(), LOG_LEVEL_DEBUG);
}

// --- selection ----------------------------------------------------------------------

TEST(Selection, OnlyExactEntriesAreSelected) {
    HardwareManager hw(/*defer=*/true);
    hw.cameras = {"No Camera", "Camera 0 [0]"};
    hw.mics = {"No Microphone", "vostrel_mic_a", "pulse"};
    hw.speakers = {"No Speaker", "vostrel_spk_b"};
    hw.selected_mic = "vostrel_mic_a";

    for (const char* name : {"", "pulse ", "PULSE", "No Speaker", "Camera 0 [0]", "gone"}) {
        hw.select_mic(QString::fromUtf8(name));
        EXPECT_EQ(hw.selected_mic, "vostrel_mic_a") << '"' << name << '"';
    }
    hw.select_mic("pulse");
    EXPECT_EQ(hw.selected_mic, "pulse");
    hw.select_mic("No Microphone");
    EXPECT_EQ(hw.selected_mic, "No Microphone");

    hw.select_camera("Camera 0");
    EXPECT_EQ(hw.selected_camera, "No Camera");
    hw.select_camera("Camera 0 [0]");
    EXPECT_EQ(hw.selected_camera, "Camera 0 [0]");

    hw.select_speaker("vostrel_mic_a");
    EXPECT_EQ(hw.selected_speaker, "No Speaker");
    hw.select_speaker("vostrel_spk_b");
    EXPECT_EQ(hw.selected_speaker, "vostrel_spk_b");
}

// --- microphones and speakers (real PortAudio) ----------------------------------------

void expect_well_formed(const QStringList& list, const QString& none_entry) {
    ASSERT_FALSE(list.isEmpty());
    EXPECT_EQ(list.first(), none_entry);
    QStringList unique = list;
    EXPECT_EQ(unique.removeDuplicates(), 0) << list.join(", ").toStdString();
    for (const QString& entry : list) EXPECT_EQ(entry, entry.trimmed());
}

TEST(AudioDetection, ListsTheTestDevices) {
    ASSERT_TRUE(testing_support::test_pulseaudio_running());
    HardwareManager hw(/*defer=*/true);
    hw.detect_microphones();
    hw.detect_speakers();

    expect_well_formed(hw.mics, "No Microphone");
    expect_well_formed(hw.speakers, "No Speaker");
    EXPECT_TRUE(hw.mics.contains("vostrel_mic_a")) << hw.mics.join(", ").toStdString();
    EXPECT_TRUE(hw.speakers.contains("vostrel_spk_b")) << hw.speakers.join(", ").toStdString();
    // PulseAudio PCMs have input and output channels alike, so each is listed in both.
    EXPECT_TRUE(hw.mics.contains("vostrel_spk_b"));
    EXPECT_TRUE(hw.speakers.contains("vostrel_mic_a"));
    // The first device found is selected.
    EXPECT_EQ(hw.selected_mic, hw.mics[1]);
    EXPECT_EQ(hw.selected_speaker, hw.speakers[1]);
}

TEST(AudioDetection, ANameListedTwiceAppearsOnce) {
    ASSERT_TRUE(testing_support::test_pulseaudio_running());
    // Two more PCMs whose names differ only by a trailing blank, listed in this order.
    QFile asoundrc(testing_support::test_home() + "/.asoundrc");
    ASSERT_TRUE(asoundrc.open(QIODevice::Append));
    asoundrc.write(
        "pcm.\"vostrel_twin \" { type pulse  device \"spk_b\"  hint { show on  description \"Twin\" } }\n"
        "pcm.vostrel_twin { type pulse  device \"mic_a.monitor\"  hint { show on  description \"Twin\" } }\n");
    asoundrc.close();

    HardwareManager hw(/*defer=*/true);
    hw.detect_microphones();
    hw.detect_speakers();
    for (const QStringList* list : {&hw.mics, &hw.speakers}) {
        EXPECT_EQ(list->count("vostrel_twin"), 1) << list->join(", ").toStdString();
        EXPECT_FALSE(list->contains("vostrel_twin "));
        // The first of the pair keeps its place: right after the test devices of the .asoundrc.
        EXPECT_LT(list->indexOf("vostrel_spk_b"), list->indexOf("vostrel_twin"));
    }
    expect_well_formed(hw.mics, "No Microphone");
    expect_well_formed(hw.speakers, "No Speaker");
}

TEST(AudioDetection, RedetectionStartsAgainFromScratch) {
    ASSERT_TRUE(testing_support::test_pulseaudio_running());
    HardwareManager hw(/*defer=*/true);
    hw.detect_all();
    ASSERT_GE(hw.mics.size(), 3);
    hw.select_mic(hw.mics[2]);
    hw.select_speaker("No Speaker");
    const QStringList mics = hw.mics;
    hw.detect_microphones();
    hw.detect_speakers();
    EXPECT_EQ(hw.mics, mics);
    EXPECT_EQ(hw.selected_mic, hw.mics[1]);
    EXPECT_EQ(hw.selected_speaker, hw.speakers[1]);
}

TEST(AudioDetection, NothingFoundLeavesTheNoDeviceEntries) {
    // With the sound server out of reach every PCM fails to open, and PortAudio lists no
    // device at all.
    qputenv("PULSE_SERVER", "unix:/nonexistent/vostrel-no-such-server");
    HardwareManager hw(/*defer=*/true);
    hw.mics = {"No Microphone", "vostrel_mic_a"};  // from an earlier detection
    hw.selected_mic = "vostrel_mic_a";
    hw.detect_all();
    EXPECT_EQ(hw.mics, QStringList{"No Microphone"});
    EXPECT_EQ(hw.speakers, QStringList{"No Speaker"});
    EXPECT_EQ(hw.selected_mic, "No Microphone");
    EXPECT_EQ(hw.selected_speaker, "No Speaker");
}

TEST(AudioDetection, TheSoundLibrariesKeepTheirMessagesToThemselves) {
    ASSERT_TRUE(testing_support::test_pulseaudio_running());
    testing_support::StderrCapture capture;
    {
        quiet_audio_library_messages();
        std::fputs("our own line\n", stderr);
        // A device ALSA does not know, a JACK server that is not there, and a whole
        // detection through PortAudio, which asks both for everything they have.
        snd_pcm_t* pcm = nullptr;
        EXPECT_LT(snd_pcm_open(&pcm, "vostrel_no_such_device", SND_PCM_STREAM_PLAYBACK, 0), 0);
        jack_status_t status{};
        jack_client_t* client = jack_client_open("vostrel_test", JackNoStartServer, &status);
        EXPECT_EQ(client, nullptr);
        if (client) jack_client_close(client);
        HardwareManager hw(/*defer=*/true);
        hw.detect_microphones();
        EXPECT_TRUE(hw.mics.contains("vostrel_mic_a"));
    }
    const std::string said = capture.text().toStdString();
    EXPECT_NE(said.find("our own line"), std::string::npos) << "stderr was not captured";
    for (const char* noise : {"ALSA lib", "Unknown PCM", "jack server", "Cannot connect to server"}) {
        EXPECT_EQ(said.find(noise), std::string::npos) << noise << " in:\n" << said;
    }
}

}  // namespace
