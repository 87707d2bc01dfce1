/*
 * Hands both repair steps to Windows' own command-line tools, one through the shell and one as a
 * child process.
 */
#include "platform/winsock_repair.h"

#ifdef _WIN32

#include <QProcess>
#include <QStringList>

#include <stdexcept>

// windows.h first: shellapi.h relies on its types.
#include <windows.h>

#include <shellapi.h>

long long launch_elevated_winsock_reset() {
    // SW_SHOWNORMAL (1): netsh gets a normal console window.
    const HINSTANCE result = ShellExecuteW(nullptr, L"runas", L"netsh", L"winsock reset", nullptr, SW_SHOWNORMAL);
    // The HINSTANCE is a status number rather than a handle, so it passes through the
    // pointer-sized INT_PTR.
    return static_cast<long long>(reinterpret_cast<INT_PTR>(result));
}

void schedule_winsock_reboot() {
    QProcess shutdown;
    shutdown.start(QStringLiteral("shutdown"),
                   {QStringLiteral("/r"), QStringLiteral("/t"), QStringLiteral("10"), QStringLiteral("/c"),
                    QStringLiteral("Rebooting to complete Winsock repair…")});
    if (!shutdown.waitForStarted(-1)) throw std::runtime_error(shutdown.errorString().toStdString());
    // Destroying a QProcess kills a command still running, so this waits without limit.
    shutdown.waitForFinished(-1);
}

#endif
