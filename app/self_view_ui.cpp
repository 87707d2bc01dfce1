// The window's side of the self view (media/self_view.h): its toggle, and which camera it
// shows. Before a call it shows the camera chosen in the Meeting Room; while a call's media
// run, the camera the call sends (a camera chosen during a call is picked up by the next
// call only), so that the view shows what the peer sees, from the call's own open.
//
// The picture stays in the corner before a call too, rather than filling the view as a
// preview: the view keeps its "Waiting for peer video stream…" and does not change its
// look when the call begins, and a picture of the whole view's size, made and painted 15
// times a second, would cost the GUI thread many times what the corner does.

#include "app/vostrel.h"

#include "call/call.h"
#include "devices/hardware_manager.h"
#include "media/self_view.h"
#include "media/video_widget.h"

#include <QPushButton>
#include <QTabWidget>

QPushButton* Vostrel::_create_self_view(QWidget* button_parent) {
    ui_.self_view = new SelfView(ui_.video_display);
    ui_.self_view->set_engine(calls().media_engine());
    ui_.self_view_toggle = new QPushButton(QStringLiteral("Hide self view"), button_parent);
    ui_.self_view_toggle->setObjectName(QStringLiteral("self_view_toggle"));
    ui_.self_view_toggle->setCheckable(true);  // checked: hidden
    connect(ui_.self_view_toggle, &QPushButton::toggled, this, [this](bool hidden) {
        ui_.self_view_toggle->setText(hidden ? QStringLiteral("Show self view") : QStringLiteral("Hide self view"));
        ui_.self_view->set_shown(!hidden);
    });
    // A camera that would not open says so on the indicator too.
    connect(ui_.self_view, &SelfView::camera_state_changed, this, &Vostrel::_show_video_state);
    // The tab's visibility reaches the self view by itself; the choice of camera may have
    // been made while another tab showed.
    connect(ui_.tabs, &QTabWidget::currentChanged, this, [this] { _update_self_view(); });
    return ui_.self_view_toggle;
}

void Vostrel::_update_self_view() {
    if (!ui_.self_view) return;
    const Call* call = calls().current();
    QString entry;  // unknown until start-up detection has chosen
    if (call && call->media_running()) {
        entry = call_camera_entry_;
    } else if (hardware_detected) {
        entry = hw_manager->selected_camera;
    }
    ui_.self_view->set_camera(entry);
    ui_.self_view->set_paused(ui_.cam_toggle->isChecked());
}
