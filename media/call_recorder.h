#pragma once

// The recording of the peer's stream while it runs: frames go into the AVI writer as
// they are decoded (decoder thread), audio chunks are kept in memory as they are read
// (reader thread), and the GUI thread starts and ends it. Everything under one lock.

#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace cv {
class Mat;
class VideoWriter;
}  // namespace cv

class CallRecorder {
public:
    CallRecorder();
    ~CallRecorder();

    CallRecorder(const CallRecorder&) = delete;
    CallRecorder& operator=(const CallRecorder&) = delete;

    // GUI thread: a new recording into `avi_path`; the writer opens at the first frame.
    void start(const QString& avi_path);
    // GUI thread: ends the recording, releases the writer and hands over the audio kept.
    std::vector<float> stop();
    // GUI thread: ends the recording and discards its audio (the call's media ended).
    void drop();

    // Reader thread. Throws std::invalid_argument for a chunk that is not whole samples,
    // while recording; the caller then neither records nor plays it.
    void add_audio(QByteArrayView data);
    // Decoder thread: one decoded frame, BGR.
    void add_frame(const cv::Mat& frame);

    bool is_recording() const;
    size_t audio_chunks() const;
    int64_t frames_written() const;

private:
    mutable std::mutex mutex_;
    bool recording_ = false;
    QString avi_path_;
    std::unique_ptr<cv::VideoWriter> writer_;
    std::vector<std::vector<float>> audio_;
    int64_t frames_written_ = 0;
};
