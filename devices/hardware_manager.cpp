/*
 * Keeps each device choice tied to its list: a name is accepted only if the list holds it, and a
 * new detection puts the choice back to its default.
 */
#include "devices/hardware_manager.h"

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

std::optional<int> HardwareManager::parse_camera_index(const QString& entry) { return camera_index_in_entry(entry); }
