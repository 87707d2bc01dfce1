#pragma once

#include <QIcon>
#include <QString>

#include <optional>

// The directory of splash.png and icon.ico: the installed package's data directory when
// the program runs from its installed location (<prefix>/bin, or a macOS bundle's
// Contents/Resources), otherwise the working directory.
QString resource_directory();

// resource_directory() joined with relative_path; the file need not exist.
QString resource_path(const QString& relative_path);

// An icon from icon.ico, else from splash.png; none when neither file exists.
std::optional<QIcon> load_app_icon();
