// The window's side of a call's media: starting and stopping it, painting the newest
// picture, the Mute / Stop Video indicators and the call's figures (read by the call
// controller). GUI thread only; the media themselves never pass through here (the call's
// reader feeds playback and the decoder directly).

#include "app/vostrel.h"

#include "app/call_graph.h"

#include "call/call.h"
#include "devices/hardware_manager.h"
#include "media/call_recorder.h"
#include "media/self_view.h"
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
    Call* call = calls().current();
    call->set_voice_settings(voice_settings_);
    const bool fresh = !call->media_running();  // a second start keeps the running sender
    call->start_media(*hw_manager, ui_.mic_toggle->isChecked(), !ui_.cam_toggle->isChecked(), recorder_);
    ui_.record_button->setEnabled(true);
    // No camera chosen opens none; a chosen one counts until the sender has tried it.
    if (fresh) {
        call_camera_missing_ = hw_manager->selected_camera == NO_CAMERA;
        call_camera_entry_ = hw_manager->selected_camera;
    }
    _show_video_state();
    _update_self_view();
}

void Vostrel::stop_media_stream() {
    if (Call* call = calls().current()) call->stop_media();
    _end_recording_with_media();
    ui_.record_button->setEnabled(false);
    ui_.video_display->clear();
    ui_.video_display->setText(QStringLiteral("Stream stopped"));
    call_camera_missing_ = false;
    _show_video_state();
    _update_self_view();
}

void Vostrel::handle_incoming_media(const QByteArray& payload) {
    if (Call* call = calls().current()) call->handle_incoming_media(payload);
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
    ui_.video_display->set_image(*_pending_frame);
    _pending_frame.reset();
}

void Vostrel::update_voice_settings() {
    voice_settings_.echo_cancellation = ui_.echo_cancellation_checkbox->isChecked();
    voice_settings_.noise_suppression = ui_.noise_suppression_checkbox->isChecked();
    voice_settings_.auto_gain = ui_.auto_gain_checkbox->isChecked();
    _save_settings(/*with_devices=*/false);
    hw_manager->voice_settings = voice_settings_;
    if (Call* call = calls().current()) call->set_voice_settings(voice_settings_);
    refresh_echo_label();
}

void Vostrel::refresh_echo_label() {
    // Reads two atomics of the stage: never waits for the audio threads.
    std::optional<double> erle;
    if (const Call* call = calls().current()) {
        if (const std::shared_ptr<VoiceProcessor> processor = call->voice_processor()) erle = processor->erle_db();
    }
    const QString text = erle ? QStringLiteral("Echo cancelled: %1 dB").arg(*erle, 0, 'f', 0) : QString();
    if (ui_.echo_label->text() != text) ui_.echo_label->setText(text);
}

void Vostrel::update_mic_indicator(bool muted) {
    if (Call* call = calls().current()) call->set_muted(muted);
    _show_toggle_captions();
    _show_mic_state();
}

void Vostrel::_show_mic_state() {
    // "ACTIVE" only where a microphone is chosen: with none, nothing of this side is heard,
    // and a green line would say the opposite. Before detection has chosen, nothing is known.
    QString text = QStringLiteral("Microphone: ACTIVE 🎙️");
    QString style = QStringLiteral("color: #4CAF50; font-weight: bold;");
    if (ui_.mic_toggle->isChecked()) {
        text = QStringLiteral("Microphone: MUTED 🔇");
        style = QStringLiteral("color: red; font-weight: bold;");
    } else if (hardware_detected && hw_manager->selected_mic == NO_MICROPHONE) {
        text = QStringLiteral("Microphone: NO MICROPHONE");
        style = QStringLiteral("color: #9E9E9E; font-weight: bold;");
    }
    if (ui_.mic_status_label->text() != text) ui_.mic_status_label->setText(text);
    if (ui_.mic_status_label->styleSheet() != style) ui_.mic_status_label->setStyleSheet(style);
}

void Vostrel::update_video_indicator(bool stopped) {
    if (Call* call = calls().current()) call->set_video_enabled(!stopped);
    _show_toggle_captions();
    if (stopped) {
        ui_.video_display->clear();
        ui_.video_display->setText(QStringLiteral("Video paused"));
    }
    _show_video_state();
    _update_self_view();
}

void Vostrel::_show_video_state() {
    QString text = QStringLiteral("Video: LIVE 📹");
    QString style = QStringLiteral("color: #4CAF50; font-weight: bold;");
    // While the call's media run, its camera sender knows; otherwise the choice does, once
    // detection has made it (before, the catalogue holds only its no-device entry).
    const bool media = calls().current() && calls().current()->media_running();
    // Before a call, the self view's open tells whether the chosen camera gives pictures.
    const bool no_camera =
        media ? call_camera_missing_
              : hardware_detected && (hw_manager->selected_camera == NO_CAMERA ||
                                      (ui_.self_view && ui_.self_view->camera() == hw_manager->selected_camera &&
                                       ui_.self_view->camera_missing()));
    if (ui_.cam_toggle->isChecked()) {
        text = QStringLiteral("Video: PAUSED 🚫");
        style = QStringLiteral("color: orange; font-weight: bold;");
    } else if (no_camera) {
        text = QStringLiteral("Video: NO CAMERA");
        style = QStringLiteral("color: #9E9E9E; font-weight: bold;");
    }
    if (ui_.video_status_label->text() != text) ui_.video_status_label->setText(text);
    if (ui_.video_status_label->styleSheet() != style) ui_.video_status_label->setStyleSheet(style);
}

