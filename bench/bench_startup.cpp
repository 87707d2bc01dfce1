// Start-up cost without the splash's fixed 4.5 s: constructing the main window, local
// address discovery included, timed over repeated runs; prints plain "name value unit"
// lines. Runs offscreen with a temporary HOME.
//
//   build/<dir>/bench/bench_startup [runs]

#include "app/constants.h"
#include "app/vostrel.h"
#include "diagnostics/local_addresses.h"
#include "platform/metatypes.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(APP_NAME));
    QApplication::setOrganizationName(QString::fromLatin1(ORG_NAME));
    register_metatypes();
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 30;

    std::vector<double> construct_ms;
    std::vector<double> address_ms;
    for (int i = 0; i < runs; ++i) {
        QSettings(QSettings::NativeFormat, QSettings::UserScope, ORG_NAME, APP_NAME).setValue("server_port", 20000 + i);
        QElapsedTimer t;
        t.start();
        auto* w = new Vostrel;
        construct_ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
        w->close();
        delete w;

        t.restart();
        const QStringList ips = get_all_local_ips();
        address_ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    }
    std::printf("window_construct_median %.2f ms\n", percentile(construct_ms, 50));
    std::printf("window_construct_p90 %.2f ms\n", percentile(construct_ms, 90));
    std::printf("local_address_discovery_median %.2f ms\n", percentile(address_ms, 50));
    std::printf("runs %d count\n", runs);
    return 0;
}
