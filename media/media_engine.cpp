#include "media/media_engine.h"

#include "platform/thread_release.h"

std::shared_ptr<MediaEngine> MediaEngine::create() { return std::shared_ptr<MediaEngine>(new MediaEngine); }

MediaEngine::~MediaEngine() {
    // Holds keep no engine alive, so some may outlive it: their release then finds no
    // engine and does nothing, and every source still open is stopped here.
    for (auto& [entry, source] : cameras_) {
        source.thread->request_stop();
        release_when_finished(source.thread);
    }
}

MediaEngine::CameraHold MediaEngine::hold_camera(const QString& entry) {
    CameraSource& source = cameras_[entry];
    if (source.users++ == 0) {
        source.feed = std::make_shared<CameraFeed>();
        source.thread = new CameraCaptureThread(entry, source.feed);
        source.thread->start();
    }
    std::weak_ptr<MediaEngine> engine = weak_from_this();
    return {Hold([engine, entry] {
                if (const std::shared_ptr<MediaEngine> owner = engine.lock()) owner->_release_camera(entry);
            }),
            source.feed};
}

int MediaEngine::camera_users(const QString& entry) const {
    const auto it = cameras_.find(entry);
    return it == cameras_.end() ? 0 : it->second.users;
}

void MediaEngine::_release_camera(const QString& entry) {
    const auto it = cameras_.find(entry);
    if (it == cameras_.end()) return;
    if (--it->second.users > 0) return;
    // The thread releases the camera as it ends; a new hold meanwhile opens it afresh.
    it->second.thread->request_stop();
    release_when_finished(it->second.thread);
    cameras_.erase(it);
}
