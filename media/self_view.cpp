/*
 * Decides when the user's camera is held, and paints its pictures or a line of text in a corner of
 * the video view. The setters and the view's show and hide events end in _refresh(), which
 * compares what is wanted with what is held and calls _stop(), _start() or neither. A started
 * reader answers through queued calls stamped with generation_, which both _start() and _stop()
 * raise. message() decides between words and picture for paintEvent().
 */
#include "media/self_view.h"

#include "media/device_entry.h"
#include "media/self_view_reader.h"
#include "platform/thread_release.h"

#include <QEvent>
#include <QPainter>

SelfView::SelfView(QWidget* view) : QWidget(view), view_(view) {
    setObjectName(QStringLiteral("self_view"));
    // Two pixels of frame around the largest picture.
    setFixedSize(MAX_WIDTH + 2, MAX_HEIGHT + 2);
    // Every pixel is painted: nothing under it needs painting first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    view_->installEventFilter(this);
    // The view may already be on screen, and then no Show event will come to set this.
    view_visible_ = view_->isVisible();
    _place();
}

SelfView::~SelfView() { _stop(); }

void SelfView::set_engine(std::shared_ptr<MediaEngine> engine) {
    if (engine == engine_) return;
    // _refresh() compares only the entry, so with the same camera chosen it would go on with the
    // old engine's hold and reader.
    _stop();
    engine_ = std::move(engine);
    _refresh();
}

void SelfView::set_camera(const QString& entry) {
    if (entry == entry_) return;
    entry_ = entry;
    _refresh();
}

void SelfView::set_paused(bool paused) {
    if (paused == paused_) return;
    paused_ = paused;
    _refresh();
}

void SelfView::set_shown(bool shown) {
    if (shown == shown_) return;
    shown_ = shown;
    setVisible(shown_);
    _refresh();
}

// Paused comes before a missing camera. An empty result means that picture_ is not null, which
// paintEvent() relies on.
QString SelfView::message() const {
    if (paused_) return QStringLiteral("Video paused");
    if (entry_ == NO_CAMERA || camera_missing()) return QStringLiteral("No camera");
    if (picture_.isNull()) return QStringLiteral("Starting camera…");
    return QString();
}

bool SelfView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view_) {
        switch (event->type()) {
            case QEvent::Show:
                view_visible_ = true;
                _refresh();
                break;
            case QEvent::Hide:
                view_visible_ = false;
                _refresh();
                break;
            case QEvent::Resize: _place(); break;
            default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SelfView::_place() { move(view_->width() - width() - MARGIN, view_->height() - height() - MARGIN); }

void SelfView::_refresh() {
    const bool wanted = engine_ && shown_ && view_visible_ && !paused_ && !entry_.isEmpty() && entry_ != NO_CAMERA;
    if (!wanted) {
        _stop();
    } else if (!hold_ || held_entry_ != entry_) {
        _stop();
        _start(entry_);
    }
    update();
}

void SelfView::_start(const QString& entry) {
    MediaEngine::CameraHold camera = engine_->hold_camera(entry);
    hold_ = std::move(camera.hold);
    held_entry_ = entry;
    camera_missing_ = false;
    picture_ = QImage();
    const quint64 generation = ++generation_;
    reader_ = new SelfViewReader(std::move(camera.feed), QSize(MAX_WIDTH, MAX_HEIGHT));
    // Queued: the reader emits on its own thread. A picture or verdict that an earlier
    // reader had queued before it was stopped carries an old generation and is dropped.
    connect(
        reader_, &SelfViewReader::picture_ready, this,
        [this, generation](const QImage& picture) { _on_picture(generation, picture); }, Qt::QueuedConnection);
    connect(
        reader_, &SelfViewReader::camera_tried, this, [this, generation](bool open) { _on_tried(generation, open); },
        Qt::QueuedConnection);
    // Started after both connects: camera_tried is emitted only once and could otherwise be lost.
    reader_->start();
    emit camera_state_changed();
}

void SelfView::_stop() {
    ++generation_;
    if (SelfViewReader* reader = std::exchange(reader_, nullptr)) {
        disconnect(reader, nullptr, this, nullptr);
        reader->request_stop();
        // Deleting the reader here would make the GUI thread wait in its destructor until the
        // thread has ended.
        release_when_finished(reader);
    }
    // The reader keeps only the feed, never the camera: with this hold gone (and no call's),
    // the camera closes.
    hold_.reset();
    // held_entry_ and camera_missing_ stay as they are, so a camera that failed still reads "No
    // camera" until _start() clears the flag.
    picture_ = QImage();
}

void SelfView::_on_picture(quint64 generation, const QImage& picture) {
    if (generation != generation_) return;
    picture_ = picture;
    ++pictures_shown_;
    update();
}

void SelfView::_on_tried(quint64 generation, bool open) {
    if (generation != generation_) return;
    // _start() has already cleared the flag, so a successful open changes nothing here and only a
    // failure is announced.
    if (camera_missing_ == !open) return;
    camera_missing_ = !open;
    update();
    emit camera_state_changed();
}

void SelfView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect inside = rect().adjusted(1, 1, -1, -1);
    const QString text = message();
    if (text.isEmpty()) {
        // Centred on black: a camera of another shape than 4:3 leaves bars.
        const QSize size = picture_.size().scaled(inside.size(), Qt::KeepAspectRatio);
        // A 200 x 113 picture in the 200 x 150 inside keeps its size and starts 18 pixels down,
        // leaving bars of 18 and 19 pixels.
        const QRect at(
            inside.topLeft() + QPoint((inside.width() - size.width()) / 2, (inside.height() - size.height()) / 2),
            size);
        const QRegion bars = QRegion(inside).subtracted(QRegion(at));
        for (const QRect& bar : bars) painter.fillRect(bar, QColor(0, 0, 0));
        painter.drawImage(at, picture_);
    } else {
        painter.fillRect(inside, QColor(0x20, 0x20, 0x20));
        painter.setPen(QColor(0xBD, 0xBD, 0xBD));
        painter.drawText(inside, Qt::AlignCenter, text);
    }
    // A thin light frame sets the corner apart from the peer's picture under it.
    painter.setPen(QColor(0xE0, 0xE0, 0xE0));
    // A one-pixel outline reaches one pixel beyond the rectangle's width and height; without the
    // -1 its right and bottom edges would be clipped.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}
