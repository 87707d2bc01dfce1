// Detection of cameras (Qt Multimedia names, OpenCV probing) and of audio devices
// (PortAudio). Each source fails alone and silently: the list just comes out shorter.

#include "devices/hardware_manager.h"
#include "platform/camera_source.h"
#include "platform/portaudio_session.h"

#include <QCameraDevice>
#include <QMediaDevices>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <exception>

namespace {

void apply_default_selection(const QStringList& list, QString& selection) {
    selection = list.size() > 1 ? list[1] : list[0];
}

int camera_api_preference() {
#ifdef Q_OS_LINUX
    return cv::CAP_V4L2;
#else
    return cv::CAP_ANY;
#endif
}

enum class Direction { Input, Output };

void detect_audio(QStringList& list, const QString& none_entry, Direction direction) {
    list = QStringList{none_entry};
    try {
        PortAudioSession session;
        const int count = Pa_GetDeviceCount();
        for (int i = 0; i < count; ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            if (!info) continue;
            const int channels = direction == Direction::Input ? info->maxInputChannels : info->maxOutputChannels;
            if (channels <= 0) continue;
            const QString name = QString::fromUtf8(info->name).trimmed();
            if (!list.contains(name)) list.append(name);
        }
    } catch (const std::exception&) {
        // PortAudio missing or failing: keep what was gathered.
    }
}

}  // namespace

QStringList probe_camera_entries(const QStringList& qt_names) {
    QStringList entries;
    const int probe_count = std::max<int>(static_cast<int>(qt_names.size()), 4);
    try {
        for (int i = 0; i < probe_count; ++i) {
            auto capture = open_camera(i, camera_api_preference());
            const bool opened = capture->isOpened();
            capture->release();
            if (!opened) continue;
            const QString label = i < qt_names.size() ? qt_names[i] : QStringLiteral("Camera %1").arg(i);
            entries.append(QStringLiteral("%1 [%2]").arg(label).arg(i));
        }
    } catch (const std::exception&) {
        // OpenCV failing ends the probing; the entries found so far stay.
    }
    return entries;
}

void HardwareManager::detect_cameras() {
    cameras = QStringList{NO_CAMERA};
    // Probing prints a warning for every index without a camera. OpenCV reads its variable
    // only once, before this runs, so the level is set through its own call; a user who
    // set the variable gets what they asked for.
    if (qEnvironmentVariableIsEmpty("OPENCV_LOG_LEVEL")) {
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    }

    QStringList names;
    try {
        for (const QCameraDevice& device : QMediaDevices::videoInputs()) names.append(device.description());
    } catch (const std::exception&) {
    }

    cameras.append(probe_camera_entries(names));
    apply_default_selection(cameras, selected_camera);
}

void HardwareManager::detect_microphones() {
    detect_audio(mics, NO_MICROPHONE, Direction::Input);
    apply_default_selection(mics, selected_mic);
}

void HardwareManager::detect_speakers() {
    detect_audio(speakers, NO_SPEAKER, Direction::Output);
    apply_default_selection(speakers, selected_speaker);
}
