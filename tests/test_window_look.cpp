// How the dark window looks, judged from what it paints under the offscreen platform:
// whole captions at the default and the minimum size, combo box arrows that are arrows,
// a check box whose state can be seen, and keyboard focus that shows.

#include "app/constants.h"
#include "app/vostrel.h"
#include "tests/support/test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTabWidget>

#include <gtest/gtest.h>

namespace {

void use_free_port() {
    QSettings(QSettings::NativeFormat, QSettings::UserScope, QString::fromLatin1(ORG_NAME),
              QString::fromLatin1(APP_NAME))
        .setValue("server_port", testing_support::free_tcp_port());
}

void settle_layouts() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
}

QStyleOptionButton button_option(const QPushButton* b) {
    QStyleOptionButton opt;
    opt.initFrom(b);
    opt.text = b->text();
    opt.icon = b->icon();
    opt.iconSize = b->iconSize();
    return opt;
}

// The room the style leaves for a button's caption (its rect less border and padding, as
// the style sheet sets them) against what the caption needs in the button's own font.
TEST(WindowLook, NoButtonCaptionIsClippedAtTheDefaultOrTheMinimumSize) {
    use_free_port();
    Vostrel w;  // no stored geometry: the default size
    w.show();
    const struct {
        const char* name;
        QSize size;
    } sizes[] = {{"default", w.size()}, {"minimum", w.minimumSize()}};
    for (const auto& s : sizes) {
        w.resize(s.size);
        for (int tab = 0; tab < w.ui().tabs->count(); ++tab) {
            w.ui().tabs->setCurrentIndex(tab);
            settle_layouts();
            int seen = 0;
            for (QPushButton* b : w.ui().tabs->widget(tab)->findChildren<QPushButton*>()) {
                if (!b->isVisible()) continue;  // the Winsock group off Windows
                ++seen;
                const QStyleOptionButton opt = button_option(b);
                const QRect room = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b);
                const int needed = b->fontMetrics().horizontalAdvance(b->text());
                EXPECT_GE(room.width(), needed)
                    << s.name << " size, tab " << tab << ": \"" << b->text().toStdString() << "\" is " << b->width()
                    << " px wide and leaves " << room.width() << " px for a caption of " << needed;
            }
            EXPECT_GT(seen, 0) << "tab " << tab;
            for (QCheckBox* c : w.ui().tabs->widget(tab)->findChildren<QCheckBox*>()) {
                QStyleOptionButton opt;
                opt.initFrom(c);
                opt.text = c->text();
                const QRect room = c->style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, c);
                EXPECT_GE(room.width(), c->fontMetrics().horizontalAdvance(c->text()))
                    << s.name << " size: \"" << c->text().toStdString() << "\"";
            }
        }
    }
}

int brightness(QRgb p) { return (qRed(p) * 299 + qGreen(p) * 587 + qBlue(p) * 114) / 1000; }

// Lit pixels per row inside rect: the arrow's outline.
std::vector<int> lit_row_widths(const QImage& image, const QRect& rect, int threshold) {
    std::vector<int> widths;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        int lit = 0;
        for (int x = rect.left(); x <= rect.right(); ++x) lit += brightness(image.pixel(x, y)) > threshold;
        if (lit > 0) widths.push_back(lit);
    }
    return widths;
}

TEST(WindowLook, ComboArrowsPointDown) {
    use_free_port();
    Vostrel w;
    w.show();
    w.ui().tabs->setCurrentIndex(1);
    settle_layouts();
    for (QComboBox* combo : {w.ui().camera_combo, w.ui().mic_combo, w.ui().speaker_combo}) {
        for (const bool enabled : {true, false}) {
            combo->setEnabled(enabled);
            const QImage image = combo->grab().toImage();
            QStyleOptionComboBox opt;
            opt.initFrom(combo);
            const QRect arrow =
                combo->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxArrow, combo);
            ASSERT_TRUE(arrow.isValid());
            // Brighter than the combo's #3c3c3c face: the arrow is #e0e0e0, or #888 when disabled.
            const std::vector<int> rows = lit_row_widths(image, arrow.intersected(image.rect()), 100);
            const std::string where = combo->currentText().toStdString() + (enabled ? "" : " (disabled)");
            ASSERT_GE(rows.size(), 4u) << where << ": no arrow drawn";
            // A triangle narrows row by row to its tip; a bar keeps its width.
            EXPECT_GE(rows.front(), 8) << where;
            EXPECT_LE(rows.back(), 3) << where;
            for (size_t i = 1; i < rows.size(); ++i) EXPECT_LE(rows[i], rows[i - 1]) << where << " row " << i;
        }
        combo->setEnabled(true);
    }
}

