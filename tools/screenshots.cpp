// vostrel_screenshots OUT_DIR: builds the main window, lets start-up finish, and saves a
// picture of each of the four tabs as OUT_DIR/<n>_<tab>.png. Used by scripts/screenshots.sh
// under Xvfb; it is not part of the installed program.

#include "app/constants.h"
#include "app/vostrel.h"
#include "platform/metatypes.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLabel>
#include <QPixmap>
#include <QTabWidget>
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

    Vostrel window;
    window.showNormal();

    // Start-up work (listener, deferred device detection) reports in the status line;
    // wait until it has left its first text, or give up after 10 s and take what is there.
    const QString first_status = window.status_label->text();
    QDeadlineTimer startup(10000);
    while (!startup.hasExpired() && window.status_label->text() == first_status) settle(50);
    settle(1000);

    const char* names[] = {"connection", "meeting_room", "chat", "diagnostics"};
    for (int i = 0; i < window.tabs->count() && i < 4; ++i) {
        window.tabs->setCurrentIndex(i);
        settle(300);
        const QString file = out.filePath(QStringLiteral("%1_%2.png").arg(i + 1).arg(QString::fromLatin1(names[i])));
        if (!window.grab().save(file, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            return 1;
        }
        std::printf("wrote %s\n", qPrintable(file));
    }
    window.tabs->setCurrentIndex(0);
    window.close();
    return 0;
}
