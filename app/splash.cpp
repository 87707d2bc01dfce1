/*
 * Paints the start-up picture and steps it through a list of progress texts. create_splash() wraps
 * the painted canvas in a widget and turns a std::exception into a console line and a null
 * pointer, so its result must be checked before show_splash_messages(), which uses the pointer
 * unchecked. The texts are only timed: none of the work they name is done here.
 */
#include "app/splash.h"

#include "app/constants.h"
#include "app/resources.h"
#include "media/voice_format.h"
#include "platform/console.h"

#include <QApplication>
#include <QFileInfo>
#include <QPainter>
#include <QSplashScreen>
#include <QThread>

#include <exception>

namespace {

constexpr int CANVAS_W = 800;
constexpr int CANVAS_H = 600;

// The drawing loop has its own count of 7, so a row added or removed here must change it too.
const char* const EMBLEM[] = {
    "        ___________      ", "       /           \\    ", "      |  O       O  |   ", "      |      ^      |   ",
    "      |   \\_____/   |   ", "       \\_         _/    ", "         |_______|      ",
};

QPixmap dark_canvas() {
    QPixmap canvas(CANVAS_W, CANVAS_H);
    canvas.fill(QColor(20, 20, 20));
    return canvas;
}

}  // namespace

QPixmap paint_splash_canvas(const QString& splash_png_path) {
    const bool have_image = QFileInfo::exists(splash_png_path);
    QPixmap canvas;
    if (have_image) {
        canvas = QPixmap(splash_png_path);
        // A file that exists but cannot be decoded gives a null pixmap, which cannot be painted
        // on.
        if (canvas.isNull()) canvas = dark_canvas();
        if (canvas.size() != QSize(CANVAS_W, CANVAS_H)) {
            // Keeping the aspect ratio can leave one side short: 1600 x 900 becomes 800 x 450. The
            // title and footer therefore use the canvas's real size, which puts the footer at y =
            // 370 here.
            canvas = canvas.scaled(CANVAS_W, CANVAS_H, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        }
    } else {
        canvas = dark_canvas();
    }

    QPainter painter(&canvas);
    painter.setPen(QColor(255, 255, 255));
    painter.setFont(QFont(QStringLiteral("Courier"), 38, QFont::Bold));
    painter.drawText(QRect(0, 40, canvas.width(), 60), Qt::AlignCenter, QString::fromLatin1(APP_NAME));
    if (!have_image) {
        painter.setFont(QFont(QStringLiteral("Courier"), 14, QFont::Normal));
        for (int i = 0; i < 7; ++i) {
            painter.drawText(230, 260 + 26 * i, QString::fromLatin1(EMBLEM[i]));
        }
    }
    painter.setFont(QFont(QStringLiteral("Courier"), 14, QFont::Bold));
    painter.drawText(QRect(0, canvas.height() - 80, canvas.width(), 50), Qt::AlignCenter, QString::fromLatin1(ORG_NAME));
    // Ended by hand because the painter would otherwise still be active on the pixmap while it is
    // being returned.
    painter.end();
    return canvas;
}

QSplashScreen* create_splash() {
    try {
        const QPixmap canvas = paint_splash_canvas(resource_path(QStringLiteral("splash.png")));
        if (canvas.isNull()) throw std::runtime_error("could not paint the splash canvas");
        return new QSplashScreen(canvas, Qt::WindowStaysOnTopHint);
    } catch (const std::exception& e) {
        console_line(QStringLiteral("Splash error: %1").arg(QString::fromUtf8(e.what())));
        return nullptr;
    }
}

QStringList splash_messages() {
    return {
        QStringLiteral("Initializing Vostrel v1.0…"),
        QStringLiteral("Detecting cameras and audio devices…"),
        QStringLiteral("Scanning network interfaces (LAN / ZeroTier / Tailscale)…"),
        QStringLiteral("Configuring media streaming engine (OpenCV / PortAudio)…"),
        QStringLiteral("Starting TCP server listener…"),
        QStringLiteral("Configuring socket keepalive and buffer sizes…"),
        QStringLiteral("Preparing adaptive audio playback buffer (%1 kHz)…").arg(VOICE_SAMPLE_RATE / 1000),
        QStringLiteral("Loading network diagnostics module…"),
        QStringLiteral("System ready — awaiting peer connection…"),
    };
}

void show_splash_messages(QSplashScreen* splash, int pause_ms) {
    splash->show();
    for (const QString& message : splash_messages()) {
        splash->showMessage(QStringLiteral("\n\n\n\n\n\n\n") + message, Qt::AlignBottom | Qt::AlignHCenter, Qt::white);
        QApplication::processEvents();
        // Blocks the calling thread: nine messages at 500 ms take 4.5 s. A negative pause would
        // become a huge unsigned one.
        QThread::msleep(static_cast<unsigned long>(pause_ms));
    }
}
