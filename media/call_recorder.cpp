#include "media/call_recorder.h"

#include "platform/console.h"

#include <QStringList>

#include <opencv2/videoio.hpp>

#include <cstring>
#include <exception>
#include <stdexcept>

namespace {

constexpr double RECORDING_FPS = 15.0;

QStringList recording_codecs() {
#ifdef Q_OS_WIN
    return {QStringLiteral("XVID"), QStringLiteral("mp4v"), QStringLiteral("MJPG")};
#else
    return {QStringLiteral("mp4v"), QStringLiteral("MJPG")};
#endif
}

}  // namespace

CallRecorder::CallRecorder() = default;
CallRecorder::~CallRecorder() = default;

void CallRecorder::start(const QString& avi_path) {
    std::lock_guard guard(mutex_);
    avi_path_ = avi_path;
    audio_.clear();
    writer_.reset();
    frames_written_ = 0;
    recording_ = true;
}

std::vector<float> CallRecorder::stop() {
    std::lock_guard guard(mutex_);
    recording_ = false;
    if (writer_) {
        writer_->release();
        writer_.reset();
    }
    std::vector<float> samples;
    for (const auto& block : audio_) samples.insert(samples.end(), block.begin(), block.end());
    audio_.clear();
    return samples;
}

void CallRecorder::drop() {
    std::lock_guard guard(mutex_);
    recording_ = false;
    if (writer_) {
        writer_->release();
        writer_.reset();
    }
    audio_.clear();
}

void CallRecorder::add_audio(QByteArrayView data) {
    std::lock_guard guard(mutex_);
    if (!recording_) return;
    if (data.size() % static_cast<qsizetype>(sizeof(float)) != 0) {
        throw std::invalid_argument("audio chunk length is not a whole number of samples");
    }
    std::vector<float> samples(static_cast<size_t>(data.size()) / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), data.data(), static_cast<size_t>(data.size()));
    audio_.push_back(std::move(samples));
}

void CallRecorder::add_frame(const cv::Mat& frame) {
    std::lock_guard guard(mutex_);
    if (!recording_) return;
    try {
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
            if (!writer_) console_line(QStringLiteral("✗ Recording: no codec worked, video not saved"));
        }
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

size_t CallRecorder::audio_chunks() const {
    std::lock_guard guard(mutex_);
    return audio_.size();
}

int64_t CallRecorder::frames_written() const {
    std::lock_guard guard(mutex_);
    return frames_written_;
}
