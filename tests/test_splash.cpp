// The splash canvas, the resource lookup and the window icon choice.

#include "app/resources.h"
#include "app/splash.h"

#include <QDir>
#include <QImage>
#include <QSplashScreen>
#include <QTemporaryDir>

#include <algorithm>

#include <gtest/gtest.h>

namespace {

// Runs the test body with the working directory set to a fresh empty folder.
class InEmptyDir : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        previous_ = QDir::currentPath();
        QDir::setCurrent(dir_.path());
    }
    void TearDown() override { QDir::setCurrent(previous_); }

    QString path(const QString& name) const { return dir_.filePath(name); }

    void write_png(const QString& name, int w, int h, QColor colour = Qt::blue) const {
        QImage img(w, h, QImage::Format_RGB32);
        img.fill(colour);
        ASSERT_TRUE(img.save(path(name), "PNG"));
    }

    QTemporaryDir dir_;
    QString previous_;
};

// Whether white text was drawn in area. Anti-aliased strokes reach pure white only where
// they are wide enough, and the thin strokes of some fonts that "Courier" resolves to
// (URW's Nimbus Mono, for one) never do; what every font leaves is a few bright, neutral
// pixels, which neither the dark canvas nor a coloured picture has.
bool has_white_in(const QImage& img, const QRect& area) {
    int bright = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = img.pixelColor(x, y);
            if (std::min({c.red(), c.green(), c.blue()}) >= 150) ++bright;
        }
    }
    return bright >= 4;
}

TEST_F(InEmptyDir, ResourcePathIsTheWorkingDirectoryWhenNotInstalled) {
    EXPECT_EQ(QDir(resource_directory()).canonicalPath(), QDir(dir_.path()).canonicalPath());
    EXPECT_EQ(QDir(resource_path("splash.png")).canonicalPath().isEmpty(), true);  // need not exist
    EXPECT_TRUE(resource_path("splash.png").endsWith("/splash.png"));
}

TEST_F(InEmptyDir, WithoutSplashPngTheCanvasIsDarkWithTitleEmblemAndFooter) {
    const QImage img = paint_splash_canvas(path("splash.png")).toImage();
    ASSERT_EQ(img.size(), QSize(800, 600));
    EXPECT_EQ(img.pixelColor(5, 5), QColor(20, 20, 20));
    EXPECT_TRUE(has_white_in(img, QRect(0, 40, 800, 60)));      // title band
    EXPECT_TRUE(has_white_in(img, QRect(230, 240, 300, 190)));  // emblem lines
    EXPECT_TRUE(has_white_in(img, QRect(0, 520, 800, 50)));     // footer band
    EXPECT_FALSE(has_white_in(img, QRect(0, 105, 800, 130)));   // nothing between title and emblem
    EXPECT_FALSE(load_app_icon().has_value());
}

TEST_F(InEmptyDir, SplashImageIsScaledToFitWithoutPadding) {
    struct Case {
        int w, h;
        QSize expected;
    };
    for (const Case& c : {Case{1600, 1200, {800, 600}}, Case{1000, 500, {800, 400}}, Case{800, 600, {800, 600}}}) {
        write_png("splash.png", c.w, c.h);
        const QImage img = paint_splash_canvas(path("splash.png")).toImage();
        EXPECT_EQ(img.size(), c.expected) << c.w << "x" << c.h;
        // With an image there is no emblem: the emblem area keeps the picture's colour.
        if (c.expected.height() == 600) {
            EXPECT_FALSE(has_white_in(img, QRect(230, 240, 300, 190)));
        }
    }
    // 1000 x 500 → 800 x 400: the footer band follows the canvas, y 320 to 370.
    write_png("splash.png", 1000, 500);
    const QImage img = paint_splash_canvas(path("splash.png")).toImage();
    EXPECT_TRUE(has_white_in(img, QRect(0, 320, 800, 50)));
    EXPECT_FALSE(has_white_in(img, QRect(0, 372, 800, 28)));
}

TEST_F(InEmptyDir, UnreadableSplashPngGivesTheDarkCanvasWithoutEmblem) {
    QFile f(path("splash.png"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a picture");
    f.close();
    const QImage img = paint_splash_canvas(path("splash.png")).toImage();
    ASSERT_EQ(img.size(), QSize(800, 600));
    EXPECT_EQ(img.pixelColor(5, 5), QColor(20, 20, 20));
    EXPECT_FALSE(has_white_in(img, QRect(230, 240, 300, 190)));
}

TEST_F(InEmptyDir, IconPrefersIcoThenSplash) {
    EXPECT_FALSE(load_app_icon().has_value());
    write_png("splash.png", 64, 64, Qt::green);
    auto icon = load_app_icon();
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->pixmap(16, 16).toImage().pixelColor(8, 8), QColor(Qt::green));
    write_png("icon.ico.png", 32, 32, Qt::red);
    QFile::rename(path("icon.ico.png"), path("icon.ico"));
    icon = load_app_icon();
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->pixmap(16, 16).toImage().pixelColor(8, 8), QColor(Qt::red));
}

TEST_F(InEmptyDir, SplashScreenShowsTheNineMessages) {
    const QStringList messages = splash_messages();
    ASSERT_EQ(messages.size(), 9);
    EXPECT_EQ(messages[0], "Initializing Vostrel v1.0…");
    EXPECT_EQ(messages[3], "Configuring media streaming engine (OpenCV / PortAudio)…");
    EXPECT_EQ(messages[8], "System ready — awaiting peer connection…");

    std::unique_ptr<QSplashScreen> splash(create_splash());
    ASSERT_TRUE(splash);
    EXPECT_TRUE(splash->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    show_splash_messages(splash.get(), 1);
    EXPECT_EQ(splash->message(), "\n\n\n\n\n\n\nSystem ready — awaiting peer connection…");
}

}  // namespace
