// Recording the peer's stream: media packets fed to the window as the reader would hand
// them over, real JPEG, real VideoWriter, real WAV and the real ffmpeg merge.

#include "app/vostrel.h"
#include "media/call_recorder.h"
#include "media/media_payload.h"
#include "media/recording.h"
#include "media/video_decoder.h"
#include "net/peer_socket.h"
#include "tests/support/test_support.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(Wav, SampleConversionTruncatesAndSaturates) {
    struct Case {
        float in;
        int16_t out;
    };
    for (const Case c : {Case{1.0f, 32767}, Case{-1.0f, -32767}, Case{1.5f, 32767}, Case{-1.5f, -32768},
                         Case{0.5f, 16383}, Case{-0.5f, -16383}, Case{0.0f, 0}, Case{0.00002f, 0}}) {
        EXPECT_EQ(float_to_pcm16(c.in), c.out) << c.in;
    }
}

TEST(Wav, HeaderDescribesSixteenBitMonoPcm) {
    QTemporaryDir dir;
    const QString path = dir.filePath("t.wav");
    write_wav(path, {1.0f, -1.0f, 0.25f}, 16000);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray b = f.readAll();
    ASSERT_EQ(b.size(), 44 + 6);
    auto le = [&](int at, int n) {
        uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
        return v;
    };
    EXPECT_EQ(b.left(4), "RIFF");
    EXPECT_EQ(le(4, 4), 36u + 6u);
    EXPECT_EQ(b.mid(8, 8), "WAVEfmt ");
    EXPECT_EQ(le(20, 2), 1u);      // PCM
    EXPECT_EQ(le(22, 2), 1u);      // mono
    EXPECT_EQ(le(24, 4), 16000u);  // frame rate
    EXPECT_EQ(le(28, 4), 32000u);  // bytes per second
    EXPECT_EQ(le(32, 2), 2u);      // bytes per frame
    EXPECT_EQ(le(34, 2), 16u);     // bits
    EXPECT_EQ(b.mid(36, 4), "data");
    EXPECT_EQ(le(40, 4), 6u);
    EXPECT_EQ(static_cast<int16_t>(le(44, 2)), 32767);
    EXPECT_EQ(static_cast<int16_t>(le(46, 2)), -32767);
    EXPECT_EQ(static_cast<int16_t>(le(48, 2)), 8191);
}

TEST(Wav, UnwritablePathFailsWithTheSystemsText) {
    EXPECT_THROW(write_wav("/nonexistent-dir/x.wav", {0.0f}, 16000), std::runtime_error);
}

// --- the window ------------------------------------------------------------------

QByteArray jpeg_frame(int n) {
    cv::Mat img(360, 480, CV_8UC3, cv::Scalar(40, 80 + n % 100, 160));
    cv::putText(img, std::to_string(n), {40, 200}, cv::FONT_HERSHEY_SIMPLEX, 3.0, {255, 255, 255}, 5);
    std::vector<uchar> out;
    cv::imencode(".jpg", img, out, {cv::IMWRITE_JPEG_QUALITY, 55});
    return QByteArray(reinterpret_cast<const char*>(out.data()), static_cast<qsizetype>(out.size()));
}

QByteArray tone_block(int n) {
    QByteArray block(960 * 4, '\0');
    auto* s = reinterpret_cast<float*>(block.data());
    for (int i = 0; i < 960; ++i) s[i] = 0.3f * std::sin(2.0 * M_PI * 440.0 * (n * 960 + i) / 16000.0);
    return block;
}

QByteArray media(int n, bool audio, bool video) {
    QByteArray payload;
    if (audio) append_media_chunk(payload, AUDIO_CHUNK_TAG, tone_block(n));
    if (video) append_media_chunk(payload, VIDEO_CHUNK_TAG, jpeg_frame(n));
    return payload;
}

// Closes every message box that appears and remembers what it said.
struct BoxWatcher {
    QStringList seen;
    QTimer timer;
    BoxWatcher() {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                seen.append(box->windowTitle() + "|" + box->text());
                box->accept();
            }
        });
        timer.start(10);
    }
};

