#pragma once

// The recording of the peer's stream while it runs: frames go into the AVI writer as
// they are decoded (decoder thread), audio chunks into the WAV file as they are read
// (reader thread), and the GUI thread starts and ends it. Everything under one lock.
//
// A write that fails (a full disk, a file taken away) ends the taking of media at once
// and is reported through failed(), which the GUI thread receives queued.

#include "media/voice_format.h"
#include "media/wav_writer.h"

#include <QByteArrayView>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>

namespace cv {
class Mat;
class VideoWriter;
}  // namespace cv

class CallRecorder : public QObject {
    Q_OBJECT

public:

    // What a finished recording left behind.
    struct Files {
        QString avi;  // exists when a frame was written
        QString wav;  // exists when audio was received
        uint64_t audio_samples = 0;
        int64_t frames = 0;
        QString error;  // the first write that failed, if any; the files hold what came before it
    };

    CallRecorder();
    ~CallRecorder() override;

    CallRecorder(const CallRecorder&) = delete;
    CallRecorder& operator=(const CallRecorder&) = delete;

    // GUI thread: a new recording. The WAV file is created at once; the AVI writer opens
    // at the first frame. Throws std::runtime_error with the system's description when
    // the WAV file cannot be created (nothing is recording then).
    void start(const QString& avi_path, const QString& wav_path);
    // GUI thread: ends the recording and completes both files. A WAV that received no
    // audio is removed.
    Files stop();

    // Reader thread. Throws std::invalid_argument for a chunk that is not whole samples,
    // while recording; the caller then neither records nor plays it.
    void add_audio(QByteArrayView data);
    // Decoder thread: one decoded frame, BGR.
    void add_frame(const cv::Mat& frame);

    bool is_recording() const;
    uint64_t audio_samples() const;
    int64_t frames_written() const;
    QString error() const;  // of the recording running, empty while its writes succeed

signals:
    // From the thread whose write failed: connect it queued.
    void failed(const QString& error);

private:
    void _fail(const QString& error);  // with the lock held

    mutable std::mutex mutex_;
    bool recording_ = false;
    QString avi_path_;
    QString wav_path_;
    std::unique_ptr<cv::VideoWriter> writer_;
    WavWriter wav_;
    int64_t frames_written_ = 0;
    QString error_;
};
