// vostrel_screenshots OUT_DIR: builds the main window, lets start-up finish, and saves a
// picture of each of the four tabs as OUT_DIR/<n>_<tab>.png; then a second window calls the
// first, both sending a synthetic camera's pictures, and the call is saved as
// OUT_DIR/5_active_call.png (the Meeting Room) and OUT_DIR/6_call_chat.png. Used by
// scripts/screenshots.sh under Xvfb; it is not part of the installed program.

#include "app/constants.h"
#include "app/metatypes.h"
#include "app/vostrel.h"
#include "devices/hardware_manager.h"
#include "tests/support/synthetic_camera.h"
#include "trust/identity.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTextEdit>
#include <QThread>

#include <cstdio>

namespace {

// Runs the event loop for about ms milliseconds: long enough for timers, repaints and
// the window manager to settle.
void settle(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

// Waits (running the event loop) until the status line has left its first text, at most 10 s.
void wait_for_startup(Vostrel& window) {
    const QString first_status = window.ui().status_label->text();
    QDeadlineTimer startup(10000);
    while (!startup.hasExpired() && window.ui().status_label->text() == first_status) settle(50);
    settle(1000);
}

bool save(QWidget& widget, const QDir& out, const QString& name) {
    const QString file = out.filePath(name);
    if (!widget.grab().save(file, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        return false;
    }
    std::printf("wrote %s\n", qPrintable(file));
    return true;
}

void use_synthetic_camera(Vostrel& w, const QString& nickname) {
    const QString camera = QStringLiteral("Synthetic camera [0]");
    if (!w.hardware().cameras.contains(camera)) w.hardware().cameras.append(camera);
    w.hardware().select_camera(camera);
    // The Meeting Room's list shows the choice as after a detection that found it.
    const QSignalBlocker quiet(w.ui().camera_combo);
    if (w.ui().camera_combo->findText(camera) < 0) w.ui().camera_combo->addItem(camera);
    w.ui().camera_combo->setCurrentText(camera);
    w.ui().nickname_input->setText(nickname);
    w.set_nickname();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(APP_NAME));
    QApplication::setOrganizationName(QString::fromLatin1(ORG_NAME));
    register_metatypes();

    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(out.path())) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }

    QSettings store;
    store.setValue(QStringLiteral("server_port"), 8765);
    Vostrel window;
    window.showNormal();

    // Start-up work (listener, deferred device detection) reports in the status line.
    wait_for_startup(window);

    const char* names[] = {"connection", "meeting_room", "chat", "diagnostics"};
    for (int i = 0; i < window.ui().tabs->count() && i < 4; ++i) {
        window.ui().tabs->setCurrentIndex(i);
        settle(300);
        if (!save(window, out, QStringLiteral("%1_%2.png").arg(i + 1).arg(QString::fromLatin1(names[i])))) return 1;
    }

    // An active call: a second window on another port calls this one, which answers by
    // itself; both send the synthetic camera's moving pattern.
    const SyntheticCameraInstall camera;
    store.setValue(QStringLiteral("server_port"), 8766);
    Vostrel caller;
    // Both windows share this run's data directory and so its key on disk; the caller is
    // given a key of its own, as a second installation, or the call would be refused as a
    // call to this Vostrel itself.
    caller.use_identity(Identity::generate());
    caller.move(window.pos() + QPoint(60, 60));
    caller.showNormal();
    wait_for_startup(caller);
    window.ui().auto_answer_checkbox->setChecked(true);
    use_synthetic_camera(window, QStringLiteral("Alice"));
    use_synthetic_camera(caller, QStringLiteral("Bob"));
    caller.ui().peer_ip_input->setText(QStringLiteral("127.0.0.1"));
    caller.ui().peer_port_input->setText(QString::number(window.listening_port()));
    caller.ui().connect_button->click();
    QDeadlineTimer in_call(15000);
    while (!in_call.hasExpired() && !(window.in_call() && caller.in_call())) settle(50);
    if (!window.in_call() || !caller.in_call()) {
        std::fprintf(stderr, "the call did not start; no call pictures\n");
        return 1;
    }
    caller.ui().chat_input->setText(QStringLiteral("Hi Alice — can you see me?"));
    caller.send_message();
    settle(500);
    window.ui().chat_input->setText(QStringLiteral("Yes, loud and clear 👍"));
    window.send_message();
    settle(12000);  // frames flowing both ways, and some seconds of the graph
    window.raise();
    window.activateWindow();
    window.ui().tabs->setCurrentIndex(1);
    settle(500);
    if (!save(window, out, QStringLiteral("5_active_call.png"))) return 1;
    window.ui().tabs->setCurrentIndex(2);
    settle(300);
    if (!save(window, out, QStringLiteral("6_call_chat.png"))) return 1;

    caller.ui().disconnect_button->click();
    settle(500);
    caller.close();
    window.ui().tabs->setCurrentIndex(0);
    window.close();
    return 0;
}
