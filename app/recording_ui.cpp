// Recording the peer's stream: video frames into an AVI file as they arrive, audio kept
// in memory and written as WAV at the end, both merged into one MP4 file by ffmpeg.
// GUI thread only.

#include "app/vostrel.h"

#include "media/recording.h"
#include "platform/console.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>

#include <opencv2/videoio.hpp>

#include <cstring>
#include <exception>
#include <stdexcept>

namespace {

constexpr int RECORDING_SAMPLE_RATE = 16000;
constexpr double RECORDING_FPS = 15.0;

QStringList recording_codecs() {
#ifdef Q_OS_WIN
    return {QStringLiteral("XVID"), QStringLiteral("mp4v"), QStringLiteral("MJPG")};
#else
    return {QStringLiteral("mp4v"), QStringLiteral("MJPG")};
#endif
}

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
            audio_recording_data.clear();
            video_writer.reset();
            is_recording = true;
            record_button->setText(QStringLiteral("⏹\uFE0F  Stop Recording"));
            record_button->setStyleSheet(QStringLiteral("background-color: #cc0000;"));
            status_label->setText(QStringLiteral("Status: 🔴  Recording… (writer opens on first frame)"));
        } catch (const std::exception& e) {
            record_button->setChecked(false);  // runs the stopping steps
            status_label->setText(QStringLiteral("Status: ❌  Recording error: %1").arg(QString::fromUtf8(e.what())));
        }
        return;
    }

    is_recording = false;
    if (video_writer) {
        video_writer->release();
        video_writer.reset();
    }
    record_button->setText(QStringLiteral("⏺\uFE0F  Record"));
    record_button->setStyleSheet(QString());

    if (!audio_recording_data.empty()) {
        try {
            std::vector<float> samples;
            for (const auto& block : audio_recording_data) samples.insert(samples.end(), block.begin(), block.end());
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
                QMessageBox::information(this, QStringLiteral("Recording Saved"),
                                         QStringLiteral("Saved: %1\nLocation: %2")
                                             .arg(QFileInfo(merged).fileName(), QDir::homePath()));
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
    audio_recording_data.clear();
}

void Vostrel::_record_audio_chunk(QByteArrayView data) {
    if (!is_recording) return;
    if (data.size() % static_cast<qsizetype>(sizeof(float)) != 0) {
        throw std::invalid_argument("audio chunk length is not a whole number of samples");
    }
    std::vector<float> samples(static_cast<size_t>(data.size()) / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), data.data(), static_cast<size_t>(data.size()));
    audio_recording_data.push_back(std::move(samples));
}

void Vostrel::_record_video_frame(const cv::Mat& frame) {
    if (!is_recording) return;
    try {
        if (!video_writer) {
            for (const QString& codec : recording_codecs()) {
                const QByteArray c = codec.toLatin1();
                auto writer = std::make_unique<cv::VideoWriter>(recording_filename.toStdString(),
                                                                cv::VideoWriter::fourcc(c[0], c[1], c[2], c[3]),
                                                                RECORDING_FPS, cv::Size(frame.cols, frame.rows));
                if (writer->isOpened()) {
                    video_writer = std::move(writer);
                    console_line(QStringLiteral("✓ Recording: %1x%2 @ 15fps codec=%3").arg(frame.cols).arg(frame.rows).arg(codec));
                    break;
                }
                writer->release();
            }
            if (!video_writer) console_line(QStringLiteral("✗ Recording: no codec worked, video not saved"));
        }
        if (video_writer) video_writer->write(frame);
    } catch (const std::exception& e) {
        console_line(QStringLiteral("Recording write error: %1").arg(QString::fromUtf8(e.what())));
    }
}

void Vostrel::_end_recording_with_media() {
    if (is_recording) {
        is_recording = false;
        if (video_writer) {
            video_writer->release();
            video_writer.reset();
        }
        const QSignalBlocker blocker(record_button);
        record_button->setChecked(false);
        record_button->setText(QStringLiteral("⏺\uFE0F  Record"));
        record_button->setStyleSheet(QString());
    }
    audio_recording_data.clear();
}

void Vostrel::_drop_recording_on_close() {
    if (is_recording && video_writer) {
        video_writer->release();
        video_writer.reset();
    }
    audio_recording_data.clear();
}