class Recording : public ::testing::Test {
protected:
    void SetUp() override {
        QSettings(QSettings::NativeFormat, QSettings::UserScope, "Quorvane", "Vostrel")
            .setValue("server_port", testing_support::free_tcp_port());
        testing_support::ConsoleLog log;
        w = std::make_unique<Vostrel>();
        // Let the start-up device detection (500 ms after construction) pass first, so that
        // its status line cannot land inside a test, e.g. while the "Recording Saved" box is up.
        ASSERT_TRUE(testing_support::wait_until([&] { return log.has_prefix("✓ Hardware detected: "); }, 30000));
        // A call whose media run, over a connected pair of sockets; the test hands its
        // packets to the call as its reader would.
        auto [a, b] = testing_support::connected_pair();
        other_end = std::move(b);
        w->auto_answer = true;
        w->_take_caller(std::make_shared<PeerSocket>(std::move(a)), "127.0.0.1:1", {});
        ASSERT_TRUE(w->in_call());
        ASSERT_TRUE(w->current_call->media_running());
        ASSERT_TRUE(w->record_button->isEnabled());
    }

    void record(int packets, bool audio, bool video) {
        w->record_button->click();
        ASSERT_TRUE(w->recorder->is_recording());
        VideoDecoder* decoder = w->current_call->video_decoder;
        for (int n = 0; n < packets; ++n) {
            const long long taken = decoder->frames_taken;
            w->handle_incoming_media(media(n, audio, video));
            // One packet at a time through the decoder, so that every frame is recorded.
            if (video) {
                ASSERT_TRUE(testing_support::wait_until([&] { return decoder->frames_taken > taken; }, 10000));
            }
        }
    }

    QStringList home_files() const { return QDir(QDir::homePath()).entryList({"Vostrel_Recording_*"}, QDir::Files); }

    std::unique_ptr<Vostrel> w;
    std::unique_ptr<Socket> other_end;
    BoxWatcher boxes;
};

TEST_F(Recording, ToggledOnAndOffWithNothingReceived) {
    w->record_button->click();
    EXPECT_EQ(w->status_label->text(), "Status: 🔴  Recording… (writer opens on first frame)");
    EXPECT_EQ(w->record_button->text(), QStringLiteral("⏹\uFE0F  Stop Recording"));
    EXPECT_EQ(w->record_button->styleSheet(), "background-color: #cc0000;");
    EXPECT_TRUE(w->recording_filename.endsWith(".avi"));
    EXPECT_TRUE(QFileInfo(w->recording_filename).fileName().startsWith("Vostrel_Recording_"));
    w->record_button->click();
    EXPECT_EQ(w->status_label->text(), "Status: Recording stopped");
    EXPECT_EQ(w->record_button->text(), QStringLiteral("⏺\uFE0F  Record"));
    EXPECT_TRUE(w->record_button->styleSheet().isEmpty());
    EXPECT_TRUE(home_files().isEmpty());
    EXPECT_TRUE(boxes.seen.isEmpty());
}

TEST_F(Recording, AudioAndVideoAreMergedIntoOneMp4) {
    ASSERT_FALSE(QStandardPaths::findExecutable("ffmpeg").isEmpty()) << "ffmpeg must be installed (scripts/deps.sh)";
    testing_support::ConsoleLog log;
    record(40, true, true);
    EXPECT_TRUE(log.contains("✓ Recording: 480x360 @ 15fps codec=mp4v"));
    const QString avi = w->recording_filename;
    const QString wav = w->audio_recording_filename;
    w->record_button->click();

    EXPECT_EQ(w->status_label->text(), "Status: ✅  Recording saved (merged)");
    const QString merged = merged_path_for(avi);
    EXPECT_TRUE(QFile::exists(merged));
    EXPECT_FALSE(QFile::exists(avi));
    EXPECT_FALSE(QFile::exists(wav));
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0],
              "Recording Saved|Saved: " + QFileInfo(merged).fileName() + "\nLocation: " + QDir::homePath());

    QProcess probe;
    probe.start("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,codec_name,width,height,duration", "-of",
                            "csv=p=0", merged});
    ASSERT_TRUE(probe.waitForFinished(30000));
    const QStringList streams = QString::fromUtf8(probe.readAllStandardOutput()).trimmed().split('\n');
    ASSERT_EQ(streams.size(), 2) << streams.join(" / ").toStdString();
    QString video_line, audio_line;
    for (const QString& s : streams) (s.contains("video") ? video_line : audio_line) = s;
    EXPECT_TRUE(video_line.contains("480,360")) << video_line.toStdString();
    EXPECT_TRUE(audio_line.startsWith("aac,audio")) << audio_line.toStdString();
    const double audio_seconds = audio_line.section(',', -1).toDouble();
    EXPECT_NEAR(audio_seconds, 40 * 0.06, 0.15);  // 40 received blocks of 60 ms
}

