// The window's side of a call's media: starting and stopping it, the peer's media
// packets, the pending frame and the Mute / Stop Video indicators. GUI thread only.

#include "app/vostrel.h"

#include "media/audio_playback.h"
#include "media/incoming_frame.h"
#include "media/media_payload.h"
#include "media/media_streamer.h"
#include "media/video_widget.h"

#include <QLabel>
#include <QPushButton>
#include <QThread>

#include <exception>
#include <iostream>

namespace {
// Lets the playback thread queue its silence and open the output stream before the
// first packets of the call arrive.
constexpr unsigned long PLAYBACK_SETTLE_MS = 200;
}  // namespace

void Vostrel::start_media_stream() {
    if (!current_peer_socket) return;
    if (!media_streamer) {
        media_streamer = std::make_unique<MediaStreamer>(current_peer_socket, *hw_manager);
        // The call begins as the two buttons and their labels show.
        media_streamer->is_muted = mic_toggle->isChecked();
        media_streamer->video_enabled = !cam_toggle->isChecked();
        media_streamer->start();
    }
    if (!audio_playback) {
        audio_playback = std::make_unique<AudioPlayback>(*hw_manager);
        audio_playback->start();
        QThread::msleep(PLAYBACK_SETTLE_MS);
    }
    record_button->setEnabled(true);
}

void Vostrel::stop_media_stream() {
    // Each worker is dropped only once its stop has joined its thread.
    if (media_streamer) {
        media_streamer->stop_stream();
        media_streamer.reset();
    }
    if (audio_playback) {
        audio_playback->stop();
        audio_playback.reset();
    }
    _end_recording_with_media();
    record_button->setEnabled(false);
    video_display->clear();
    video_display->setText(QStringLiteral("Stream stopped"));
}

void Vostrel::handle_incoming_media(const QByteArray& payload) {
    walk_media_payload(payload, [this](char tag, QByteArrayView data) {
        if (tag == AUDIO_CHUNK_TAG) {
            try {
                _record_audio_chunk(data);
                if (audio_playback) audio_playback->add_audio(data);  // media idle: dropped
            } catch (const std::exception&) {
                // A chunk that is not whole samples is lost without a word.
            }
            return;
        }
        if (tag != VIDEO_CHUNK_TAG) return;
        try {
            const cv::Mat bgr = decode_incoming_frame(data);
            if (bgr.empty()) return;  // refused or not an image: skipped without a word
            _record_video_frame(bgr);
            _pending_frame = QPixmap::fromImage(rgb_image_of(bgr));
        } catch (const std::exception& e) {
            std::cerr << "Error while handling a video frame: " << e.what() << std::endl;
        }
    });
}

void Vostrel::_paint_pending_frame() {
    if (!_pending_frame) return;
    video_display->set_pixmap(*_pending_frame);
    _pending_frame.reset();
}

void Vostrel::update_mic_indicator(bool muted) {
    if (media_streamer) media_streamer->is_muted = muted;
    if (muted) {
        mic_status_label->setText(QStringLiteral("Microphone: MUTED 🔇"));
        mic_status_label->setStyleSheet(QStringLiteral("color: red; font-weight: bold;"));
    } else {
        mic_status_label->setText(QStringLiteral("Microphone: ACTIVE 🎙️"));
        mic_status_label->setStyleSheet(QStringLiteral("color: #4CAF50; font-weight: bold;"));
    }
}

void Vostrel::update_video_indicator(bool stopped) {
    if (media_streamer) media_streamer->video_enabled = !stopped;
    if (stopped) {
        video_status_label->setText(QStringLiteral("Video: PAUSED 🚫"));
        video_status_label->setStyleSheet(QStringLiteral("color: orange; font-weight: bold;"));
        video_display->clear();
        video_display->setText(QStringLiteral("Video paused"));
    } else {
        video_status_label->setText(QStringLiteral("Video: LIVE 📹"));
        video_status_label->setStyleSheet(QStringLiteral("color: #4CAF50; font-weight: bold;"));
    }
}
