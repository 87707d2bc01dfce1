#include "app/resources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

QString resource_directory() {
    // Installed as <prefix>/bin/vostrel with the images in <prefix>/<VOSTREL_DATA_SUBDIR>.
    QString exe_dir;
    if (QCoreApplication::instance()) {
        exe_dir = QCoreApplication::applicationDirPath();
    } else {
        exe_dir = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
        exe_dir = QFileInfo(exe_dir).absolutePath();
    }
    if (!exe_dir.isEmpty() && QFileInfo(exe_dir).fileName() == QLatin1String("bin")) {
        const QString data_dir = QDir(exe_dir + QStringLiteral("/..")).absoluteFilePath(QStringLiteral(VOSTREL_DATA_SUBDIR));
        if (QFileInfo(data_dir).isDir()) return QDir::cleanPath(data_dir);
    }
    // A macOS bundle keeps the executable in Vostrel.app/Contents/MacOS and its images in
    // Contents/Resources; a bundle started from the Finder has "/" as working directory.
    if (!exe_dir.isEmpty() && QFileInfo(exe_dir).fileName() == QLatin1String("MacOS")) {
        const QString bundle_resources = QDir::cleanPath(exe_dir + QStringLiteral("/../Resources"));
        if (QFileInfo(bundle_resources).isDir()) return bundle_resources;
    }
    return QDir::currentPath();
}

QString resource_path(const QString& relative_path) {
    return QDir::toNativeSeparators(QDir(resource_directory()).filePath(relative_path));
}

std::optional<QIcon> load_app_icon() {
    for (const char* name : {"icon.ico", "splash.png"}) {
        const QString path = resource_path(QString::fromLatin1(name));
        if (QFileInfo::exists(path)) return QIcon(path);
    }
    return std::nullopt;
}
