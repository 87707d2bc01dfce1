#pragma once

#include <QImage>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <optional>

// The view of the peer's video: the newest frame fitted and centred on black inside a thin
// green frame, or a grey placeholder text while there is no frame. A frame that already has the fitted size (the
// decoder makes it so, told by display_size_changed) is copied as it is; any other is
// scaled here once per frame.
class VideoWidget : public QWidget {
    Q_OBJECT

public:
    explicit VideoWidget(const QString& placeholder = QString(), QWidget* parent = nullptr);

    void set_pixmap(const QPixmap& pixmap);
    // The same without a conversion: the decoder's pictures come as QImage.
    void set_image(const QImage& image);
    void clear();
    void setText(const QString& text);
    const QString& text() const { return _placeholder; }
    bool has_frame() const { return _image.has_value() && !_image->isNull(); }
    // The frame shown, as it was handed over.
    const std::optional<QImage>& image() const { return _image; }
    // The size in device pixels a frame should have to be shown without scaling.
    QSize device_size() const;
    // How many frames had to be scaled here (not at the fitted size).
    long long frames_scaled = 0;

signals:
    void display_size_changed(QSize device_pixels);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::optional<QImage> _image;
    // The frame scaled for the current size: scaled once per frame, not at every paint.
    QImage _scaled;
    QString _placeholder;
};
