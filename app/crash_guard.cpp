/*
 * Turns an uncaught exception or a fatal signal into a report file, then lets the process die.
 * run_guarded sets the report path and installs the handlers before it calls the entry.
 * on_terminate can still use ordinary library calls and a message box, while on_fatal_signal is
 * limited to raw descriptor writes. The two share the path and the flag that lets only one of them
 * write.
 */
#include "app/crash_guard.h"

#include "app/constants.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QMessageBox>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#ifndef _WIN32
#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

std::string g_report_path;                 // fixed before the entry runs: the signal handler only reads it
std::atomic<bool> g_report_written{false};  // the first report wins; later ones (abort after terminate) add nothing
// QApplication holds a reference to the argument count and may lower it when it removes its own
// options, so the count needs storage that lasts. The entry and show_fatal_box both use this one.
int g_argc = 0;
char** g_argv = nullptr;

constexpr int MAX_FRAMES = 64;

// With the Itanium ABI, "St13runtime_error" becomes "std::runtime_error". The readable name is
// allocated with malloc, hence the copy and the free. A name that cannot be converted is returned
// as it is.
std::string demangle(const char* name) {
#ifndef _WIN32
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status == 0 && readable) {
        std::string out = readable;
        std::free(readable);
        return out;
    }
#endif
    return name ? name : "unknown";
}

// Allocates memory, so it is for on_terminate only, not for a signal handler. On Windows the
// result is empty.
std::string stack_trace() {
    std::string out;
#ifndef _WIN32
    void* frames[MAX_FRAMES];
    const int n = ::backtrace(frames, MAX_FRAMES);
    char** symbols = ::backtrace_symbols(frames, n);
    for (int i = 0; i < n; ++i) {
        out += "  #" + std::to_string(i) + " " + (symbols ? symbols[i] : "?") + "\n";
    }
    // The array and its strings are one block, so a single free releases both; it also accepts the
    // null that stands for a failed lookup.
    std::free(symbols);
#endif
    return out;
}

void write_report(const std::string& kind, const std::string& message, const std::string& trace) {
    // Mode "w" replaces the report of an earlier run.
    std::FILE* f = std::fopen(g_report_path.c_str(), "w");
    if (!f) return;  // given up silently
    const std::string when = QDateTime::currentDateTime().toString(Qt::ISODate).toStdString();
    std::fprintf(f, "%s crash report, %s\nKind: %s\nMessage: %s\n\nStack (most recent call first):\n%s", APP_NAME,
                 when.c_str(), kind.c_str(), message.c_str(), trace.c_str());
    std::fclose(f);
}

// Creates a temporary QApplication if the failure came while none existed. Whatever is thrown in
// here is swallowed, so that on_terminate still gets to its abort.
void show_fatal_box(const std::string& message) {
    try {
        std::unique_ptr<QApplication> own_app;
        if (!QCoreApplication::instance()) {
            // Without any display the toolkit would abort: then there is no box to show.
            if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
                qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
                return;
            }
            own_app = std::make_unique<QApplication>(g_argc, g_argv);
        }
        // A plain QCoreApplication cannot show widgets.
        if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
        const QString text = QStringLiteral("The application crashed:\n\n%1\n\nDetails saved to:\n%2")
                                 .arg(QString::fromStdString(message), QString::fromStdString(g_report_path));
        QMessageBox::critical(nullptr, QStringLiteral("%1 — Fatal Error").arg(QString::fromLatin1(APP_NAME)), text);
    } catch (...) {
    }
}

