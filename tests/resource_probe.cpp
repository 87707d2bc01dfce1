// Prints resource_path("splash.png") as the program computes it. The install-layout test
// copies this program into an installed tree (next to the installed vostrel, into a
// bundle's Contents/MacOS, …) to see where that copy would look for its images.

#include "app/resources.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::printf("%s\n", qPrintable(resource_path(QStringLiteral("splash.png"))));
    return 0;
}
