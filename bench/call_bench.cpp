#include "bench/call_bench.h"

#include "app/constants.h"
#include "devices/hardware_manager.h"
#include "platform/metatypes.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace call_bench {

namespace {

int lines_starting_with(const testing_support::ConsoleLog& log, const QString& prefix) {
    int n = 0;
    for (const QString& line : log.lines()) n += line.startsWith(prefix) ? 1 : 0;
    return n;
}

long status_kib(const char* field) {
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

}  // namespace

namespace {
FILE* figures = stdout;
}  // namespace

void keep_stdout_for_figures() {
    static bool done = false;
    if (done) return;
    done = true;
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    if (saved < 0) return;
    FILE* out = ::fdopen(saved, "w");
    if (!out) return;
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    figures = out;
}

QString prepare_process() {
    keep_stdout_for_figures();
    static QTemporaryDir home(QDir::tempPath() + QStringLiteral("/vostrel-bench-XXXXXX"));
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/.local/share")).toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return home.path();
}

void prepare_application() {
    QApplication::setApplicationName(QString::fromLatin1(APP_NAME));
    QApplication::setOrganizationName(QString::fromLatin1(ORG_NAME));
    register_metatypes();
}

std::unique_ptr<Vostrel> open_window(const testing_support::ConsoleLog& log, bool auto_answer) {
    const int port = testing_support::free_tcp_port();
    QSettings(QSettings::NativeFormat, QSettings::UserScope, QString::fromLatin1(ORG_NAME),
              QString::fromLatin1(APP_NAME))
        .setValue("server_port", port);
    const QString detected_prefix = QStringLiteral("✓ Hardware detected: ");
    const int detected = lines_starting_with(log, detected_prefix);
    auto w = std::make_unique<Vostrel>();
    w->auto_answer_checkbox->setChecked(auto_answer);
    w->show();
    const bool listening = testing_support::wait_until(
        [&] { return log.contains(QStringLiteral("✓ Server listening on port %1").arg(port)); }, 10000);
    const bool ready = listening && testing_support::wait_until(
                                        [&] { return lines_starting_with(log, detected_prefix) > detected; }, 30000);
    if (!ready) {
        std::fprintf(stderr, "window on port %d did not start (listening: %d)\n", port, int(listening));
        return nullptr;
    }
    return w;
}

void use_devices(Vostrel& w, const QString& camera, const QString& mic, const QString& speaker) {
    HardwareManager& hw = *w.hw_manager;
    if (!hw.cameras.contains(camera)) hw.cameras.append(camera);
    if (!hw.mics.contains(mic)) hw.mics.append(mic);
    if (!hw.speakers.contains(speaker)) hw.speakers.append(speaker);
    hw.select_camera(camera);
    hw.select_mic(mic);
    hw.select_speaker(speaker);
}

bool call(Vostrel& from, Vostrel& to) {
    from.peer_ip_input->setText(QStringLiteral("127.0.0.1"));
    from.peer_port_input->setText(QString::number(to.server_port));
    QTest::mouseClick(from.connect_button, Qt::LeftButton);
    return testing_support::wait_until(
        [&] {
            return from.current_peer_socket && to.current_peer_socket && from.media_streamer && to.media_streamer &&
                   from.audio_playback && to.audio_playback;
        },
        30000);
}

void hang_up(Vostrel& w) {
    if (w.current_peer_socket) QTest::mouseClick(w.disconnect_button, Qt::LeftButton);
}

void run_for(int ms) { QTest::qWait(ms); }

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const double at = p / 100.0 * static_cast<double>(values.size() - 1);
    const size_t i = static_cast<size_t>(at);
    const size_t j = std::min(values.size() - 1, i + 1);
    return values[i] + (values[j] - values[i]) * (at - static_cast<double>(i));
}

void print(const char* name, double value, const char* unit) {
    std::fprintf(figures, "%s %.2f %s\n", name, value, unit);
    std::fflush(figures);
}

long resident_kib() { return status_kib("VmRSS:"); }
long peak_resident_kib() { return status_kib("VmHWM:"); }

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace call_bench
