/*
 * Writes received media into two files, video through an OpenCV writer and audio through a WAV
 * writer, with one mutex guarding the state they share. start() resets that state, add_audio() and
 * add_frame() feed it, and stop() closes both files and returns the totals. A failure passed to
 * _fail() sets error_, which makes both feeders drop what follows, while recording_ stays true so
 * that stop() can still collect the result.
 */
#include "media/call_recorder.h"

#include "platform/console.h"

#include <QFile>
#include <QStringList>

#include <opencv2/videoio.hpp>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

namespace {

// Frames carry no time of their own, so 150 of them play for 10 seconds however they arrived.
constexpr double RECORDING_FPS = 15.0;

// Tried in this order by add_frame(), which indexes four characters of each entry, so none may be
// shorter.
QStringList recording_codecs() {
#ifdef Q_OS_WIN
    return {QStringLiteral("XVID"), QStringLiteral("mp4v"), QStringLiteral("MJPG")};
#else
    return {QStringLiteral("mp4v"), QStringLiteral("MJPG")};
#endif
}

// OpenCV says only that a writer did not open. When the file itself cannot be made, the
// system's reason is what the user needs to hear; an empty answer means it could be.
QString file_creation_error(const QString& path) {
    // Opening for writing empties an existing file and the probe is then deleted, so call this
    // only while no writer holds the path.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return file.errorString();
    file.remove();
    return QString();
}

}  // namespace

// Defined here because the header only forward-declares cv::VideoWriter, and unique_ptr needs the
// complete type to delete it.
CallRecorder::CallRecorder() = default;
CallRecorder::~CallRecorder() = default;

void CallRecorder::start(const QString& avi_path, const QString& wav_path) {
    std::lock_guard guard(mutex_);
    // Stays false until the WAV file is open, so a throw below leaves the feeders ignoring media.
    recording_ = false;
    if (writer_) writer_->release();
    writer_.reset();
    frames_written_ = 0;
    error_.clear();
    avi_path_ = avi_path;
    wav_path_ = wav_path;
    wav_.open(wav_path, VOICE_SAMPLE_RATE);  // throws: nothing records
    recording_ = true;
}

CallRecorder::Files CallRecorder::stop() {
    std::lock_guard guard(mutex_);
    Files files;
    // A second stop() gets empty paths and zero counts.
    if (!recording_) return files;
    recording_ = false;
    files.avi = avi_path_;
    files.wav = wav_path_;
    files.frames = frames_written_;
    files.error = error_;
    if (writer_) {
        try {
            writer_->release();
        } catch (const std::exception& e) {
            // The earliest error is kept; a later one while closing does not replace it.
            if (files.error.isEmpty()) files.error = QString::fromUtf8(e.what());
        }
        writer_.reset();
    }
    files.audio_samples = wav_.samples_written();
    try {
        wav_.finish();
    } catch (const std::exception& e) {
        if (files.error.isEmpty()) files.error = QString::fromUtf8(e.what());
    }
    if (files.audio_samples == 0) QFile::remove(wav_path_);  // only its header
    return files;
}

// Emitted under a non-recursive mutex: a directly connected slot that called back into this object
// would lock it again.
void CallRecorder::_fail(const QString& error) {
    error_ = error;
    emit failed(error);
}

void CallRecorder::add_audio(QByteArrayView data) {
    std::lock_guard guard(mutex_);
    if (!recording_) return;
    // With 4-byte floats, 3840 bytes make 960 samples, while 3842 leave 2 over and throw.
    if (data.size() % static_cast<qsizetype>(sizeof(float)) != 0) {
        throw std::invalid_argument("audio chunk length is not a whole number of samples");
    }
    if (!error_.isEmpty()) return;
    // The wire's bytes need not be aligned for floats: copy them out first.
    std::vector<float> samples(static_cast<size_t>(data.size()) / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), data.data(), static_cast<size_t>(data.size()));
    try {
        wav_.append(samples.data(), samples.size());
    } catch (const std::exception& e) {
        _fail(QString::fromUtf8(e.what()));
    }
}

void CallRecorder::add_frame(const cv::Mat& frame) {
    std::lock_guard guard(mutex_);
    if (!recording_ || !error_.isEmpty()) return;
    try {
        // The writer needs the picture size, which is known only once a frame arrives.
        if (!writer_) {
            for (const QString& codec : recording_codecs()) {
                const QByteArray c = codec.toLatin1();
                auto writer = std::make_unique<cv::VideoWriter>(avi_path_.toStdString(),
                                                                cv::VideoWriter::fourcc(c[0], c[1], c[2], c[3]),
                                                                RECORDING_FPS, cv::Size(frame.cols, frame.rows));
                if (writer->isOpened()) {
                    writer_ = std::move(writer);
                    console_line(QStringLiteral("✓ Recording: %1x%2 @ 15fps codec=%3")
                                     .arg(frame.cols)
                                     .arg(frame.rows)
                                     .arg(codec));
                    break;
                }
                writer->release();
            }
            if (!writer_) {
                const QString error = file_creation_error(avi_path_);
                if (!error.isEmpty()) {
                    _fail(error);
                    return;
                }
                console_line(QStringLiteral("✗ Recording: no codec worked, video not saved"));
            }
        }
        // Still null when no codec opened: the frame goes uncounted, audio continues, and the next
        // frame tries the codecs again.
        if (writer_) {
            writer_->write(frame);
            ++frames_written_;
        }
    } catch (const std::exception& e) {
        console_line(QStringLiteral("Recording write error: %1").arg(QString::fromUtf8(e.what())));
    }
}

bool CallRecorder::is_recording() const {
    std::lock_guard guard(mutex_);
    return recording_;
}

uint64_t CallRecorder::audio_samples() const {
    std::lock_guard guard(mutex_);
    return wav_.samples_written();
}

QString CallRecorder::error() const {
    // Survives stop(); only the next start() clears it.
    std::lock_guard guard(mutex_);
    return error_;
}

int64_t CallRecorder::frames_written() const {
    std::lock_guard guard(mutex_);
    return frames_written_;
}
