#include "media/video_widget.h"

#include <QPainter>

VideoWidget::VideoWidget(const QString& placeholder, QWidget* parent) : QWidget(parent), _placeholder(placeholder) {
    setMinimumSize(420, 280);
    // The paint event covers every pixel: no background is painted under it.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void VideoWidget::set_pixmap(const QPixmap& pixmap) {
    _pixmap = pixmap;
    _scaled = QPixmap();
    update();
}

void VideoWidget::clear() {
    _pixmap.reset();
    _scaled = QPixmap();
    update();
}

void VideoWidget::setText(const QString& text) {
    _placeholder = text;
    _pixmap.reset();
    _scaled = QPixmap();
    update();
}

void VideoWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0));
    if (_pixmap && !_pixmap->isNull()) {
        const QSize fitted = _pixmap->size().scaled(size(), Qt::KeepAspectRatio);
        if (_scaled.isNull() || _scaled.size() != fitted) {
            _scaled = _pixmap->scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
        }
        painter.drawPixmap((width() - _scaled.width()) / 2, (height() - _scaled.height()) / 2, _scaled);
    } else if (!_placeholder.isEmpty()) {
        painter.setPen(QColor(100, 100, 100));
        painter.drawText(rect(), Qt::AlignCenter, _placeholder);
    }
    painter.end();
}
