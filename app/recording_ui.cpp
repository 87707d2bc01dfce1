// Recording the peer's stream, the window's side: the Record button, and saving when it
// is released (audio written as WAV, both files merged into one MP4 file by ffmpeg). The
// frames and audio themselves reach the CallRecorder on the call's reader and decoder
// threads, never through here.

#include "app/vostrel.h"

#include "media/call_recorder.h"
#include "media/recording.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>

#include <exception>
#include <stdexcept>

namespace {

constexpr int RECORDING_SAMPLE_RATE = 16000;

void remove_or_throw(const QString& path) {
    QFile file(path);
    if (!file.remove()) throw std::runtime_error(file.errorString().toStdString());
}

}  // namespace

void Vostrel::toggle_recording(bool checked) {
    if (checked) {
        try {
            const QString ts = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"));
            const QDir home(QDir::homePath());
            recording_filename = home.filePath(QStringLiteral("Vostrel_Recording_%1.avi").arg(ts));
            audio_recording_filename = home.filePath(QStringLiteral("Vostrel_Recording_%1.wav").arg(ts));
            recorder->start(recording_filename);
            record_button->setText(QStringLiteral("⏹\uFE0F  Stop Recording"));
            record_button->setStyleSheet(QStringLiteral("background-color: #cc0000;"));
            status_label->setText(QStringLiteral("Status: 🔴  Recording… (writer opens on first frame)"));
        } catch (const std::exception& e) {
            record_button->setChecked(false);  // runs the stopping steps
            status_label->setText(QStringLiteral("Status: ❌  Recording error: %1").arg(QString::fromUtf8(e.what())));
        }
        return;
    }

    const std::vector<float> samples = recorder->stop();
    record_button->setText(QStringLiteral("⏺\uFE0F  Record"));
    record_button->setStyleSheet(QString());

    if (!samples.empty()) {
        try {
            write_wav(audio_recording_filename, samples, RECORDING_SAMPLE_RATE);

            const QString merged = merged_path_for(recording_filename);
            const MergeResult result = run_ffmpeg_merge(recording_filename, audio_recording_filename, merged);
            const QString avi_name = QFileInfo(recording_filename).fileName();
            const QString wav_name = QFileInfo(audio_recording_filename).fileName();
            if (result.timed_out) throw std::runtime_error("ffmpeg did not finish within 30 s");
            if (!result.ffmpeg_found) {
                status_label->setText(QStringLiteral("Status: ✅  Recording saved (separate files — ffmpeg not found)"));
                QMessageBox::information(
                    this, QStringLiteral("Recording Saved"),
                    QStringLiteral("Video: %1\nAudio: %2\n\nInstall ffmpeg to auto-merge.").arg(avi_name, wav_name));
            } else if (result.exit_code == 0) {
                remove_or_throw(recording_filename);
                remove_or_throw(audio_recording_filename);
                status_label->setText(QStringLiteral("Status: ✅  Recording saved (merged)"));
                QMessageBox::information(
                    this, QStringLiteral("Recording Saved"),
                    QStringLiteral("Saved: %1\nLocation: %2").arg(QFileInfo(merged).fileName(), QDir::homePath()));
            } else {
                status_label->setText(QStringLiteral("Status: ✅  Recording saved (separate files)"));
                QMessageBox::information(
                    this, QStringLiteral("Recording Saved"),
                    QStringLiteral("Video: %1\nAudio: %2\n\nInstall ffmpeg to auto-merge video + audio.")
                        .arg(avi_name, wav_name));
            }
        } catch (const std::exception& e) {
            status_label->setText(QStringLiteral("Status: ❌  Audio save error: %1").arg(QString::fromUtf8(e.what())));
        }
    } else if (!recording_filename.isEmpty() && QFileInfo::exists(recording_filename)) {
        status_label->setText(QStringLiteral("Status: ✅  Recording saved (video only — no audio captured)"));
        QMessageBox::information(this, QStringLiteral("Recording Saved"),
                                 QStringLiteral("Saved: %1").arg(QFileInfo(recording_filename).fileName()));
    } else {
        status_label->setText(QStringLiteral("Status: Recording stopped"));
    }
}

void Vostrel::_end_recording_with_media() {
    recorder->drop();
    // The button tells whether a recording ran: the window's close may have dropped the
    // recorder's part already.
    if (record_button->isChecked()) {
        const QSignalBlocker blocker(record_button);
        record_button->setChecked(false);
        record_button->setText(QStringLiteral("⏺\uFE0F  Record"));
        record_button->setStyleSheet(QString());
    }
}

void Vostrel::_drop_recording_on_close() { recorder->drop(); }
