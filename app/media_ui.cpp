// The window's side of a call's media: starting and stopping it, painting the newest
// picture and the Mute / Stop Video indicators. GUI thread only; the media themselves
// never pass through here (the call's reader feeds playback and the decoder directly).

#include "app/vostrel.h"

#include "call/call.h"
#include "devices/hardware_manager.h"
#include "media/call_recorder.h"
#include "media/video_widget.h"
#include "net/connection_figures.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

void Vostrel::start_media_stream() {
    if (!in_call()) return;
    // The devices are chosen by start-up detection; a call that began before it gets its
    // media when detection has finished.
    if (!hardware_detected) return;
    // The call begins as the two buttons and their labels show.
    current_call->set_voice_settings(voice_settings);
    current_call->start_media(*hw_manager, mic_toggle->isChecked(), !cam_toggle->isChecked(), recorder);
    record_button->setEnabled(true);
}

void Vostrel::stop_media_stream() {
    if (current_call) current_call->stop_media();
    _end_recording_with_media();
    record_button->setEnabled(false);
    video_display->clear();
    video_display->setText(QStringLiteral("Stream stopped"));
}

void Vostrel::handle_incoming_media(const QByteArray& payload) {
    if (current_call) current_call->handle_incoming_media(payload);
}

// A picture is kept until the event loop is free, and only the newest: frames that come
// faster than the window paints replace each other, and the view repaints at most once
// per pass of the loop (update() merges the rest).
void Vostrel::_on_frame_ready(const QImage& image) {
    _pending_frame = image;
    if (_paint_scheduled) return;
    _paint_scheduled = true;
    QTimer::singleShot(0, this, &Vostrel::_paint_pending_frame);
}

void Vostrel::_paint_pending_frame() {
    _paint_scheduled = false;
    if (!_pending_frame) return;
    video_display->set_image(*_pending_frame);
    _pending_frame.reset();
}

void Vostrel::update_voice_settings() {
    voice_settings.echo_cancellation = echo_cancellation_checkbox->isChecked();
    voice_settings.noise_suppression = noise_suppression_checkbox->isChecked();
    voice_settings.auto_gain = auto_gain_checkbox->isChecked();
    _save_settings(/*with_devices=*/false);
    hw_manager->voice_settings = voice_settings;
    if (current_call) current_call->set_voice_settings(voice_settings);
    refresh_echo_label();
}

void Vostrel::refresh_echo_label() {
    // Reads two atomics of the stage: never waits for the audio threads.
    std::optional<double> erle;
    if (current_call) {
        if (const std::shared_ptr<VoiceProcessor> processor = current_call->voice_processor())
            erle = processor->erle_db();
    }
    const QString text = erle ? QStringLiteral("Echo cancelled: %1 dB").arg(*erle, 0, 'f', 0) : QString();
    if (echo_label->text() != text) echo_label->setText(text);
}

void Vostrel::update_mic_indicator(bool muted) {
    if (current_call) current_call->set_muted(muted);
    if (muted) {
        mic_status_label->setText(QStringLiteral("Microphone: MUTED 🔇"));
        mic_status_label->setStyleSheet(QStringLiteral("color: red; font-weight: bold;"));
    } else {
        mic_status_label->setText(QStringLiteral("Microphone: ACTIVE 🎙️"));
        mic_status_label->setStyleSheet(QStringLiteral("color: #4CAF50; font-weight: bold;"));
    }
}

void Vostrel::update_video_indicator(bool stopped) {
    if (current_call) current_call->set_video_enabled(!stopped);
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

namespace {

// Audio arrives at 1000 ms a second (16.7 blocks or 50 Opus frames); a peer whose link
// cannot carry it sends less (and a muted peer none at all). Two seconds in a row under
// this say so on this side too.
constexpr double SLOW_AUDIO_MS_PER_S = 720.0;
constexpr int SLOW_AUDIO_SECONDS = 2;

}  // namespace

void Vostrel::_update_call_figures() {
    Call* call = current_call;
    if (!call || !call->is_active() || !call->media_running()) {
        audio_delay_label->clear();
        connection_label->clear();
        _last_figures = {};
        _too_slow_shown = false;
        return;
    }
    FigureSample now;
    now.call = call;
    now.figures = call->figures();
    const Call::Figures& f = now.figures;
    if (f.audio_delay_ms) audio_delay_label->setText(QStringLiteral("Audio delay: %1 ms").arg(qRound(*f.audio_delay_ms)));

    // The first second of a call (or of a new one) only takes the counts.
    const bool have_last = _last_figures.call == call;
    if (have_last) {
        const Call::Figures& last = _last_figures.figures;
        ConnectionFigures figures;
        figures.rtt_ms = f.rtt_ms;
        figures.sent_kbit_per_s = double(f.sent_bytes - last.sent_bytes) * 8.0 / 1000.0;
        figures.received_kbit_per_s = double(f.received_bytes - last.received_bytes) * 8.0 / 1000.0;
        figures.sent_fps = double(f.sent_frames - last.sent_frames);
        figures.received_fps = double(f.received_frames - last.received_frames);
        CodecFigures codecs;
        codecs.compressed = f.compressed;
        if (codecs.compressed) {
            if (f.opus_bitrate_bps > 0) codecs.opus_kbit_per_s = qRound(f.opus_bitrate_bps / 1000.0);
            if (f.vp8_frames_sent > last.vp8_frames_sent) {
                codecs.vp8 = CodecFigures::Vp8{f.video_width, f.video_height,
                                               double(f.vp8_frames_sent - last.vp8_frames_sent),
                                               double(f.vp8_bytes_sent - last.vp8_bytes_sent) * 8.0 / 1000.0};
            }
        }
        connection_label->setText(connection_figure_text(figures) + QStringLiteral("  ·  ") +
                                  codec_figure_text(codecs));

        const double audio_ms = double(f.received_audio_ms - last.received_audio_ms);
        now.slow_audio_seconds =
            audio_ms > 0 && audio_ms < SLOW_AUDIO_MS_PER_S ? _last_figures.slow_audio_seconds + 1 : 0;

        const bool peer_too_slow = now.slow_audio_seconds >= SLOW_AUDIO_SECONDS;
        if (f.too_slow_for_audio || peer_too_slow) {
            const double kbit = f.too_slow_for_audio ? f.acked_kbit_per_s : figures.received_kbit_per_s;
            status_label->setText(
                QStringLiteral("Status: ⚠️  Network too slow for audio — %1 kbit/s").arg(qRound(kbit)));
            _too_slow_shown = true;
        } else if (_too_slow_shown) {
            status_label->setText(QStringLiteral("Status: ✅  Call active — %1").arg(call->peer_addr()));
            _too_slow_shown = false;
        }
    }
    _last_figures = now;
}
