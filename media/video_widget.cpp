#include "media/video_widget.h"

#include <QPainter>

VideoWidget::VideoWidget(const QString& placeholder, QWidget* parent) : QWidget(parent), _placeholder(placeholder) {
    setMinimumSize(420, 280);
    // The paint event covers every pixel: no background is painted under it.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void VideoWidget::set_pixmap(const QPixmap& pixmap) {
    _pixmap = pixmap;
    update();
}

void VideoWidget::clear() {
    _pixmap.reset();
    update();
}

void VideoWidget::setText(const QString& text) {
    _placeholder = text;
    _pixmap.reset();
    update();
}

void VideoWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0));
    if (_pixmap && !_pixmap->isNull()) {
        const QPixmap scaled = _pixmap->scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
        painter.drawPixmap((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled);
    } else if (!_placeholder.isEmpty()) {
        painter.setPen(QColor(100, 100, 100));
        painter.drawText(rect(), Qt::AlignCenter, _placeholder);
    }
    painter.end();
}
