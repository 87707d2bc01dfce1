#include "media/video_widget.h"

#include <QPainter>
#include <QResizeEvent>

#include <cstdlib>

VideoWidget::VideoWidget(const QString& placeholder, QWidget* parent) : QWidget(parent), _placeholder(placeholder) {
    setMinimumSize(420, 280);
    // The paint event covers every pixel: no background is painted under it.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void VideoWidget::set_pixmap(const QPixmap& pixmap) { set_image(pixmap.toImage()); }

void VideoWidget::set_image(const QImage& image) {
    _image = image;
    _scaled = QImage();
    update();
}

void VideoWidget::clear() {
    _image.reset();
    _scaled = QImage();
    update();
}

void VideoWidget::setText(const QString& text) {
    _placeholder = text;
    _image.reset();
    _scaled = QImage();
    update();
}

QSize VideoWidget::device_size() const { return (QSizeF(size()) * devicePixelRatioF()).toSize(); }

void VideoWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    emit display_size_changed(device_size());
}

void VideoWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (_image && !_image->isNull()) {
        const qreal ratio = devicePixelRatioF();
        const QSize wanted = _image->size().scaled(device_size(), Qt::KeepAspectRatio);
        // Within a pixel of the fitted size (rounding on the way): shown as it is.
        const bool fits =
            std::abs(_image->width() - wanted.width()) <= 1 && std::abs(_image->height() - wanted.height()) <= 1;
        if (!fits && (_scaled.isNull() || _scaled.size() != wanted)) {
            _scaled = _image->scaled(wanted, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            ++frames_scaled;
        }
        QImage& shown = fits ? *_image : _scaled;
        if (shown.devicePixelRatio() != ratio) shown.setDevicePixelRatio(ratio);
        // Placed on whole device pixels: a plain copy, no filtering.
        const QSize room = device_size();
        const QRectF at(
            QPointF(((room.width() - shown.width()) / 2) / ratio, ((room.height() - shown.height()) / 2) / ratio),
            QSizeF(shown.size()) / ratio);
        painter.drawImage(at.topLeft(), shown);
        // Only the bars around the picture are painted black: at 15 frames a second, a
        // fill of the whole view under it costs as much as the copy.
        const QRegion bars = QRegion(rect()).subtracted(QRegion(at.toAlignedRect()));
        for (const QRect& bar : bars) painter.fillRect(bar, QColor(0, 0, 0));
    } else {
        painter.fillRect(rect(), QColor(0, 0, 0));
        if (!_placeholder.isEmpty()) {
            painter.setPen(QColor(100, 100, 100));
            painter.drawText(rect(), Qt::AlignCenter, _placeholder);
        }
    }
    // The green frame is drawn here rather than by a style sheet: a styled widget has its
    // background painted under every frame, which doubled the cost of each repaint.
    painter.setPen(QColor(0x4C, 0xAF, 0x50));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    painter.end();
}
