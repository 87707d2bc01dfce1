#pragma once

// What this test process holds right now, read from /proc/self: resident memory,
// threads and open file descriptors. Used to show that an attack or a long run of
// calls leaves nothing behind.

#include <QDir>
#include <QFile>
#include <QString>

namespace testing_support {

// Under AddressSanitizer freed blocks wait in its quarantine (256 MiB by default) and
// every block carries red zones, so resident memory says little about our own use:
// the figures are printed there but not checked.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool RESIDENT_MEMORY_IS_OURS = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool RESIDENT_MEMORY_IS_OURS = false;
#else
inline constexpr bool RESIDENT_MEMORY_IS_OURS = true;
#endif
#else
inline constexpr bool RESIDENT_MEMORY_IS_OURS = true;
#endif

// A size field of /proc/self/status ("VmRSS:", "VmHWM:", …) in KiB, or -1 when unreadable.
inline long status_kib(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    const QByteArray key(field);
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (!line.startsWith(key)) continue;
        bool ok = false;
        const long kib = line.mid(key.size()).trimmed().split(' ').value(0).toLong(&ok);
        return ok ? kib : -1;
    }
    return -1;
}

// Resident set size now, and its peak so far, in KiB.
inline long resident_kib() { return status_kib("VmRSS:"); }
inline long peak_resident_kib() { return status_kib("VmHWM:"); }

inline double resident_mib() { return static_cast<double>(resident_kib()) / 1024.0; }

inline int entries_in(const QString& dir) {
    return static_cast<int>(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

inline int thread_count() { return entries_in(QStringLiteral("/proc/self/task")); }
inline int open_fd_count() { return entries_in(QStringLiteral("/proc/self/fd")); }

}  // namespace testing_support
