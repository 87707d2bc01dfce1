#pragma once

// The user's own camera as a small mirrored picture in the bottom-right corner of a video
// view (a child of it, following its size). Its pictures come from the engine's shared
// camera (MediaEngine::hold_camera), so that during a call it shows the very pictures the
// call's sender reads, from the same open.
//
// It holds the camera only while its pictures can be seen: the video view is visible (its
// tab is the current one and the window is shown), the user has not hidden it, a camera is
// chosen and the video is not paused. Otherwise it lets go at once and no picture is made:
// the camera's light goes off with the last picture anyone looks at. Where there is no
// picture to show, the corner says why in words ("No camera", "Video paused") instead of
// showing a black box.
//
// GUI thread only; the pictures are made on a SelfViewReader's thread.

#include "media/media_engine.h"

#include <QImage>
#include <QString>
#include <QWidget>

#include <memory>

class SelfViewReader;

class SelfView : public QWidget {
    Q_OBJECT

public:
    // The largest picture, in pixels: a corner, not a second view.
    static constexpr int MAX_WIDTH = 200;
    static constexpr int MAX_HEIGHT = 150;
    // Between the picture and the view's edges.
    static constexpr int MARGIN = 8;

    // `view`: the video view whose corner it sits in (its parent).
    explicit SelfView(QWidget* view);
    ~SelfView() override;

    // Where the camera comes from; nothing is held until one is set.
    void set_engine(std::shared_ptr<MediaEngine> engine);
    // The camera to show: an entry of the device catalogue, NO_CAMERA for none, or empty
    // while the cameras are not yet known.
    void set_camera(const QString& entry);
    // While paused (the user stopped the video) the corner says so and holds nothing.
    void set_paused(bool paused);
    // The user's Show / Hide: hidden, nothing is shown, held or made.
    void set_shown(bool shown);
    bool shown() const { return shown_; }

    // --- read (the window's indicator, tests) -----------------------------------------
    // The camera is held now.
    bool holding() const { return bool(hold_); }
    const QString& camera() const { return entry_; }
    // The held camera has been tried and does not give pictures (stays set until the camera
    // changes or is tried again).
    bool camera_missing() const { return camera_missing_ && held_entry_ == entry_; }
    // Pictures received and shown so far.
    long long pictures_shown() const { return pictures_shown_; }
    // The newest picture (mirrored), null while none has come since the camera was taken.
    const QImage& picture() const { return picture_; }
    // What the corner says instead of a picture; empty while it shows one.
    QString message() const;

signals:
    // The camera's open has been tried, or the choice changed: camera_missing() may differ.
    void camera_state_changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Takes or drops the camera as the view's visibility, the choice and the toggles say.
    void _refresh();
    void _start(const QString& entry);
    void _stop();
    void _place();
    void _on_picture(quint64 generation, const QImage& picture);
    void _on_tried(quint64 generation, bool open);

    QWidget* const view_;
    std::shared_ptr<MediaEngine> engine_;
    QString entry_;
    bool paused_ = false;
    bool shown_ = true;
    bool view_visible_ = false;

    MediaEngine::Hold hold_;
    QString held_entry_;
    SelfViewReader* reader_ = nullptr;  // released once its thread has finished
    // Raised for each reader started: what an earlier reader had already queued is dropped.
    quint64 generation_ = 0;
    bool camera_missing_ = false;
    QImage picture_;
    long long pictures_shown_ = 0;
};
