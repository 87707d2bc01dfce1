// macOS: the camera and microphone prompts of AVFoundation. The completion handlers
// run on a thread of the system's choosing; all they hand back is on_complete, posted
// to the GUI thread.

#include "platform/av_permissions.h"

#include "platform/console.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>

#import <AVFoundation/AVFoundation.h>

#include <memory>

namespace {

void post_to_gui_thread(const std::shared_ptr<std::function<void()>>& on_complete) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;  // the application is gone: nothing left to continue
    QMetaObject::invokeMethod(
        app, [on_complete] { (*on_complete)(); }, Qt::QueuedConnection);
}

}  // namespace

void _request_macos_av_permissions(std::function<void()> on_complete) {
    if (!on_complete) on_complete = [] {};

    // Weakly linked: the class is missing when AVFoundation cannot be loaded.
    Class capture_device = NSClassFromString(@"AVCaptureDevice");
    if (capture_device == nil) {
        console_line(QStringLiteral("⚠ AVFoundation not available — skipping permission request"));
        on_complete();
        return;
    }

    const bool need_cam =
        [AVCaptureDevice authorizationStatusForMediaType:AVMediaTypeVideo] == AVAuthorizationStatusNotDetermined;
    const bool need_mic =
        [AVCaptureDevice authorizationStatusForMediaType:AVMediaTypeAudio] == AVAuthorizationStatusNotDetermined;
    if (!need_cam && !need_mic) {
        on_complete();
        return;
    }

    // Shared by the handlers, which outlive this call.
    auto shared_complete = std::make_shared<std::function<void()>>(std::move(on_complete));

    void (^after_mic)(BOOL) = ^(BOOL /*granted*/) {
      post_to_gui_thread(shared_complete);
    };
    if (need_cam) {
        void (^after_cam)(BOOL) = ^(BOOL /*granted*/) {
          if (need_mic) {
              [AVCaptureDevice requestAccessForMediaType:AVMediaTypeAudio completionHandler:after_mic];
          } else {
              post_to_gui_thread(shared_complete);
          }
        };
        [AVCaptureDevice requestAccessForMediaType:AVMediaTypeVideo completionHandler:after_cam];
    } else {
        [AVCaptureDevice requestAccessForMediaType:AVMediaTypeAudio completionHandler:after_mic];
    }
}
