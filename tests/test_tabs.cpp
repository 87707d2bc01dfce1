// The tabs' widgets right after construction, and the video view's painting.

#include "app/call_graph.h"
#include "app/vostrel.h"
#include "media/incoming_frame.h"
#include "media/video_decoder.h"
#include "media/video_widget.h"
#include "tests/support/test_support.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QSettings>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextBrowser>
#include <QTextEdit>

#include <gtest/gtest.h>

namespace {

std::unique_ptr<Vostrel> new_window() {
    QSettings(QSettings::NativeFormat, QSettings::UserScope, "Quorvane", "Vostrel")
        .setValue("server_port", testing_support::free_tcp_port());
    return std::make_unique<Vostrel>();
}

TEST(Tabs, InitialStateOfEveryWidgetThatHandlersTouch) {
    auto w = new_window();
    struct Row {
        const char* name;
        QWidget* widget;
        bool enabled;
        QString text;   // button caption or label text; ignored when null
        int checkable;  // -1: not a button
    };
    const Row rows[] = {
        {"connect_button", w->ui().connect_button, true, "📞  Call", 0},
        {"disconnect_button", w->ui().disconnect_button, false, "📵  Hang Up", 0},
        {"mic_toggle", w->ui().mic_toggle, true, "🔇  Mute", 1},
        {"cam_toggle", w->ui().cam_toggle, true, "📷  Stop Video", 1},
        {"record_button", w->ui().record_button, false, QStringLiteral("⏺\uFE0F  Record"), 1},
        {"send_button", w->ui().send_button, false, "Send", 0},
        {"cam_test", w->ui().cam_test_button, true, "Test", 0},
        {"mic_test", w->ui().mic_test_button, true, "Test", 0},
        {"spk_test", w->ui().spk_test_button, true, "Test", 0},
        {"video_status_label", w->ui().video_status_label, true, "Video: LIVE 📹", -1},
        {"mic_status_label", w->ui().mic_status_label, true, QStringLiteral("Microphone: ACTIVE 🎙\uFE0F"), -1},
        {"chat_input", w->ui().chat_input, true, QString(), -1},
        {"camera_combo", w->ui().camera_combo, true, QString(), -1},
    };
    for (const Row& r : rows) {
        ASSERT_NE(r.widget, nullptr) << r.name;
        EXPECT_EQ(r.widget->isEnabled(), r.enabled) << r.name;
        if (auto* b = qobject_cast<QPushButton*>(r.widget)) {
            EXPECT_EQ(b->text(), r.text) << r.name;
            EXPECT_EQ(b->isCheckable(), r.checkable == 1) << r.name;
            EXPECT_FALSE(b->isChecked()) << r.name;
        } else if (auto* l = qobject_cast<QLabel*>(r.widget)) {
            EXPECT_EQ(l->text(), r.text) << r.name;
            EXPECT_EQ(l->alignment(), Qt::AlignCenter) << r.name;
        }
    }
    EXPECT_EQ(w->ui().chat_input->placeholderText(), "Type a message and press Enter…");
    EXPECT_TRUE(w->ui().chat_history->isReadOnly());
    EXPECT_EQ(w->ui().video_display->text(), "Waiting for peer video stream…");
    ASSERT_EQ(w->ui().peer_list->count(), 1);
    EXPECT_EQ(w->ui().peer_list->item(0)->text(), "(not connected)");
    // Before detection each list holds only its no-device entry.
    for (auto [combo, entry] : {std::pair{w->ui().camera_combo, "No Camera"}, std::pair{w->ui().mic_combo, "No Microphone"},
                                std::pair{w->ui().speaker_combo, "No Speaker"}}) {
        ASSERT_EQ(combo->count(), 1);
        EXPECT_EQ(combo->currentText(), entry);
        EXPECT_FALSE(combo->isEditable());
    }
}

TEST(Tabs, TogglesOutsideACallOnlyChangeTheIndicators) {
    auto w = new_window();
    w->ui().mic_toggle->click();
    EXPECT_EQ(w->ui().mic_status_label->text(), "Microphone: MUTED 🔇");
    EXPECT_EQ(w->ui().mic_status_label->styleSheet(), "color: red; font-weight: bold;");
    w->ui().cam_toggle->click();
    EXPECT_EQ(w->ui().video_status_label->text(), "Video: PAUSED 🚫");
    EXPECT_EQ(w->ui().video_status_label->styleSheet(), "color: orange; font-weight: bold;");
    EXPECT_EQ(w->ui().video_display->text(), "Video paused");
    w->ui().mic_toggle->click();
    w->ui().cam_toggle->click();
    EXPECT_EQ(w->ui().mic_status_label->text(), QStringLiteral("Microphone: ACTIVE 🎙\uFE0F"));
    EXPECT_EQ(w->ui().video_status_label->text(), "Video: LIVE 📹");
    EXPECT_EQ(w->ui().video_display->text(), "Video paused");  // resuming leaves the view alone
}

// --- VideoWidget ---------------------------------------------------------------------
// Mute and Stop Video show their state on the button itself, as call screens do: pressed,
// the caption says what a press now does and the button turns red; released, both come
// back. The labels below keep saying it in words.
TEST(Tabs, MuteAndStopVideoShowTheirStateInCaptionAndColour) {
    auto w = new_window();
    w->resize(1100, 760);
    w->show();
    w->ui().tabs->setCurrentIndex(1);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    // The button's own colour, left of its caption.
    const auto fill = [](QPushButton* b) {
        const QImage image = b->grab().toImage();
        return image.pixelColor(6, image.height() / 2);
    };
    const auto is_red = [](QColor c) { return c.red() > 150 && c.green() < 90 && c.blue() < 90; };
    const auto is_green = [](QColor c) { return c.green() > 140 && c.red() < 120; };
    struct Case {
        QPushButton* button;
        QString released;
        QString pressed;
        QLabel* label;
        QString label_pressed;
    };
    const Case cases[] = {
        {w->ui().mic_toggle, "🔇  Mute", "🎤  Unmute", w->ui().mic_status_label, "Microphone: MUTED 🔇"},
        {w->ui().cam_toggle, "📷  Stop Video", "📹  Start Video", w->ui().video_status_label, "Video: PAUSED 🚫"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.released.toStdString());
        EXPECT_EQ(c.button->text(), c.released);
        EXPECT_TRUE(is_green(fill(c.button))) << fill(c.button).name().toStdString();
        QTest::mouseClick(c.button, Qt::LeftButton);
        EXPECT_TRUE(c.button->isChecked());
        EXPECT_EQ(c.button->text(), c.pressed);
        EXPECT_EQ(c.label->text(), c.label_pressed);
        // Off the button, so that its hover colour plays no part.
        QTest::mouseMove(w->ui().tabs->tabBar());
        EXPECT_TRUE(is_red(fill(c.button))) << fill(c.button).name().toStdString();
        QTest::mouseClick(c.button, Qt::LeftButton);
        EXPECT_FALSE(c.button->isChecked());
        EXPECT_EQ(c.button->text(), c.released);
        QTest::mouseMove(w->ui().tabs->tabBar());
        EXPECT_TRUE(is_green(fill(c.button))) << fill(c.button).name().toStdString();
    }
}

// The graph keeps the last minute: the sixty-first second pushes the first out.
TEST(CallGraph, KeepsTheLastSixtySamplesAndEmptiesWhenCleared) {
    CallGraph graph;
    for (int second = 1; second <= CallGraph::KEPT_SAMPLES + 1; ++second) {
        CallGraph::Sample sample;
        sample.sent_kbit_per_s = second;
        graph.add_sample(sample);
    }
    ASSERT_EQ(graph.samples().size(), size_t(CallGraph::KEPT_SAMPLES));
    EXPECT_EQ(graph.samples().front().sent_kbit_per_s, 2.0);
    EXPECT_EQ(graph.samples().back().sent_kbit_per_s, 61.0);
    graph.clear();
    EXPECT_TRUE(graph.samples().empty());
}


QImage render(VideoWidget& v, QSize size) {
    v.resize(size);
    QImage out(size, QImage::Format_RGB32);
    out.fill(Qt::magenta);  // anything the widget fails to paint stays magenta
    v.render(&out);
    return out;
}

QPixmap solid(QSize size, QColor colour) {
    QPixmap p(size);
    p.fill(colour);
    return p;
}

bool is_colour(const QImage& img, int x, int y, QColor c) {
    const QColor got = img.pixelColor(x, y);
    return std::abs(got.red() - c.red()) < 8 && std::abs(got.green() - c.green()) < 8 &&
           std::abs(got.blue() - c.blue()) < 8;
}

TEST(VideoWidget, WideViewCentresTheFrameBetweenSideBars) {
    VideoWidget v;
    v.set_pixmap(solid({400, 300}, Qt::red));  // 4:3 into 800 x 300 → 400 x 300 at x 200
    const QImage img = render(v, {800, 300});
    EXPECT_TRUE(is_colour(img, 10, 150, Qt::black));
    EXPECT_TRUE(is_colour(img, 195, 150, Qt::black));
    EXPECT_TRUE(is_colour(img, 205, 150, Qt::red));
    EXPECT_TRUE(is_colour(img, 400, 5, Qt::red));
    EXPECT_TRUE(is_colour(img, 595, 150, Qt::red));
    EXPECT_TRUE(is_colour(img, 605, 150, Qt::black));
    // framed by a thin green line
    EXPECT_TRUE(is_colour(img, 0, 150, QColor(0x4C, 0xAF, 0x50)));
    EXPECT_TRUE(is_colour(img, 400, 299, QColor(0x4C, 0xAF, 0x50)));
    EXPECT_TRUE(is_colour(img, 1, 150, Qt::black));
}

TEST(VideoWidget, TallViewGivesBarsAboveAndBelow) {
    VideoWidget v;
    v.set_pixmap(solid({400, 300}, Qt::green));  // into 420 x 600 → 420 x 315 at y 142
    const QImage img = render(v, {420, 600});
    EXPECT_TRUE(is_colour(img, 210, 100, Qt::black));
    EXPECT_TRUE(is_colour(img, 210, 150, Qt::green));
    EXPECT_TRUE(is_colour(img, 210, 450, Qt::green));
    EXPECT_TRUE(is_colour(img, 210, 470, Qt::black));
}

// The decoder fits each picture to the view's size off the GUI thread; the view must
// then find it at its own fitted size and copy it as it is. A rounding that differs by
// more than a pixel would put a smooth scale of every frame back on the GUI thread.
TEST(VideoWidget, PicturesFittedByTheDecoderArePaintedWithoutScaling) {
    struct Case {
        QSize picture, view, fitted;
    };
    const Case cases[] = {
        {{480, 360}, {700, 400}, {533, 400}},    // bars at the sides, picture enlarged
        {{480, 360}, {420, 600}, {420, 315}},    // bars above and below
        {{1920, 1080}, {500, 500}, {500, 281}},  // shrunk
        {{320, 240}, {640, 480}, {640, 480}},    // same shape
        {{480, 360}, {3000, 2000}, {960, 720}},  // never past the display limit
        {{640, 2}, {421, 281}, {421, 1}},        // a sliver keeps at least a pixel
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1x%2 into %3x%4")
                         .arg(c.picture.width())
                         .arg(c.picture.height())
                         .arg(c.view.width())
                         .arg(c.view.height())
                         .toStdString());
        const cv::Mat picture(c.picture.height(), c.picture.width(), CV_8UC3, cv::Scalar(0, 0, 255));
        const cv::Mat fitted = fit_for_display(picture, c.view);
        EXPECT_EQ(QSize(fitted.cols, fitted.rows), c.fitted);

        const QImage image = display_image_of(picture, c.view);
        EXPECT_EQ(image.size(), c.fitted);
        EXPECT_EQ(image.format(), QImage::Format_RGB32);

        VideoWidget v;
        v.resize(c.view);
        EXPECT_EQ(v.device_size(), c.view);
        v.set_image(image);
        const QImage shown = render(v, c.view);
        EXPECT_TRUE(is_colour(shown, c.view.width() / 2, c.view.height() / 2, Qt::red));
        // Only when the display limit kept the picture smaller than the view does the
        // view scale it up itself.
        const bool within_limit =
            c.view.width() <= VideoDecoder::MAX_DISPLAY_WIDTH && c.view.height() <= VideoDecoder::MAX_DISPLAY_HEIGHT;
        EXPECT_EQ(v.frames_scaled, within_limit ? 0 : 1);
    }
    // Without a view size (no view laid out yet) only the limit applies.
    const cv::Mat big(1440, 2560, CV_8UC3, cv::Scalar(0, 0, 0));
    const cv::Mat limited = fit_for_display(big);
    EXPECT_EQ(QSize(limited.cols, limited.rows), QSize(1280, 720));
    const cv::Mat small(240, 320, CV_8UC3, cv::Scalar(0, 0, 0));
    EXPECT_EQ(fit_for_display(small).data, small.data) << "a picture within the limit is not copied";
}

