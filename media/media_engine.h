#pragma once

// What the machine has once, shared by every call: the camera (and any other picture
// source), the speaker, the microphone, and the echo stage between the two that hears what
// the speaker really plays. One
// engine per running program, owned by the window's controller side and handed to each
// call; a call takes what it needs through holds and lets go when its media stop.
//
// Each source is opened when its first user takes a hold and closed when the last hold
// goes, so that nothing stays open unseen (the camera's light goes off with the last
// picture anyone wanted). The sources run on threads of their own; the engine only starts
// them and tells them to stop, never waiting: a source's thread is collected once it has
// finished (release_when_finished), while a new user meanwhile gets a fresh one.
//
// GUI thread only (the thread that made it): taking and dropping holds, the figures.

#include "media/camera_feed.h"
#include "media/voice_settings.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>

class AudioPlayback;
class MicrophoneCapture;
class MicrophoneSubscriber;
class PlayoutStream;
class VoiceProcessor;

class MediaEngine : public std::enable_shared_from_this<MediaEngine> {
public:
    // A user's share of one source; the source stays open while a hold on it lives.
    // Moved, never copied; dropped (destroyed or reset) on the engine's thread.
    class Hold {
    public:
        Hold() = default;
        explicit Hold(std::function<void()> release) : release_(std::move(release)) {}
        Hold(Hold&& other) noexcept : release_(std::exchange(other.release_, {})) {}
        Hold& operator=(Hold&& other) noexcept {
            if (this != &other) {
                reset();
                release_ = std::exchange(other.release_, {});
            }
            return *this;
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { reset(); }
        void reset() {
            if (auto release = std::exchange(release_, {})) release();
        }
        explicit operator bool() const { return bool(release_); }

    private:
        std::function<void()> release_;
    };

    struct CameraHold {
        Hold hold;
        std::shared_ptr<CameraFeed> feed;  // the camera's pictures, for as long as anyone likes
    };

    struct PlayoutHold {
        Hold hold;
        std::shared_ptr<PlayoutStream> stream;  // this voice's playout buffer in the mix
        AudioPlayback* speaker = nullptr;       // its figures; valid while the hold lives
    };

    // Always made shared: holds keep only a weak reference to it.
    static std::shared_ptr<MediaEngine> create();
    ~MediaEngine();
    MediaEngine(const MediaEngine&) = delete;
    MediaEngine& operator=(const MediaEngine&) = delete;

    // The camera an entry of the device catalogue names (NO_CAMERA for none: a feed that
    // never opens). The first hold on an entry opens it; later ones share its feed.
    CameraHold hold_camera(const QString& entry);
    // How many hold the camera of `entry` now (tests).
    int camera_users(const QString& entry) const;

    // A voice of its own in the speaker's mix. The first hold opens the speaker `entry`
    // names (NO_SPEAKER for none: the mix is made and played nowhere); later holds join
    // the speaker already open, whatever they name.
    PlayoutHold hold_playout(const QString& entry);
    // The machine's microphone, for one more user: `subscriber` (a call's voice encoder)
    // gets every piece read from now on, run once through the echo stage, which hears, as
    // its far end, everything the speaker plays. The first hold opens the microphone
    // `entry` names (NO_MICROPHONE for none: a capture that never reads); later holds join
    // the microphone already open, whatever they name. Dropping the hold takes the
    // subscriber out (waiting out a piece being handed to it: it is never called again);
    // the last one's going closes the microphone.
    struct MicrophoneHold {
        Hold hold;
        MicrophoneCapture* capture = nullptr;  // its figures; valid while the hold lives
    };
    MicrophoneHold hold_microphone(const QString& entry, std::shared_ptr<MicrophoneSubscriber> subscriber);
    // The capture while anyone holds the microphone (tests); null otherwise.
    MicrophoneCapture* microphone() const { return microphone_; }
    int microphone_users() const { return microphone_users_; }
    // How many times the microphone has been opened (a capture started) since the engine
    // was made.
    int microphone_opens() const { return microphone_opens_; }
    // The stage while anyone uses the speaker or the microphone, else null. Made afresh for
    // the first user after a time without any.
    const std::shared_ptr<VoiceProcessor>& voice_processor() const { return stage_; }
    // Applies to the running stage at once and to any made later.
    void set_voice_settings(VoiceSettings settings);
    // The speaker's thread while any voice is in the mix (tests); null otherwise.
    AudioPlayback* speaker() const { return speaker_; }
    int playout_users() const { return playout_users_; }

private:
    MediaEngine() = default;
    void _release_camera(const QString& entry);
    void _release_playout(const std::shared_ptr<PlayoutStream>& stream);
    void _release_microphone(const std::shared_ptr<MicrophoneSubscriber>& subscriber);
    void _take_audio_user();
    void _drop_audio_user();

    AudioPlayback* speaker_ = nullptr;  // released once its thread has finished
    int playout_users_ = 0;
    int audio_users_ = 0;  // playout holds and microphone holds
    // Released once its thread has finished. A capture let go has no subscriber left and so
    // never runs the stage again: the stage's capture side has one thread at a time, even
    // while a fresh capture starts beside one still ending.
    MicrophoneCapture* microphone_ = nullptr;
    int microphone_users_ = 0;
    int microphone_opens_ = 0;
    VoiceSettings settings_;
    std::shared_ptr<VoiceProcessor> stage_;  // shared with the speaker's callback and the microphone's capture

    struct CameraSource {
        std::shared_ptr<CameraFeed> feed;
        CameraCaptureThread* thread = nullptr;  // released once its thread has finished
        int users = 0;
    };
    std::map<QString, CameraSource> cameras_;
};
