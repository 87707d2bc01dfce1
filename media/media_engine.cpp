/*
 * Opens each shared source at its first hold and stops it at its last, by counting users per
 * camera, for the speaker and for the microphone. The hold functions create and start a source's
 * thread, and return a Hold whose release leads back to the matching release function here.
 * Speaker and microphone also share a second count, which keeps one echo stage alive while either
 * is in use. Stopping is only a request; release_when_finished then takes over the thread object.
 */
#include "media/media_engine.h"

#include "media/audio_playback.h"
#include "media/microphone_capture.h"
#include "media/voice_processor.h"
#include "platform/console.h"
#include "platform/thread_release.h"

#include <exception>

std::shared_ptr<MediaEngine> MediaEngine::create() { return std::shared_ptr<MediaEngine>(new MediaEngine); }

MediaEngine::~MediaEngine() {
    // Holds keep no engine alive, so some may outlive it: their release then finds no
    // engine and does nothing, and every source still open is stopped here.
    for (auto& [entry, source] : cameras_) {
        source.thread->request_stop();
        release_when_finished(source.thread);
    }
    if (speaker_) {
        speaker_->request_stop();
        release_when_finished(speaker_);
    }
    if (microphone_) {
        microphone_->request_stop();
        release_when_finished(microphone_);
    }
}

MediaEngine::CameraHold MediaEngine::hold_camera(const QString& entry) {
    CameraSource& source = cameras_[entry];
    // operator[] has just made an entry with zero users if the camera was not open, so this test
    // also covers a camera closed earlier and held again.
    if (source.users++ == 0) {
        source.feed = std::make_shared<CameraFeed>();
        source.thread = new CameraCaptureThread(entry, source.feed);
        source.thread->start();
    }
    // A weak pointer, so that a hold does not prolong the engine's life and one dropped after the
    // engine is gone does nothing.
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
    // The entry goes at once, though the thread may still be ending: the next hold then makes a
    // new feed and thread. Users of the old feed keep it through their own shared pointer.
    cameras_.erase(it);
}

// --- the speaker and the echo stage -----------------------------------------------------------

void MediaEngine::_take_audio_user() {
    // One count for both kinds of hold: a playout hold and then a microphone hold make it 2, with
    // a single stage made at the first.
    if (audio_users_++ > 0) return;
    try {
        stage_ = std::make_shared<VoiceProcessor>(settings_);
    } catch (const std::exception& e) {
        // The sources are still opened with a null stage, and sound goes on without it. Another
        // attempt is made only after the count has been back to zero.
        stage_.reset();
        console_line(QStringLiteral("Voice processing unavailable (%1): the microphone is sent unprocessed")
                         .arg(QString::fromLocal8Bit(e.what())));
    }
}

void MediaEngine::_drop_audio_user() {
    if (--audio_users_ > 0) return;
    stage_.reset();  // the speaker's thread and the microphone hold their own share until they go
}

MediaEngine::PlayoutHold MediaEngine::hold_playout(const QString& entry) {
    // Must come before the speaker is made, because the new speaker is given stage_ before its
    // thread starts.
    _take_audio_user();
    if (playout_users_++ == 0) {
        speaker_ = new AudioPlayback(entry);
        speaker_->voice_processor = stage_;
        speaker_->start();
    }
    std::shared_ptr<PlayoutStream> stream = speaker_->add_stream();
    std::weak_ptr<MediaEngine> engine = weak_from_this();
    // The release carries the stream itself, so that exactly this voice is taken out of the mix.
    return {Hold([engine, stream] {
                if (const std::shared_ptr<MediaEngine> owner = engine.lock()) owner->_release_playout(stream);
            }),
            stream, speaker_};
}

void MediaEngine::_release_playout(const std::shared_ptr<PlayoutStream>& stream) {
    if (speaker_) speaker_->remove_stream(stream);
    if (--playout_users_ == 0 && speaker_) {
        speaker_->request_stop();
        // speaker_ is emptied in the same step, so a later hold opens a new speaker rather than
        // joining one that is ending.
        release_when_finished(std::exchange(speaker_, nullptr));
    }
    _drop_audio_user();
}

MediaEngine::MicrophoneHold MediaEngine::hold_microphone(const QString& entry,
                                                         std::shared_ptr<MicrophoneSubscriber> subscriber) {
    _take_audio_user();
    if (microphone_users_++ == 0) {
        microphone_ = new MicrophoneCapture(entry);
        microphone_->voice_processor = stage_;
        microphone_->start();
        // Counts openings, not holds: two overlapping holds add one, two holds one after the other
        // add two.
        ++microphone_opens_;
    }
    microphone_->add_subscriber(subscriber);
    std::weak_ptr<MediaEngine> engine = weak_from_this();
    return {Hold([engine, subscriber] {
                if (const std::shared_ptr<MediaEngine> owner = engine.lock()) owner->_release_microphone(subscriber);
            }),
            microphone_};
}

void MediaEngine::_release_microphone(const std::shared_ptr<MicrophoneSubscriber>& subscriber) {
    // Waits at most for the encoding of one piece: the capture's thread never waits for
    // this one while it hands pieces round.
    if (microphone_) microphone_->remove_subscriber(subscriber);
    if (--microphone_users_ == 0 && microphone_) {
        microphone_->request_stop();
        release_when_finished(std::exchange(microphone_, nullptr));
    }
    // Comes after the capture has been dealt with, and pairs with the _take_audio_user of the
    // hold; a missed or doubled call would leave the shared count wrong.
    _drop_audio_user();
}

void MediaEngine::set_voice_settings(VoiceSettings settings) {
    // Kept even when no stage runs, since the next stage is built from settings_.
    settings_ = settings;
    if (stage_) stage_->set_settings(settings);
}
