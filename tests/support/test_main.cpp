// Test entry: each test process gets its own temporary HOME (settings, recordings and
// crash reports never touch the user's files), the offscreen Qt platform unless another
// was chosen, the test .asoundrc that names the PulseAudio test devices, and OpenCV on
// the calling thread as the program has it (no pool of worker threads).

#include "app/constants.h"
#include "app/metatypes.h"
#include "media/opencv_threads.h"
#include "platform/heap_policy.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    return_large_blocks_to_the_system();  // before any thread allocates
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/vostrel-test-XXXXXX"));
    if (!home.isValid()) return 2;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/.local/share")).toUtf8());
    QFile::copy(QStringLiteral(VOSTREL_TEST_ASOUNDRC), home.path() + QStringLiteral("/.asoundrc"));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(APP_NAME));
    QApplication::setOrganizationName(QString::fromLatin1(ORG_NAME));
    register_metatypes();
    run_opencv_single_threaded();

    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
