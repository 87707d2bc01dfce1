#pragma once

// What a media worker is given of the user's choice of device: an entry of the device
// catalogue. Here, below both, are the entries that stand for no device and the rule by
// which a camera entry names its camera index, so that the senders and the playback read
// an entry without the catalogue, and the catalogue and its camera test follow the same
// rule as the sender.

#include <QString>

#include <optional>

inline const QString NO_CAMERA = QStringLiteral("No Camera");
inline const QString NO_MICROPHONE = QStringLiteral("No Microphone");
inline const QString NO_SPEAKER = QStringLiteral("No Speaker");

// The camera index an entry names: "… [i]" at the end, else "Camera i" at the end.
std::optional<int> camera_index_in_entry(const QString& entry);
