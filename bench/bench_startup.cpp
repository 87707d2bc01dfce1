// Start-up cost without the splash's fixed 4.5 s: constructing the main window, local
// address discovery included, timed over repeated runs; prints plain "name value unit"
// lines. Runs offscreen with a temporary HOME.
//
//   build/<dir>/bench/bench_startup [runs]

#include "app/constants.h"
#include "app/metatypes.h"
#include "app/vostrel.h"
#include "bench/call_bench.h"
#include "diagnostics/local_addresses.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    call_bench::prepare_process();
    QApplication app(argc, argv);
    call_bench::prepare_application();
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
    call_bench::print("window_construct_median", call_bench::percentile(construct_ms, 50), "ms");
    call_bench::print("window_construct_p90", call_bench::percentile(construct_ms, 90), "ms");
    call_bench::print("local_address_discovery_median", call_bench::percentile(address_ms, 50), "ms");
    call_bench::print("runs", runs, "count");
    return 0;
}