bool has_grey_text(const QImage& img) {
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            if (c.red() > 40 && c.red() == c.green() && c.green() == c.blue()) return true;
        }
    }
    return false;
}

bool all_black(const QImage& img) {
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            if (img.pixelColor(x, y) != QColor(Qt::black)) return false;
        }
    }
    return true;
}

TEST(VideoWidget, PlaceholderFrameAndTextInterplay) {
    VideoWidget v("Waiting…");
    EXPECT_EQ(v.minimumSize(), QSize(420, 280));
    EXPECT_TRUE(v.testAttribute(Qt::WA_OpaquePaintEvent));
    EXPECT_TRUE(has_grey_text(render(v, {420, 280})));

    v.set_pixmap(QPixmap());  // a null frame shows the placeholder
    EXPECT_TRUE(has_grey_text(render(v, {420, 280})));

    v.set_pixmap(solid({420, 280}, Qt::blue));
    EXPECT_TRUE(is_colour(render(v, {420, 280}), 210, 140, Qt::blue));

    v.setText("Stream stopped");  // drops the frame
    const QImage stopped = render(v, {420, 280});
    EXPECT_FALSE(is_colour(stopped, 210, 20, Qt::blue));
    EXPECT_TRUE(has_grey_text(stopped));

    v.setText("");  // black inside the green frame
    EXPECT_TRUE(all_black(render(v, {420, 280}).copy(1, 1, 418, 278)));
}

}  // namespace
