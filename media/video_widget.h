#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>

#include <optional>

// The view of the peer's video: the newest frame scaled to fit and centred on black,
// or a grey placeholder text while there is no frame.
class VideoWidget : public QWidget {
    Q_OBJECT

public:
    explicit VideoWidget(const QString& placeholder = QString(), QWidget* parent = nullptr);

    void set_pixmap(const QPixmap& pixmap);
    void clear();
    void setText(const QString& text);

    const QString& text() const { return _placeholder; }
    bool has_frame() const { return _pixmap.has_value() && !_pixmap->isNull(); }
    // The frame shown, unscaled.
    const std::optional<QPixmap>& pixmap() const { return _pixmap; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<QPixmap> _pixmap;
    // The frame scaled for the current size: scaled once per frame, not at every paint.
    QPixmap _scaled;
    QString _placeholder;
};
