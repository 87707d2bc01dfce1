#pragma once

// The catalogue of cameras, microphones and speakers the user can choose from, each
// list with its selected entry. Entry 0 of each list stands for "no device".

#include "media/device_entry.h"
#include "media/voice_settings.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

class HardwareManager {
public:
    // With defer, no device is probed: each list holds its no-device entry alone.
    explicit HardwareManager(bool defer = false);

    void detect_all();
    void detect_cameras();
    void detect_microphones();
    void detect_speakers();

    // A name that is not an entry of its list is ignored.
    void select_camera(const QString& name);
    void select_mic(const QString& name);
    void select_speaker(const QString& name);

    // The camera index an entry names: "… [i]" at the end, else "Camera i" at the end
    // (the rule the camera sender follows too: camera_index_in_entry).
    static std::optional<int> parse_camera_index(const QString& entry);

    // Device tests: a success flag and a message.
    std::pair<bool, QString> test_camera();
    std::pair<bool, QString> test_microphone();
    std::pair<bool, QString> test_speaker();

    QStringList cameras{NO_CAMERA};
    QStringList mics{NO_MICROPHONE};
    QStringList speakers{NO_SPEAKER};
    QString selected_camera = NO_CAMERA;
    QString selected_mic = NO_MICROPHONE;
    QString selected_speaker = NO_SPEAKER;
    // The microphone stage the microphone test runs through while echo cancellation is on.
    VoiceSettings voice_settings;
};

// The camera entries "{label} [{i}]" for every index that opens through the camera seam,
// probing indices 0 to max(number of names, 4) − 1. The label is the Qt Multimedia name
// at the same position, else "Camera {i}". A failure ends the probing; the entries found
// so far are returned.
QStringList probe_camera_entries(const QStringList& qt_names);
