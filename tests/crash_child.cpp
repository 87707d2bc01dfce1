// Runs an entry routine under the crash guard and fails on purpose:
//   crash_child throw | segv | ok
// In "throw" mode the fatal-error box is closed by a timer that prints its title and
// text first, so the test can check them.

#include "app/crash_guard.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

const char* g_mode = "ok";

// A real write through a null pointer. Under the undefined-behaviour sanitizer the
// write is checked and stops the process before any signal, so the check is left out
// here: the crash guard is to meet the signal itself.
#if defined(__GNUC__)
__attribute__((no_sanitize("undefined")))
#endif
void write_nowhere() {
    volatile int* nowhere = nullptr;
    *nowhere = 42;
}

int entry(int& argc, char** argv) {
    QApplication app(argc, argv);
    auto* closer = new QTimer(&app);
    QObject::connect(closer, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            std::printf("BOX TITLE: %s\nBOX TEXT: %s\n", box->windowTitle().toUtf8().constData(),
                        box->text().toUtf8().constData());
            std::fflush(stdout);
            box->accept();
        }
    });
    closer->start(20);

    if (std::strcmp(g_mode, "throw") == 0) {
        QTimer::singleShot(0, [] { throw std::runtime_error("deliberate failure for the test"); });
    } else if (std::strcmp(g_mode, "segv") == 0) {
        QTimer::singleShot(0, [] { write_nowhere(); });
    } else {
        QTimer::singleShot(0, [] { QApplication::exit(0); });
    }
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) g_mode = argv[1];
    return run_guarded(argc, argv, entry);
}
