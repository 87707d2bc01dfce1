// Recording the peer's stream, the window's side: the Record button, and saving when a
// recording ends (by the button, by the end of the call, by the window's close): the
// files are completed and merged into one MP4 file by ffmpeg, which runs on its own
// while the window goes on. The frames and audio themselves reach the CallRecorder on the
// call's reader and decoder threads, never through here.

#include "app/vostrel.h"

#include "call/call.h"
#include "media/call_recorder.h"
#include "media/recording.h"
#include "media/recording_merge.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>

#include <exception>
#include <stdexcept>

namespace {

void remove_or_throw(const QString& path) {
    QFile file(path);
    if (!file.remove()) throw std::runtime_error(file.errorString().toStdString());
}

// Names of a new recording in the home directory. A name taken by a recording still on
// disk, or by one being merged, gets a number: two recordings within one second (the
// second started while the first is merged) keep apart.
QString free_recording_base(const QDir& home) {
    const QString ts = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"));
    QString base = home.filePath(QStringLiteral("Vostrel_Recording_%1").arg(ts));
    for (int n = 2;
         QFileInfo::exists(base + QStringLiteral(".avi")) || QFileInfo::exists(base + QStringLiteral(".wav")) ||
         QFileInfo::exists(merged_path_for(base + QStringLiteral(".avi")));
         ++n) {
        base = home.filePath(QStringLiteral("Vostrel_Recording_%1_%2").arg(ts).arg(n));
    }
    return base;
}

void reset_record_button(QPushButton* button) {
    const QSignalBlocker blocker(button);
    button->setChecked(false);
    button->setText(QStringLiteral("⏺\uFE0F  Record"));
    button->setStyleSheet(QString());
}

// Modal over the window, without a loop of its own: the outcome of a merge arrives from
// the event loop, which must go on (the call, other recordings) while the box is up.
void show_saved_box(Vostrel& w, const QString& text) {
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Recording Saved"), text, QMessageBox::Ok, &w);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void on_merge_finished(Vostrel& w, RecordingMerge* merge) {
    merge->deleteLater();
    const MergeResult& result = merge->result();
    const QString avi_name = QFileInfo(merge->avi()).fileName();
    const QString wav_name = QFileInfo(merge->wav()).fileName();
    try {
        if (result.timed_out) throw std::runtime_error("ffmpeg did not finish within 30 s");
        if (!result.ffmpeg_found) {
            w.ui().status_label->setText(QStringLiteral("Status: ✅  Recording saved (separate files — ffmpeg not found)"));
            show_saved_box(
                w, QStringLiteral("Video: %1\nAudio: %2\n\nInstall ffmpeg to auto-merge.").arg(avi_name, wav_name));
        } else if (result.exit_code == 0) {
            remove_or_throw(merge->avi());
            remove_or_throw(merge->wav());
            w.ui().status_label->setText(QStringLiteral("Status: ✅  Recording saved (merged)"));
            show_saved_box(
                w,
                QStringLiteral("Saved: %1\nLocation: %2").arg(QFileInfo(merge->merged()).fileName(), QDir::homePath()));
        } else {
            // ffmpeg is there and could not merge these two: installing it would not help.
            w.ui().status_label->setText(QStringLiteral("Status: ✅  Recording saved (separate files)"));
            show_saved_box(w,
                           QStringLiteral("Video: %1\nAudio: %2\n\nffmpeg could not merge them; both files are kept.")
                               .arg(avi_name, wav_name));
        }
    } catch (const std::exception& e) {
        w.ui().status_label->setText(QStringLiteral("Status: ❌  Audio save error: %1").arg(QString::fromUtf8(e.what())));
    }
}

// The steps after a recording has ended, whatever ended it. On the window's close the
// files are only completed: the AVI and WAV stay as they are, without a merge that the
// program's exit would cut short, and without a box.
void save_recording(Vostrel& w, const CallRecorder::Files& files, bool closing) {
    reset_record_button(w.ui().record_button);
    if (!files.error.isEmpty()) {
        w.ui().status_label->setText(QStringLiteral("Status: ❌  Recording error: %1").arg(files.error));
        return;
    }
    const bool video = !files.avi.isEmpty() && QFileInfo::exists(files.avi);
    if (files.audio_samples > 0 && !video) {
        // Nothing to merge: the WAV is the whole recording. The status line says so; a box
        // would stand in the middle of the call.
        w.ui().status_label->setText(QStringLiteral("Status: ✅  Recording saved (audio only — no video received): %1")
                                         .arg(QFileInfo(files.wav).fileName()));
    } else if (files.audio_samples > 0) {
        if (closing) return;
        auto* merge = new RecordingMerge(files.avi, files.wav, merged_path_for(files.avi), 30000, &w);
        QObject::connect(merge, &RecordingMerge::finished, &w, [&w, merge] { on_merge_finished(w, merge); });
        merge->start();
    } else if (video) {
        w.ui().status_label->setText(QStringLiteral("Status: ✅  Recording saved (video only — no audio captured)"));
        if (!closing) show_saved_box(w, QStringLiteral("Saved: %1").arg(QFileInfo(files.avi).fileName()));
    } else {
        w.ui().status_label->setText(QStringLiteral("Status: Recording stopped"));
    }
}

}  // namespace

void Vostrel::toggle_recording(bool checked) {
    if (!checked) {
        save_recording(*this, recorder_->stop(), false);
        return;
    }
    try {
        const QString base = free_recording_base(QDir(QDir::homePath()));
        recording_filename = base + QStringLiteral(".avi");
        audio_recording_filename = base + QStringLiteral(".wav");
        recorder_->start(recording_filename, audio_recording_filename);
        // The recording starts with a whole picture of the peer rather than waiting for one.
        if (Call* call = calls().current()) call->request_keyframe();
        ui_.record_button->setText(QStringLiteral("⏹\uFE0F  Stop Recording"));
        ui_.record_button->setStyleSheet(QStringLiteral("background-color: #cc0000;"));
        ui_.status_label->setText(QStringLiteral("Status: 🔴  Recording… (writer opens on first frame)"));
    } catch (const std::exception& e) {
        reset_record_button(ui_.record_button);
        ui_.status_label->setText(QStringLiteral("Status: ❌  Recording error: %1").arg(QString::fromUtf8(e.what())));
    }
}

void Vostrel::_end_recording_with_media() {
    if (!recorder_->is_recording()) {
        // The window's close may have ended the recorder_'s part already.
        if (ui_.record_button->isChecked()) reset_record_button(ui_.record_button);
        return;
    }
    reset_record_button(ui_.record_button);
    // Saved as the Stop button saves it, once the end of the call has shown its own words:
    // the recording's outcome is the last thing the status line says.
    QTimer::singleShot(0, this, [this, files = recorder_->stop()] { save_recording(*this, files, false); });
}

// A write that failed on the reader or decoder thread ends the recording here.
void Vostrel::_on_recording_failed() {
    // A report that comes after its recording has already ended has nothing left to stop.
    if (recorder_->is_recording() && !recorder_->error().isEmpty()) save_recording(*this, recorder_->stop(), false);
}

void Vostrel::_drop_recording_on_close() {
    if (recorder_->is_recording()) save_recording(*this, recorder_->stop(), true);
}
