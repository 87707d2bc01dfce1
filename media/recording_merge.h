#pragma once

// One run of ffmpeg that merges a recording's AVI and WAV into an MP4 file, without
// waiting for it: the process reports through finished(). GUI thread.

#include <QObject>
#include <QString>

class QProcess;
class QTimer;

struct MergeResult {
    bool ffmpeg_found = false;
    bool timed_out = false;
    int exit_code = -1;
};

class RecordingMerge : public QObject {
    Q_OBJECT

public:
    RecordingMerge(QString avi, QString wav, QString merged, int timeout_ms = 30000, QObject* parent = nullptr);
    // A run still going is killed and its unfinished MP4 removed: the inputs stay.
    ~RecordingMerge() override;

    // Starts "ffmpeg -y -i AVI -i WAV -c:v copy -c:a aac MERGED" from the search path,
    // its output discarded. finished() follows in every case, also when ffmpeg is not
    // found (then from the event loop, never from inside start()).
    void start();

    const QString& avi() const { return avi_; }
    const QString& wav() const { return wav_; }
    const QString& merged() const { return merged_; }
    const MergeResult& result() const { return result_; }
    bool running() const { return running_; }

signals:
    void finished();

private:
    void _done();

    QString avi_;
    QString wav_;
    QString merged_;
    int timeout_ms_;
    QProcess* process_ = nullptr;
    QTimer* kill_timer_ = nullptr;
    MergeResult result_;
    bool running_ = false;
};
