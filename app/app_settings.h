#pragma once

// What the program keeps between runs, in one place: the keys of the store, what each
// holds when absent or unreadable, and the reading and writing of all of them. The store
// is the platform's own (QSettings, native format, user scope, "Quorvane/Vostrel").

#include "app/constants.h"
#include "media/voice_settings.h"

#include <QByteArray>
#include <QString>

#include <optional>

class QSettings;

namespace settings_key {
inline constexpr char GEOMETRY[] = "geometry";
inline constexpr char NICKNAME[] = "nickname";
inline constexpr char SERVER_PORT[] = "server_port";
inline constexpr char SELECTED_CAMERA[] = "selected_camera";
inline constexpr char SELECTED_MIC[] = "selected_mic";
inline constexpr char SELECTED_SPEAKER[] = "selected_speaker";
inline constexpr char AUTO_ANSWER[] = "auto_answer";
inline constexpr char ECHO_CANCELLATION[] = "echo_cancellation";
inline constexpr char NOISE_SUPPRESSION[] = "noise_suppression";
inline constexpr char AUTO_GAIN[] = "auto_gain";
inline constexpr char ONLY_ENCRYPTED[] = "only_encrypted_calls";
}  // namespace settings_key

struct AppSettings {
    // The window's saved geometry; empty when none (or when it cannot be restored).
    QByteArray geometry;
    QString nickname = QStringLiteral("Anonymous");
    // As stored: the range check belongs to Apply Port, not to reading.
    int server_port = DEFAULT_PORT;
    // The device entries chosen last; nullopt when none was ever stored (detection then
    // picks), an entry no longer present is passed over when the devices are known.
    std::optional<QString> camera;
    std::optional<QString> mic;
    std::optional<QString> speaker;
    bool auto_answer = false;
    VoiceSettings voice;
    // Calls in the original format (not encrypted) are refused both ways.
    bool only_encrypted = false;

    // Every key; what is absent or unreadable keeps its default (only this program
    // writes the store, but a damaged one must not stop it).
    static AppSettings load(const QSettings& store);
    // Why the store's file could not be read ("Permission denied", "the file is damaged");
    // empty when it was read, or when there is none yet. Such a store is neither used nor
    // written: what it holds may be all the user has, and saving would replace it.
    static QString read_problem(const QSettings& store);
    // Every key, devices included when known.
    void save(QSettings& store) const;
};
