#pragma once

#include <QString>

// The crash guard around the program's entry routine. A failure that leaves the
// routine (an uncaught exception) or a fatal signal (SIGSEGV, SIGABRT, SIGFPE, SIGBUS)
// writes "Vostrel_crash.log" in the home directory (kind, message, stack trace),
// shows the "Vostrel — Fatal Error" box where that is still possible (never from a
// signal handler) and ends the process with a non-zero status. A normal return leaves
// any earlier report alone.
using GuardedEntry = int (*)(int& argc, char** argv);

int run_guarded(int argc, char** argv, GuardedEntry entry);

QString crash_report_path();
