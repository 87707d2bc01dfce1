/*
 * Moves the settings between an AppSettings value and a QSettings store. load() starts from the
 * struct's defaults and overlays what the store holds; save() writes the value back under the same
 * keys. Neither looks at the store's status, so a caller that must not use or overwrite an
 * unreadable store has to ask read_problem() first.
 */
#include "app/app_settings.h"

#include <QFile>
#include <QSettings>

namespace {

QString key(const char* name) { return QString::fromLatin1(name); }

// Checks for the key first because toString() on a missing value gives an empty string, which
// could not be told from a stored empty one.
std::optional<QString> stored_text(const QSettings& store, const char* name) {
    if (!store.contains(key(name))) return std::nullopt;
    return store.value(key(name)).toString();
}

bool stored_flag(const QSettings& store, const char* name, bool fallback) {
    return store.value(key(name), fallback).toBool();
}

}  // namespace

AppSettings AppSettings::load(const QSettings& store) {
    AppSettings out;
    out.geometry = store.value(key(settings_key::GEOMETRY)).toByteArray();
    out.nickname = store.value(key(settings_key::NICKNAME), out.nickname).toString();
    bool port_ok = false;
    const int port = store.value(key(settings_key::SERVER_PORT), DEFAULT_PORT).toInt(&port_ok);
    // Text that is no number, such as "abc", converts to 0 with port_ok false, so the default
    // stays; 70000 converts and is kept.
    if (port_ok) out.server_port = port;
    out.camera = stored_text(store, settings_key::SELECTED_CAMERA);
    out.mic = stored_text(store, settings_key::SELECTED_MIC);
    out.speaker = stored_text(store, settings_key::SELECTED_SPEAKER);
    out.auto_answer = stored_flag(store, settings_key::AUTO_ANSWER, out.auto_answer);
    out.voice.echo_cancellation = stored_flag(store, settings_key::ECHO_CANCELLATION, out.voice.echo_cancellation);
    out.voice.noise_suppression = stored_flag(store, settings_key::NOISE_SUPPRESSION, out.voice.noise_suppression);
    out.voice.auto_gain = stored_flag(store, settings_key::AUTO_GAIN, out.voice.auto_gain);
    out.only_encrypted = stored_flag(store, settings_key::ONLY_ENCRYPTED, out.only_encrypted);
    return out;
}

QString AppSettings::read_problem(const QSettings& store) {
    switch (store.status()) {
        case QSettings::NoError: return QString();
        case QSettings::FormatError: return QStringLiteral("the file is damaged");
        case QSettings::AccessError: break;
    }
    // The store does not say why; opening the file again does.
    QFile file(store.fileName());
    if (!file.open(QIODevice::ReadOnly)) return file.errorString();
    // Reached when the file opens now despite the reported access error; the text must not be
    // empty, as that means no problem.
    return QStringLiteral("the file cannot be read");
}

void AppSettings::save(QSettings& store) const {
    // An empty geometry is skipped, so one stored earlier survives.
    if (!geometry.isEmpty()) store.setValue(key(settings_key::GEOMETRY), geometry);
    store.setValue(key(settings_key::NICKNAME), nickname);
    store.setValue(key(settings_key::SERVER_PORT), server_port);
    // An unset device leaves its key untouched, so a key never stored still loads as nullopt.
    if (camera) store.setValue(key(settings_key::SELECTED_CAMERA), *camera);
    if (mic) store.setValue(key(settings_key::SELECTED_MIC), *mic);
    if (speaker) store.setValue(key(settings_key::SELECTED_SPEAKER), *speaker);
    store.setValue(key(settings_key::AUTO_ANSWER), auto_answer);
    store.setValue(key(settings_key::ECHO_CANCELLATION), voice.echo_cancellation);
    store.setValue(key(settings_key::NOISE_SUPPRESSION), voice.noise_suppression);
    store.setValue(key(settings_key::AUTO_GAIN), voice.auto_gain);
    store.setValue(key(settings_key::ONLY_ENCRYPTED), only_encrypted);
    // Writes pending changes out now instead of at some later point.
    store.sync();
}
