/*
 * Starts device detection, keeps each selection to a name its list holds, and reads a camera's
 * index back out of the entry text.
 */
#include "devices/hardware_manager.h"

#include <QRegularExpression>

HardwareManager::HardwareManager(bool defer) {
    if (!defer) detect_all();
}

void HardwareManager::detect_all() {
    detect_cameras();
    detect_microphones();
    detect_speakers();
}

void HardwareManager::select_camera(const QString& name) {
    if (cameras.contains(name)) selected_camera = name;
}

void HardwareManager::select_mic(const QString& name) {
    if (mics.contains(name)) selected_mic = name;
}

void HardwareManager::select_speaker(const QString& name) {
    if (speakers.contains(name)) selected_speaker = name;
}

std::optional<int> HardwareManager::parse_camera_index(const QString& entry) {
    static const QRegularExpression bracket(QStringLiteral("\\[(\\d+)\\]$"));
    static const QRegularExpression bare(QStringLiteral("Camera\\s+(\\d+)$"));
    // Both rules are anchored at the end of the entry: "Camera 2 [0]" gives 0 from the brackets,
    // "Camera 2" gives 2 from the bare rule, and "No Camera" matches neither and gives nullopt.
    for (const QRegularExpression* rule : {&bracket, &bare}) {
        const QRegularExpressionMatch m = rule->match(entry);
        if (m.hasMatch()) {
            bool ok = false;
            const int index = m.captured(1).toInt(&ok, 10);
            if (ok) return index;
            return std::nullopt;  // more digits than an index can have
        }
    }
    return std::nullopt;
}
