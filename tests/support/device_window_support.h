#pragma once

// Helpers for tests and measurements that drive the main window: a window whose start-up
// detection has run, the devices of its next call, and the catching of the message box a
// test triggers.

#include "app/constants.h"
#include "app/vostrel.h"
#include "devices/hardware_manager.h"
#include "tests/support/test_support.h"
#include "trust/identity.h"

#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QObject>
#include <QSettings>
#include <QTimer>

#include <memory>

namespace testing_support {

inline QSettings settings_store() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QString::fromLatin1(ORG_NAME),
                     QString::fromLatin1(APP_NAME));
}

inline const QString DETECTED_PREFIX = QStringLiteral("✓ Hardware detected: ");

// Constructs the window (on a free listen port) and lets its own timer run the start-up
// detection; null when detection did not report within the time-out.
inline std::unique_ptr<Vostrel> window_after_detection(const ConsoleLog& log) {
    settings_store().setValue(QStringLiteral("server_port"), free_tcp_port());
    auto w = std::make_unique<Vostrel>();
    if (!wait_until([&] { return log.has_prefix(DETECTED_PREFIX); }, 30000)) return nullptr;
    return w;
}

// A shown window listening on a free port of its own, and how far its start went: the
// server listening, then the start-up detection (half a second after construction) done,
// so that its status line never lands in the middle of a call.
struct OpenedWindow {
    std::unique_ptr<Vostrel> window;
    int port = 0;
    bool listening = false;
    bool detected = false;
};

inline OpenedWindow open_listening_window(const ConsoleLog& log, bool auto_answer) {
    OpenedWindow opened;
    opened.port = free_tcp_port();
    settings_store().setValue(QStringLiteral("server_port"), opened.port);
    const int detected_before = log.count_prefix(DETECTED_PREFIX);
    opened.window = std::make_unique<Vostrel>();
    // The windows of one test share a data directory, and so the key on disk: each is given
    // a key of its own, or two of them would be one installation, which refuses to call
    // itself.
    opened.window->use_identity(Identity::generate());
    opened.window->ui().auto_answer_checkbox->setChecked(auto_answer);
    opened.window->show();
    opened.listening = wait_until(
        [&] { return log.contains(QStringLiteral("✓ Server listening on port %1").arg(opened.port)); }, 10000);
    opened.detected = wait_until([&] { return log.count_prefix(DETECTED_PREFIX) > detected_before; }, 30000);
    return opened;
}

// Chooses the devices of a window's next call (after its start-up detection); entries
// the catalogue lacks are added to it.
inline void use_devices(Vostrel& w, const QString& camera, const QString& mic, const QString& speaker) {
    HardwareManager& hw = w.hardware();
    if (!hw.cameras.contains(camera)) hw.cameras.append(camera);
    if (!hw.mics.contains(mic)) hw.mics.append(mic);
    if (!hw.speakers.contains(speaker)) hw.speakers.append(speaker);
    hw.select_camera(camera);
    hw.select_mic(mic);
    hw.select_speaker(speaker);
}

// Arm before the call that shows a box: polls for the application's modal message box,
// records what it shows and closes it, so that no box is ever left blocking a test.
class MessageBoxCatcher {
public:
    MessageBoxCatcher() {
        QObject::connect(&poll_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            poll_.stop();
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            parent = box->parentWidget();
            seen = true;
            box->accept();
        });
        poll_.start(20);
    }

    bool seen = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QWidget* parent = nullptr;

private:
    QTimer poll_;
};

}  // namespace testing_support
