/*
 * Runs ffmpeg as a child process and reports its end once through a signal. start() connects the
 * handlers, launches the process and arms a timer. The process's end, its failure to launch and a
 * missing program all lead to _done(), where running_ lets only the first one through. A timeout
 * just kills the process, so its report still comes through the process's own finished signal.
 */
#include "media/recording_merge.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <utility>

RecordingMerge::RecordingMerge(QString avi, QString wav, QString merged, int timeout_ms, QObject* parent)
    : QObject(parent),
      avi_(std::move(avi)),
      wav_(std::move(wav)),
      merged_(std::move(merged)),
      timeout_ms_(timeout_ms) {}

RecordingMerge::~RecordingMerge() {
    if (!process_ || process_->state() == QProcess::NotRunning) return;
    // waitForFinished() below emits the process's finished signal, which would otherwise run
    // _done() and emit from an object being destroyed.
    disconnect(process_, nullptr, this, nullptr);
    process_->kill();
    // After SIGKILL the child is gone within milliseconds; the wait only reaps it.
    process_->waitForFinished(1000);
    QFile::remove(merged_);
}

void RecordingMerge::start() {
    running_ = true;
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty()) {
        QTimer::singleShot(0, this, &RecordingMerge::_done);
        return;
    }
    result_.ffmpeg_found = true;
    process_ = new QProcess(this);
    process_->setStandardOutputFile(QProcess::nullDevice());
    process_->setStandardErrorFile(QProcess::nullDevice());
    process_->setStandardInputFile(QProcess::nullDevice());
    connect(process_, &QProcess::finished, this, [this](int exit_code, QProcess::ExitStatus status) {
        // After a timeout exit_code stays at −1, the same as after a crash: timed_out tells the
        // two apart.
        if (!result_.timed_out) result_.exit_code = status == QProcess::NormalExit ? exit_code : -1;
        _done();
    });
    connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // Vanished or not runnable: treated as not found. Other errors end in finished.
        if (error != QProcess::FailedToStart) return;
        result_.ffmpeg_found = false;
        _done();
    });
    kill_timer_ = new QTimer(this);
    kill_timer_->setSingleShot(true);
    connect(kill_timer_, &QTimer::timeout, this, [this] {
        result_.timed_out = true;
        process_->kill();  // finished follows
    });
    process_->start(
        ffmpeg, {QStringLiteral("-y"), QStringLiteral("-i"), avi_, QStringLiteral("-i"), wav_, QStringLiteral("-c:v"),
                 QStringLiteral("copy"), QStringLiteral("-c:a"), QStringLiteral("aac"), merged_});
    kill_timer_->start(timeout_ms_);
}

void RecordingMerge::_done() {
    if (!running_) return;
    running_ = false;
    // Null when ffmpeg was not found, since start() returned before creating it.
    if (kill_timer_) kill_timer_->stop();
    emit finished();
}