TEST_F(Recording, WithoutFfmpegBothFilesStay) {
    QTemporaryDir empty_path;
    const QByteArray saved_path = qgetenv("PATH");
    qputenv("PATH", empty_path.path().toUtf8());
    record(10, true, true);
    const QString avi = w->recording_filename;
    const QString wav = w->audio_recording_filename;
    w->record_button->click();
    qputenv("PATH", saved_path);

    EXPECT_EQ(w->status_label->text(), "Status: ✅  Recording saved (separate files — ffmpeg not found)");
    EXPECT_TRUE(QFile::exists(avi));
    EXPECT_TRUE(QFile::exists(wav));
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0], "Recording Saved|Video: " + QFileInfo(avi).fileName() +
                                 "\nAudio: " + QFileInfo(wav).fileName() + "\n\nInstall ffmpeg to auto-merge.");
}

TEST_F(Recording, VideoOnlyPeerKeepsTheAvi) {
    record(10, false, true);
    const QString avi = w->recording_filename;
    w->record_button->click();
    EXPECT_EQ(w->status_label->text(), "Status: ✅  Recording saved (video only — no audio captured)");
    EXPECT_TRUE(QFile::exists(avi));
    EXPECT_EQ(home_files(), QStringList{QFileInfo(avi).fileName()});
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0], "Recording Saved|Saved: " + QFileInfo(avi).fileName());
}

TEST_F(Recording, AudioOnlyPeerGivesSeparateFilesNamingAMissingAvi) {
    ASSERT_FALSE(QStandardPaths::findExecutable("ffmpeg").isEmpty());
    record(10, true, false);
    const QString avi = w->recording_filename;
    const QString wav = w->audio_recording_filename;
    w->record_button->click();
    EXPECT_EQ(w->status_label->text(), "Status: ✅  Recording saved (separate files)");
    EXPECT_FALSE(QFile::exists(avi));
    EXPECT_TRUE(QFile::exists(wav));
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0], "Recording Saved|Video: " + QFileInfo(avi).fileName() + "\nAudio: " +
                                 QFileInfo(wav).fileName() + "\n\nInstall ffmpeg to auto-merge video + audio.");
}

// The call's media stopping, or the window closing, keeps the AVI and drops the audio.
TEST_F(Recording, EndOfCallOrCloseKeepsTheAviOnly) {
    for (const bool by_close : {false, true}) {
        SCOPED_TRACE(by_close ? "window closed" : "media stopped");
        if (by_close) SetUp();
        record(10, true, true);
        const QString avi = w->recording_filename;
        const QString wav = w->audio_recording_filename;
        if (by_close) {
            w->close();
            w->stop_media_stream();  // the teardown that follows the close stops the media
        } else {
            w->stop_media_stream();
        }
        EXPECT_FALSE(w->recorder->is_recording());
        EXPECT_EQ(w->recorder->audio_chunks(), 0u);
        EXPECT_TRUE(QFile::exists(avi));
        EXPECT_FALSE(QFile::exists(wav));
        EXPECT_FALSE(w->record_button->isChecked());
        EXPECT_FALSE(w->record_button->isEnabled());
        EXPECT_EQ(w->record_button->text(), QStringLiteral("⏺\uFE0F  Record"));
        EXPECT_TRUE(boxes.seen.isEmpty());
        QFile::remove(avi);
    }
}

}  // namespace