TEST(WindowLook, CheckBoxShowsItsStateOnTheDarkBackground) {
    use_free_port();
    Vostrel w;
    w.show();
    settle_layouts();
    QCheckBox* box = w.ui().auto_answer_checkbox;
    QStyleOptionButton opt;
    opt.initFrom(box);
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, box);
    ASSERT_TRUE(indicator.isValid());

    const auto paint = [&](bool checked) {
        box->setChecked(checked);
        return box->grab().toImage().copy(indicator);
    };
    const QImage unchecked = paint(false);
    const QImage checked = paint(true);
    const int background = brightness(QColor("#1e1e1e").rgb());

    // Unchecked: an outline that stands out from the window (at least half the way to white).
    int outline = 0;
    for (int x = 0; x < unchecked.width(); ++x) outline = std::max(outline, brightness(unchecked.pixel(x, 0)));
    for (int y = 0; y < unchecked.height(); ++y) outline = std::max(outline, brightness(unchecked.pixel(0, y)));
    EXPECT_GE(outline - background, 128) << "the unchecked box is hard to see";

    // Checked: green fill and a white mark inside it; unchecked has neither.
    const auto count = [](const QImage& image, auto pred) {
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) n += pred(image.pixel(x, y));
        return n;
    };
    const auto green = [](QRgb p) { return qGreen(p) > 140 && qRed(p) < 120 && qBlue(p) < 120; };
    const auto white = [](QRgb p) { return qRed(p) > 220 && qGreen(p) > 220 && qBlue(p) > 220; };
    const int area = indicator.width() * indicator.height();
    EXPECT_GT(count(checked, green), area / 4);
    EXPECT_GT(count(checked, white), 6) << "no check mark";
    EXPECT_EQ(count(unchecked, green), 0);
    EXPECT_EQ(count(unchecked, white), 0);
}

TEST(WindowLook, KeyboardFocusIsVisible) {
    use_free_port();
    Vostrel w;
    w.show();
    w.activateWindow();
    QApplication::setActiveWindow(&w);
    ASSERT_TRUE(testing_support::wait_until([&] { return w.isActiveWindow(); }));
    settle_layouts();

    QPushButton* refresh = w.ui().tabs->widget(0)->findChild<QPushButton*>("refresh_btn");
    ASSERT_NE(refresh, nullptr);
    w.ui().peer_ip_input->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(testing_support::wait_until([&] { return w.ui().peer_ip_input->hasFocus(); }));
    const QImage plain_button = refresh->grab().toImage();
    const QImage focused_edit = w.ui().peer_ip_input->grab().toImage();
    const QSize plain_size = refresh->size();

    refresh->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(testing_support::wait_until([&] { return refresh->hasFocus(); }));
    const QImage focused_button = refresh->grab().toImage();
    const QImage plain_edit = w.ui().peer_ip_input->grab().toImage();

    // A white ring along the edge of the focused button, none on the plain one; the
    // button keeps its size.
    const auto white_on_edge = [](const QImage& image) {
        int n = 0;
        const int y = image.height() / 2;
        for (int x : {0, 1, image.width() - 2, image.width() - 1}) n += brightness(image.pixel(x, y)) > 230;
        return n;
    };
    EXPECT_GE(white_on_edge(focused_button), 2);
    EXPECT_EQ(white_on_edge(plain_button), 0);
    EXPECT_EQ(refresh->size(), plain_size);

    // A line edit's border turns green while it has the focus.
    const auto green_border = [](const QImage& image) {
        const QRgb p = image.pixel(0, image.height() / 2);
        return qGreen(p) > 140 && qRed(p) < 120;
    };
    EXPECT_TRUE(green_border(focused_edit));
    EXPECT_FALSE(green_border(plain_edit));

    // Buttons with a sheet of their own (which outranks the window's rules) show it too.
    w.ui().tabs->setCurrentIndex(3);
    settle_layouts();
    QPushButton* own_sheet = nullptr;
    for (QPushButton* b : w.ui().tabs->widget(3)->findChildren<QPushButton*>()) {
        if (b->text() == "Refresh Network Info") own_sheet = b;
    }
    ASSERT_NE(own_sheet, nullptr);
    ASSERT_FALSE(own_sheet->styleSheet().isEmpty());
    const QImage own_plain = own_sheet->grab().toImage();
    own_sheet->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(testing_support::wait_until([&] { return own_sheet->hasFocus(); }));
    EXPECT_GE(white_on_edge(own_sheet->grab().toImage()), 2);
    EXPECT_EQ(white_on_edge(own_plain), 0);
}

}  // namespace