[[noreturn]] void on_terminate() {
    std::string kind = "unknown";
    std::string message = "unknown failure";
    // Rethrowing is the way to get at the exception's type and text. A thrown int, for example,
    // gives kind "int" and message "exception of type int". There is no exception at all when
    // std::terminate was called directly.
    if (const std::exception_ptr failure = std::current_exception()) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            kind = demangle(typeid(e).name());
            message = e.what();
        } catch (...) {
#ifndef _WIN32
            if (const std::type_info* t = abi::__cxa_current_exception_type()) kind = demangle(t->name());
#endif
            message = "exception of type " + kind;
        }
    } else {
        kind = "std::terminate";
        message = "terminate called without an active exception";
    }
    // The stack is still that of the throw: an exception nobody catches is not unwound.
    const std::string trace = stack_trace();
    // The flag is claimed before writing, so a crash during the writing does not start a second
    // report.
    if (!g_report_written.exchange(true)) write_report(kind, message, trace);
    std::fprintf(stderr, "terminate called after throwing an instance of '%s'\n  what():  %s\n", kind.c_str(),
                 message.c_str());
    std::fflush(stderr);
    show_fatal_box(message);
    // Without this, abort would enter on_fatal_signal.
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}

#ifndef _WIN32
void write_all(int fd, const char* text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        // write may take only part of the text: if 4 of 10 bytes go out, the loop continues with
        // the other 6. An error ends it quietly.
        const ssize_t n = ::write(fd, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

// Returns literals only, because strsignal is not async-signal-safe.
const char* signal_name(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGFPE: return "SIGFPE";
    case SIGBUS: return "SIGBUS";
    default: return "signal";
    }
}

const char* signal_message(int sig) {
    switch (sig) {
    case SIGSEGV: return "Segmentation fault";
    case SIGABRT: return "Aborted";
    case SIGFPE: return "Floating point exception";
    case SIGBUS: return "Bus error";
    default: return "Fatal signal";
    }
}

// Only async-signal-safe calls here (backtrace is primed before any signal can come).
void on_fatal_signal(int sig) {
    if (!g_report_written.exchange(true)) {
        const int fd = ::open(g_report_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            write_all(fd, APP_NAME);
            write_all(fd, " crash report\nKind: fatal signal ");
            write_all(fd, signal_name(sig));
            write_all(fd, "\nMessage: ");
            write_all(fd, signal_message(sig));
            write_all(fd, "\n\nStack (most recent call first):\n");
            void* frames[MAX_FRAMES];
            const int n = ::backtrace(frames, MAX_FRAMES);
            ::backtrace_symbols_fd(frames, n, fd);
            ::close(fd);
        }
        write_all(2, "Vostrel: fatal signal ");
        write_all(2, signal_name(sig));
        write_all(2, ", report written to ");
        write_all(2, g_report_path.c_str());
        write_all(2, "\n");
    }
    // With the default action back, raising the signal again ends the process by that signal, so
    // the parent sees the true cause.
    std::signal(sig, SIG_DFL);
    ::raise(sig);
}

void install_signal_handlers() {
    // An alternate stack, so that a stack overflow can still be reported.
    static char alt_stack[64 * 1024];
    stack_t ss{};
    // Static, since the kernel uses this memory long after the function has returned.
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    ::sigaltstack(&ss, nullptr);

    void* prime[1];
    ::backtrace(prime, 1);  // loads the unwinder now, not inside a handler

    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    // SA_ONSTACK is what puts the handler on the alternate stack. SA_RESETHAND makes a second
    // fault of the same kind inside the handler fatal instead of looping.
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGABRT, SIGFPE, SIGBUS}) ::sigaction(sig, &sa, nullptr);
}
#else
// On Windows only on_terminate reports.
void install_signal_handlers() {}
#endif

}  // namespace

QString crash_report_path() {
    return QDir(QDir::homePath()).filePath(QStringLiteral("%1_crash.log").arg(QString::fromLatin1(APP_NAME)));
}

int run_guarded(int argc, char** argv, GuardedEntry entry) {
    g_argc = argc;
    g_argv = argv;
    // Must come before the handlers are installed: they read this string and cannot build it
    // themselves.
    g_report_path = QDir::toNativeSeparators(crash_report_path()).toStdString();
    std::set_terminate(on_terminate);
    install_signal_handlers();
    // No catch here: an exception that nobody handles reaches on_terminate with the
    // stack of its throw still in place, which is what the report wants.
    return entry(g_argc, argv);
}
