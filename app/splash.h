#pragma once

#include <QPixmap>
#include <QString>
#include <QStringList>

class QSplashScreen;

// The canvas of the splash screen: splash.png (scaled to fit 800 x 600) or a dark
// generated canvas with the emblem, with the title and the footer painted on.
QPixmap paint_splash_canvas(const QString& splash_png_path);

// The splash screen widget (stay on top), or nullptr after printing "Splash error: {e}".
QSplashScreen* create_splash();

// The nine progress messages, in order.
QStringList splash_messages();

// Shows the splash and its messages, 0.5 s each (pause_ms lets tests go faster).
void show_splash_messages(QSplashScreen* splash, int pause_ms = 500);
