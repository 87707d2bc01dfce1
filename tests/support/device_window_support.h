#pragma once

// Helpers for tests that drive the main window's device features: a window whose
// start-up detection has run, and the catching of the message box a test triggers.

#include "app/constants.h"
#include "app/vostrel.h"
#include "tests/support/test_support.h"

#include <QApplication>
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