void Vostrel::_show_toggle_captions() {
    // The caption says what a press does now; the theme paints a pressed one red.
    const QString mic = ui_.mic_toggle->isChecked() ? QStringLiteral("🎤  Unmute") : QStringLiteral("🔇  Mute");
    const QString cam =
        ui_.cam_toggle->isChecked() ? QStringLiteral("📹  Start Video") : QStringLiteral("📷  Stop Video");
    ui_.mic_toggle->setText(mic);
    ui_.cam_toggle->setText(cam);
    ui_.mic_toggle->setToolTip(ui_.mic_toggle->isChecked() ? QStringLiteral("Your microphone is muted")
                                                           : QStringLiteral("Mute your microphone"));
    ui_.cam_toggle->setToolTip(ui_.cam_toggle->isChecked() ? QStringLiteral("Your camera is stopped")
                                                           : QStringLiteral("Stop sending your camera"));
}

void Vostrel::_show_call_info() {
    if (!in_call() || !call_clock_.isValid()) {
        ui_.call_info_label->hide();
        ui_.call_info_label->clear();
        return;
    }
    const qint64 seconds = call_clock_.elapsed() / 1000;
    const QString time = seconds >= 3600 ? QStringLiteral("%1:%2:%3")
                                               .arg(seconds / 3600)
                                               .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
                                               .arg(seconds % 60, 2, 10, QLatin1Char('0'))
                                         : QStringLiteral("%1:%2")
                                               .arg(seconds / 60, 2, 10, QLatin1Char('0'))
                                               .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    ui_.call_info_label->setText(QStringLiteral("👤  %1  ·  ⏱  %2").arg(peer_nickname_, time));
    ui_.call_info_label->show();
}

void Vostrel::_update_call_figures() {
    calls().sample_figures();
    _show_call_info();
}

void Vostrel::_show_call_figures(const CallFigureSnapshot& snapshot) {
    if (snapshot.running && snapshot.camera_missing != call_camera_missing_) {
        call_camera_missing_ = snapshot.camera_missing;
        _show_video_state();
    }
    if (!snapshot.running) {
        ui_.audio_delay_label->clear();
        ui_.connection_label->clear();
        ui_.call_graph->clear();
        return;
    }
    if (snapshot.connection) {
        CallGraph::Sample sample;
        sample.rtt_ms = snapshot.connection->rtt_ms;
        sample.audio_delay_ms = snapshot.audio_delay_ms;
        sample.sent_kbit_per_s = snapshot.connection->sent_kbit_per_s;
        sample.received_kbit_per_s = snapshot.connection->received_kbit_per_s;
        sample.sent_fps = snapshot.connection->sent_fps;
        sample.received_fps = snapshot.connection->received_fps;
        sample.concealed_ms = snapshot.concealed_audio_ms.value_or(0.0);
        ui_.call_graph->add_sample(sample);
    }
    if (snapshot.link_interrupted) {
        _show_link_state(true, ui_.link_label->text());
        return;
    }
    if (snapshot.audio_delay_ms) {
        ui_.audio_delay_label->setText(QStringLiteral("Audio delay: %1 ms").arg(qRound(*snapshot.audio_delay_ms)));
    } else if (!ui_.audio_delay_label->text().isEmpty()) {
        ui_.audio_delay_label->clear();  // no playback (any more): no figure rather than an old one
    }
    if (snapshot.connection) {
        ui_.connection_label->setText(connection_figure_text(*snapshot.connection) + QStringLiteral("  ·  ") +
                                      codec_figure_text(snapshot.codecs));
    }
}

// While the link carries nothing, the last figures would stand as if they were current
// (the delay frozen, "↓ 0 kbit/s" as if the peer sent nothing): they give way to "—" until
// the next reading after bytes flow again.
void Vostrel::_show_link_state(bool interrupted, const QString& text) {
    if (!interrupted) {
        ui_.link_label->hide();
        ui_.link_label->clear();
        return;
    }
    if (!text.isEmpty() && ui_.link_label->text() != text) ui_.link_label->setText(text);
    ui_.link_label->show();
    const QString no_figure = QStringLiteral("—");
    const QString delay = QStringLiteral("Audio delay: %1").arg(no_figure);
    if (ui_.audio_delay_label->text() != delay) ui_.audio_delay_label->setText(delay);
    if (ui_.connection_label->text() != no_figure) ui_.connection_label->setText(no_figure);
}
