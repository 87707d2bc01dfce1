#include "app/theme.h"

#include "app/vostrel.h"

QString dark_style_sheet() {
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
        "QLabel { color: #e0e0e0; }"
        "QGroupBox { border: 1px solid #555; border-radius: 4px; margin-top: 8px; color: #e0e0e0; }"
        "QGroupBox::title { subcontrol-origin: margin; left: 10px; padding: 0 4px; }"
        "QComboBox { background-color: #3c3c3c; color: #e0e0e0; border: 1px solid #555; padding: 4px; }"
        "QComboBox::drop-down { border: none; }"
        "QComboBox::down-arrow { border-left:  5px solid transparent; border-right: 5px solid transparent; "
        "border-top:   5px solid #e0e0e0; }"
        "QMenuBar { background-color: #2d2d2d; color: #e0e0e0; }"
        "QMenuBar::item:selected { background-color: #4CAF50; }"
        "QMenu { background-color: #2d2d2d; color: #e0e0e0; border: 1px solid #555; }"
        "QMenu::item:selected { background-color: #4CAF50; }"
        "QScrollArea { border: none; }"
        "QScrollBar:vertical { background-color: #2d2d2d; width: 14px; }"
        "QScrollBar::handle:vertical { background-color: #555; min-height: 20px; border-radius: 7px; }"
        "QScrollBar::handle:vertical:hover { background-color: #4CAF50; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }");
}

void Vostrel::apply_dark_theme() { setStyleSheet(dark_style_sheet()); }
