// Device detection half a second after start-up (after the capture permission prompts on
// macOS), the restore of the selections saved at the last close, and the handlers that
// keep the catalogue's selections in step with the Meeting Room's combo boxes.

#include "app/vostrel.h"
#include "devices/hardware_manager.h"
#include "net/server_listener.h"
#include "platform/av_permissions.h"
#include "platform/console.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QSignalBlocker>

#include <exception>
#include <iostream>

namespace {

// Refills a combo box without letting its selection handler run.
void refill(QComboBox* combo, const QStringList& entries, const QString& selection) {
    const QSignalBlocker blocker(combo);
    combo->clear();
    combo->addItems(entries);
    combo->setCurrentIndex(static_cast<int>(entries.indexOf(selection)));
}

void restore(const std::optional<QString>& saved, const QStringList& entries, HardwareManager& hw,
             void (HardwareManager::*select)(const QString&)) {
    if (saved && !saved->isEmpty() && entries.contains(*saved)) (hw.*select)(*saved);
}

// Detection's progress texts are shown only while no call has begun: a call that began
// meanwhile (auto-answered in the first second) keeps its own status line.
void set_detection_status(Vostrel& w, const QString& text) {
    if (w.calls().current() || w.calls().ringing()) return;
    w.ui().status_label->setText(text);
}

}  // namespace

// GUI thread, from the single-shot timer armed by the constructor.
void Vostrel::detect_hardware() {
    set_detection_status(*this, QStringLiteral("Status: Checking hardware permissions…"));
    QCoreApplication::processEvents();
    // The permission prompts may keep the answer for a long time; the window may be gone by then.
    _request_macos_av_permissions([self = QPointer<Vostrel>(this)] {
        if (self) self->_run_hardware_detection();
    });
}

void Vostrel::_run_hardware_detection() {
    try {
        set_detection_status(*this, QStringLiteral("Status: Detecting hardware…"));
        QCoreApplication::processEvents();

        hw_manager->detect_all();
        restore(_saved_camera, hw_manager->cameras, *hw_manager, &HardwareManager::select_camera);
        restore(_saved_mic, hw_manager->mics, *hw_manager, &HardwareManager::select_mic);
        restore(_saved_speaker, hw_manager->speakers, *hw_manager, &HardwareManager::select_speaker);

        refill(ui_.camera_combo, hw_manager->cameras, hw_manager->selected_camera);
        refill(ui_.mic_combo, hw_manager->mics, hw_manager->selected_mic);
        refill(ui_.speaker_combo, hw_manager->speakers, hw_manager->selected_speaker);

        // The last word of the start-up: what the user must know of the settings, if anything.
        const bool listen_failed = server_listener && !server_listener->listen_error().isEmpty();
        set_detection_status(*this, settings_problem_.isEmpty() || listen_failed ? _listening_status_text()
                                                                                 : settings_problem_status_text());
        console_line(QStringLiteral("✓ Hardware detected: cam=%1 mic=%2 spk=%3")
                         .arg(hw_manager->selected_camera, hw_manager->selected_mic, hw_manager->selected_speaker));
    } catch (const std::exception& e) {
        std::cerr << "Hardware detection error: " << e.what() << std::endl;
        set_detection_status(*this,
                             QStringLiteral("Status: Hardware detection error: %1").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        std::cerr << "Hardware detection error: an exception of unknown type" << std::endl;
        set_detection_status(*this, QStringLiteral("Status: Hardware detection error: unknown error"));
    }
    // A call that began before the devices were chosen gets them now.
    hardware_detected = true;
    _show_video_state();
    _show_mic_state();
    _update_self_view();
    start_media_stream();
}

void Vostrel::update_camera_selection(int /*index*/) {
    hw_manager->select_camera(ui_.camera_combo->currentText());
    _update_self_view();
    _show_video_state();
    // Only while a call's media runs (a call can be up without it): the camera sender opened
    // its camera when the media started and keeps it until the call ends.
    if (calls().current() && calls().current()->media_running()) {
        ui_.status_label->setText(QStringLiteral("Status: Camera changed — restart call to pick up new device"));
    }
}

void Vostrel::update_mic_selection(int /*index*/) {
    hw_manager->select_mic(ui_.mic_combo->currentText());
    _show_mic_state();
}

void Vostrel::update_speaker_selection(int /*index*/) { hw_manager->select_speaker(ui_.speaker_combo->currentText()); }
