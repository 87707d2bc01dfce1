#include "app/theme.h"

#include "app/vostrel.h"

#include <QPushButton>

// The images the sheet names (":/theme/…") live in the core library's resources, which
// a static library must register itself.
static void register_theme_images() {
    static const bool registered = [] {
        Q_INIT_RESOURCE(theme);
        return true;
    }();
    (void)registered;
}

QString dark_style_sheet() {
    register_theme_images();
    return QStringLiteral(
        "QMainWindow, QWidget { background-color: #1e1e1e; color: #e0e0e0; }"
        "QTabWidget::pane { border: 1px solid #333; background-color: #2d2d2d; }"
        "QTabBar::tab { background-color: #3c3c3c; color: #e0e0e0; padding: 8px 18px; border: 1px solid #555; }"
        "QTabBar::tab:selected { background-color: #2d2d2d; border-bottom: 2px solid #4CAF50; }"
        "QTextEdit, QLineEdit, QListWidget { background-color: #2d2d2d; color: #e0e0e0; border: 1px solid #555; "
        "padding: 3px; }"
        "QPushButton { background-color: #4CAF50; color: white; border: none; padding: 8px 16px; "
        "border-radius: 4px; }"
        "QPushButton:hover { background-color: #45a049; }"
        "QPushButton:pressed { background-color: #388e3c; }"
        "QPushButton:disabled { background-color: #555; color: #888; }"
        // Mute and Stop Video pressed: the red of "off", as call screens show it.
        "QPushButton#mic_toggle:checked, QPushButton#cam_toggle:checked { background-color: #c62828; }"
        "QPushButton#mic_toggle:checked:hover, QPushButton#cam_toggle:checked:hover { background-color: #e53935; }"
        "QLabel { color: #e0e0e0; }"
        "QGroupBox { border: 1px solid #555; border-radius: 4px; margin-top: 8px; color: #e0e0e0; }"
        "QGroupBox::title { subcontrol-origin: margin; left: 10px; padding: 0 4px; }"
        "QComboBox { background-color: #3c3c3c; color: #e0e0e0; border: 1px solid #555; padding: 4px; }"
        // A style sheet has no triangles: borders draw boxes, so the arrow is an image.
        "QComboBox::drop-down { border: none; width: 22px; }"
        "QComboBox::down-arrow { image: url(:/theme/arrow_down.png); width: 12px; height: 8px; }"
        "QComboBox::down-arrow:disabled { image: url(:/theme/arrow_down_disabled.png); }"
        "QComboBox QAbstractItemView { background-color: #2d2d2d; color: #e0e0e0; border: 1px solid #555; "
        "selection-background-color: #4CAF50; selection-color: white; }"
        // The platform's indicator is drawn for a light window and all but vanishes on ours.
        "QCheckBox { spacing: 8px; }"
        "QCheckBox::indicator { width: 12px; height: 12px; border: 2px solid #b0b0b0; border-radius: 3px; "
        "background-color: #2d2d2d; }"
        "QCheckBox::indicator:hover { border-color: #4CAF50; }"
        "QCheckBox::indicator:checked { background-color: #4CAF50; border-color: #4CAF50; "
        "image: url(:/theme/check.png); }"
        "QCheckBox::indicator:disabled { border-color: #555; background-color: #1e1e1e; }"
        "QMenuBar { background-color: #2d2d2d; color: #e0e0e0; }"
        "QMenuBar::item:selected { background-color: #4CAF50; }"
        "QMenu { background-color: #2d2d2d; color: #e0e0e0; border: 1px solid #555; }"
        "QMenu::item:selected { background-color: #4CAF50; }"
        "QScrollArea { border: none; }"
        "QScrollBar:vertical { background-color: #2d2d2d; width: 14px; }"
        "QScrollBar::handle:vertical { background-color: #555; min-height: 20px; border-radius: 7px; }"
        "QScrollBar::handle:vertical:hover { background-color: #4CAF50; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        // Keyboard focus, visible on every control. The button's border replaces 2 px of its
        // padding so that focus does not change its size.
        "QPushButton:focus { border: 2px solid #ffffff; padding: 6px 14px; }"
        "QLineEdit:focus, QTextEdit:focus, QListWidget:focus, QComboBox:focus { border: 1px solid #4CAF50; }"
        "QCheckBox:focus { color: #ffffff; }"
        "QCheckBox::indicator:focus { border-color: #ffffff; }"
        "QTabBar::tab:focus { border: 1px solid #ffffff; border-bottom: 2px solid #4CAF50; }");
}

void Vostrel::apply_dark_theme() { setStyleSheet(dark_style_sheet()); }

void fit_to_caption(QPushButton* button) {
    // The size hint follows the style sheet applied later and any font change.
    button->setSizePolicy(QSizePolicy::Fixed, button->sizePolicy().verticalPolicy());
}
