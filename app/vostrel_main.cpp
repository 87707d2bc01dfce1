/*
 * Stops early when there is no display, otherwise builds the application object, an optional
 * splash and the main window, then runs the event loop. The locals are destroyed in reverse order,
 * so the window goes before the application object it depends on.
 */
#include "app/vostrel_main.h"

#include "app/constants.h"
#include "app/metatypes.h"
#include "app/splash.h"
#include "app/vostrel.h"
#include "media/opencv_threads.h"
#include "platform/heap_policy.h"

#include <QApplication>
#include <QSplashScreen>

#include <cstdio>
#include <memory>

namespace vostrel {

bool display_available() {
#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
    // A variable set to an empty string counts as unset, so an empty DISPLAY on its own gives
    // false.
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
#else
    return true;
#endif
}

int main(int& argc, char** argv) {
    // Has to come before QApplication, which aborts the process when no platform plugin can start.
    if (!display_available()) {
        std::fprintf(stderr,
                     "Vostrel needs a graphical display, and none was found (DISPLAY is not set). "
                     "Start it from a desktop session, or headless with: xvfb-run -a scripts/run.sh\n");
        return 1;
    }

    return_large_blocks_to_the_system();  // before any thread allocates
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(APP_NAME));
    QApplication::setOrganizationName(QString::fromLatin1(ORG_NAME));
    // Wayland compositors match the window to io.github.quorvane.Vostrel.desktop (its icon).
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.quorvane.Vostrel"));
    register_metatypes();
    run_opencv_single_threaded();

    std::unique_ptr<QSplashScreen> splash(create_splash());
    if (splash) show_splash_messages(splash.get());

    Vostrel window;
    window.showNormal();
    // Comes after showNormal, because finish waits for the window to appear before it closes the
    // splash.
    if (splash) splash->finish(&window);

    return QApplication::exec();
}

}  // namespace vostrel
