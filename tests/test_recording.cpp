// Recording the peer's stream: media packets fed to the window as the reader would hand
// them over, real JPEG, real VideoWriter, real WAV and the real ffmpeg merge.

#include "app/vostrel.h"
#include "media/call_recorder.h"
#include "media/media_payload.h"
#include "media/recording.h"
#include "media/recording_merge.h"
#include "media/voice_format.h"
#include "media/wav_writer.h"
#include "net/peer_socket.h"
#include "tests/support/test_support.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <functional>
#include <utility>
#include <vector>

namespace {

uint32_t le_at(const QByteArray& b, int at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
    return v;
}

// A whole WAV file at once.
void write_wav(const QString& path, const std::vector<float>& samples, int sample_rate) {
    WavWriter writer;
    writer.open(path, sample_rate);
    writer.append(samples.data(), samples.size());
    writer.finish();
}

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
    auto le = [&](int at, int n) { return le_at(b, at, n); };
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

QByteArray file_bytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The file is valid while it grows only in its samples; the sizes are right once finished.
TEST(Wav, WrittenAsTheSamplesArrive) {
    QTemporaryDir dir;
    const QString path = dir.filePath("t.wav");
    WavWriter writer;
    writer.open(path, 16000);
    const QByteArray head = file_bytes(path);
    ASSERT_EQ(head.size(), 44);
    EXPECT_EQ(le_at(head, 40, 4), 0u);  // nothing yet

    std::vector<float> fed;
    for (int chunk = 0; chunk < 50; ++chunk) {
        std::vector<float> samples(960);
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.001f * float(fed.size() + i)) * 1.2f;
        writer.append(samples.data(), samples.size());
        fed.insert(fed.end(), samples.begin(), samples.end());
        // Nothing is held back: the file has every sample so far.
        ASSERT_EQ(QFileInfo(path).size(), 44 + 2 * qint64(fed.size()));
    }
    EXPECT_EQ(writer.samples_written(), fed.size());
    writer.finish();
    EXPECT_FALSE(writer.is_open());

    const QByteArray b = file_bytes(path);
    const uint32_t data_bytes = uint32_t(fed.size() * 2);
    ASSERT_EQ(b.size(), 44 + qsizetype(data_bytes));
    EXPECT_EQ(b.left(4), "RIFF");
    EXPECT_EQ(le_at(b, 4, 4), 36 + data_bytes);
    EXPECT_EQ(b.mid(8, 8), "WAVEfmt ");
    EXPECT_EQ(le_at(b, 24, 4), 16000u);
    EXPECT_EQ(b.mid(36, 4), "data");
    EXPECT_EQ(le_at(b, 40, 4), data_bytes);
    for (size_t i = 0; i < fed.size(); ++i) {
        ASSERT_EQ(static_cast<int16_t>(le_at(b, 44 + int(2 * i), 2)), float_to_pcm16(fed[i])) << "sample " << i;
    }

    // And a reader of WAV files agrees.
    QProcess probe;
    probe.start("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels,duration_ts", "-of",
                            "csv=p=0", path});
    ASSERT_TRUE(probe.waitForFinished(30000));
    EXPECT_EQ(QString::fromUtf8(probe.readAllStandardOutput()).trimmed(),
              QStringLiteral("pcm_s16le,16000,1,%1").arg(fed.size()));
}

TEST(Wav, FailuresCarryTheSystemsText) {
    struct Case {
        const char* path;
        const char* error;
    };
    for (const Case c :
         {Case{"/nonexistent-dir/x.wav", "No such file or directory"}, Case{"/dev/full", "No space left on device"}}) {
        SCOPED_TRACE(c.path);
        WavWriter writer;
        try {
            writer.open(c.path, 16000);
            ADD_FAILURE() << "opened";
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains(c.error)) << e.what();
        }
        EXPECT_FALSE(writer.is_open());
    }
}

// An ffmpeg that never ends: the run is killed at its limit and says so; one still running
// when its owner goes is killed and leaves no half-written MP4 behind.
TEST(Merge, AHangingFfmpegIsKilled) {
    QTemporaryDir bin;
    const QString fake = bin.filePath("ffmpeg");
    {
        QFile script(fake);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // Writes some output first, as a real run does, then hangs.
        script.write("#!/bin/sh\nfor last; do :; done\necho partial > \"$last\"\nexec sleep 60\n");
    }
    ASSERT_TRUE(QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QByteArray saved_path = qgetenv("PATH");
    qputenv("PATH", bin.path().toUtf8() + ":" + saved_path);
    QTemporaryDir dir;
    const QString merged = dir.filePath("r_merged.mp4");

    for (const bool owner_goes : {false, true}) {
        SCOPED_TRACE(owner_goes ? "owner destroyed" : "limit reached");
        QFile::remove(merged);
        auto merge = std::make_unique<RecordingMerge>(dir.filePath("r.avi"), dir.filePath("r.wav"), merged,
                                                      owner_goes ? 60000 : 300);
        bool finished = false;
        QObject::connect(merge.get(), &RecordingMerge::finished, [&] { finished = true; });
        merge->start();
        ASSERT_TRUE(testing_support::wait_until([&] { return QFile::exists(merged); }, 10000));
        if (owner_goes) {
            merge.reset();
            EXPECT_FALSE(finished);
            EXPECT_FALSE(QFile::exists(merged));
        } else {
            ASSERT_TRUE(testing_support::wait_until([&] { return finished; }, 30000));
            EXPECT_TRUE(merge->result().ffmpeg_found);
            EXPECT_TRUE(merge->result().timed_out);
            EXPECT_FALSE(merge->running());
        }
    }
    qputenv("PATH", saved_path);
}

// --- the window ------------------------------------------------------------------

QByteArray jpeg_frame(int n) {
    cv::Mat img(360, 480, CV_8UC3, cv::Scalar(40, 80 + n % 100, 160));
    cv::putText(img, std::to_string(n), {40, 200}, cv::FONT_HERSHEY_SIMPLEX, 3.0, {255, 255, 255}, 5);
    std::vector<uchar> out;
    cv::imencode(".jpg", img, out, {cv::IMWRITE_JPEG_QUALITY, 55});
    return QByteArray(reinterpret_cast<const char*>(out.data()), static_cast<qsizetype>(out.size()));
}

// A received 60 ms block, as the recording holds it: at the call's rate.
constexpr unsigned RECORDED_PER_BLOCK = voice_samples_in_ms(60);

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

// What a piece of recorded sound is: its length, its level and its pitch.
struct Heard {
    double seconds = 0;
    double rms = 0;
    double hz = 0;
};

Heard hear(const QByteArray& pcm16, int rate = 16000) {
    Heard h;
    const auto* s = reinterpret_cast<const int16_t*>(pcm16.constData());
    const qsizetype n = pcm16.size() / 2;
    if (n == 0) return h;
    h.seconds = double(n) / rate;
    double sum = 0;
    long crossings = 0;
    for (qsizetype i = 0; i < n; ++i) {
        sum += double(s[i]) * s[i];
        if (i > 0 && (s[i - 1] < 0) != (s[i] < 0)) ++crossings;
    }
    h.rms = std::sqrt(sum / double(n)) / 32768.0;
    h.hz = double(crossings) / 2.0 / h.seconds;
    return h;
}

// The audio track of any file ffmpeg reads, as 16 kHz mono samples.
Heard hear_file(const QString& path) {
    QProcess decode;
    decode.start("ffmpeg", {"-v", "error", "-i", path, "-vn", "-f", "s16le", "-ac", "1", "-ar", "16000", "-"});
    if (!decode.waitForFinished(30000)) return {};
    return hear(decode.readAllStandardOutput());
}

QString ffprobe_streams(const QString& path) {
    QProcess probe;
    probe.start("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", path});
    probe.waitForFinished(30000);
    return QString::fromUtf8(probe.readAllStandardOutput()).trimmed().replace('\n', ',');
}

class Recording : public ::testing::Test {
public:  // the ways of ending a call reach in
    void SetUp() override {
        QSettings(QSettings::NativeFormat, QSettings::UserScope, "Quorvane", "Vostrel")
            .setValue("server_port", testing_support::free_tcp_port());
        testing_support::ConsoleLog log;
        w = std::make_unique<Vostrel>();
        // Let the start-up device detection (500 ms after construction) pass first, so that
        // its status line cannot land inside a test, e.g. while the "Recording Saved" box is up.
        ASSERT_TRUE(testing_support::wait_until([&] { return log.has_prefix("✓ Hardware detected: "); }, 30000));
        // A call whose media run, over a real loopback connection whose far end the test
        // holds (it can close it or reset it); the test hands the call its packets as its
        // reader would.
        peer = std::make_unique<testing_support::ResettingPeer>();
        w->calls().set_auto_answer(true);
        w->calls().take_caller(std::make_shared<PeerSocket>(peer->accepted()), "127.0.0.1:1", {});
        ASSERT_TRUE(w->in_call());
        ASSERT_TRUE(w->calls().current()->media_running());
        ASSERT_TRUE(w->ui().record_button->isEnabled());
    }

    void TearDown() override {
        w.reset();
        peer.reset();
    }

    void record(int packets, bool audio, bool video) {
        w->ui().record_button->click();
        ASSERT_TRUE(w->recorder().is_recording());
        feed(packets, audio, video);
    }

    void feed(int packets, bool audio, bool video) {
        const Call* call = w->calls().current();
        for (int n = 0; n < packets; ++n) {
            const long long taken = call->figures().decoder.frames_taken;
            w->handle_incoming_media(media(n, audio, video));
            // One packet at a time through the decoder, so that every frame is recorded.
            if (video) {
                ASSERT_TRUE(
                    testing_support::wait_until([&] { return call->figures().decoder.frames_taken > taken; }, 10000));
            }
        }
    }

    bool wait_for_status(const QString& text) {
        return testing_support::wait_until([&] { return w->ui().status_label->text() == text; }, 40000);
    }

    QStringList home_files() const { return QDir(QDir::homePath()).entryList({"Vostrel_Recording_*"}, QDir::Files); }

    void remove_home_files() const {
        for (const QString& name : home_files()) QFile::remove(QDir::home().filePath(name));
    }

    std::unique_ptr<Vostrel> w;
    std::unique_ptr<testing_support::ResettingPeer> peer;
    BoxWatcher boxes;
};

TEST_F(Recording, ToggledOnAndOffWithNothingReceived) {
    w->ui().record_button->click();
    EXPECT_EQ(w->ui().status_label->text(), "Status: 🔴  Recording… (writer opens on first frame)");
    EXPECT_EQ(w->ui().record_button->text(), QStringLiteral("⏹\uFE0F  Stop Recording"));
    EXPECT_EQ(w->ui().record_button->styleSheet(), "background-color: #cc0000;");
    EXPECT_TRUE(w->recording_file().endsWith(".avi"));
    EXPECT_TRUE(QFileInfo(w->recording_file()).fileName().startsWith("Vostrel_Recording_"));
    EXPECT_EQ(w->audio_recording_file(), w->recording_file().chopped(4) + ".wav");
    EXPECT_TRUE(QFile::exists(w->audio_recording_file()));  // written from the start
    w->ui().record_button->click();
    EXPECT_EQ(w->ui().status_label->text(), "Status: Recording stopped");
    EXPECT_EQ(w->ui().record_button->text(), QStringLiteral("⏺\uFE0F  Record"));
    EXPECT_TRUE(w->ui().record_button->styleSheet().isEmpty());
    EXPECT_TRUE(home_files().isEmpty());
    EXPECT_TRUE(boxes.seen.isEmpty());
}

TEST_F(Recording, AudioAndVideoAreMergedIntoOneMp4) {
    ASSERT_FALSE(QStandardPaths::findExecutable("ffmpeg").isEmpty()) << "ffmpeg must be installed (scripts/deps.sh)";
    testing_support::ConsoleLog log;
    record(40, true, true);
    EXPECT_TRUE(log.contains("✓ Recording: 480x360 @ 15fps codec=mp4v"));
    const QString avi = w->recording_file();
    const QString wav = w->audio_recording_file();
    w->ui().record_button->click();
    // The merge runs on its own; the window is free meanwhile.
    EXPECT_EQ(w->ui().record_button->text(), QStringLiteral("⏺\uFE0F  Record"));
    EXPECT_TRUE(boxes.seen.isEmpty());

    ASSERT_TRUE(wait_for_status("Status: ✅  Recording saved (merged)")) << w->ui().status_label->text().toStdString();
    const QString merged = merged_path_for(avi);
    EXPECT_TRUE(QFile::exists(merged));
    EXPECT_FALSE(QFile::exists(avi));
    EXPECT_FALSE(QFile::exists(wav));
    ASSERT_TRUE(testing_support::wait_until([&] { return !boxes.seen.isEmpty(); }));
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
    const QString avi = w->recording_file();
    const QString wav = w->audio_recording_file();
    w->ui().record_button->click();
    qputenv("PATH", saved_path);

    ASSERT_TRUE(wait_for_status("Status: ✅  Recording saved (separate files — ffmpeg not found)"));
    EXPECT_TRUE(QFile::exists(avi));
    EXPECT_TRUE(QFile::exists(wav));
    ASSERT_TRUE(testing_support::wait_until([&] { return !boxes.seen.isEmpty(); }));
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0], "Recording Saved|Video: " + QFileInfo(avi).fileName() +
                                 "\nAudio: " + QFileInfo(wav).fileName() + "\n\nInstall ffmpeg to auto-merge.");
}

TEST_F(Recording, VideoOnlyPeerKeepsTheAvi) {
    record(10, false, true);
    const QString avi = w->recording_file();
    w->ui().record_button->click();
    EXPECT_EQ(w->ui().status_label->text(), "Status: ✅  Recording saved (video only — no audio captured)");
    EXPECT_TRUE(QFile::exists(avi));
    EXPECT_EQ(home_files(), QStringList{QFileInfo(avi).fileName()});  // the empty WAV is gone
    ASSERT_TRUE(testing_support::wait_until([&] { return !boxes.seen.isEmpty(); }));
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0], "Recording Saved|Saved: " + QFileInfo(avi).fileName());
}

// No picture came: there is nothing to merge, and the WAV is the recording. The status
// line says so and nothing stands over the call (ffmpeg is installed and not needed).
TEST_F(Recording, AudioOnlyPeerKeepsTheWavAndSaysSoWithoutABox) {
    ASSERT_FALSE(QStandardPaths::findExecutable("ffmpeg").isEmpty());
    record(10, true, false);
    const QString avi = w->recording_file();
    const QString wav = w->audio_recording_file();
    w->ui().record_button->click();
    EXPECT_EQ(w->ui().status_label->text(),
              "Status: ✅  Recording saved (audio only — no video received): " + QFileInfo(wav).fileName());
    EXPECT_EQ(home_files(), QStringList{QFileInfo(wav).fileName()});
    EXPECT_NEAR(hear_file(wav).seconds, 10 * 0.06, 0.05);
    QTest::qWait(300);
    EXPECT_TRUE(boxes.seen.isEmpty()) << boxes.seen.join(" / ").toStdString();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(w->in_call());
    EXPECT_EQ(w->ui().status_label->text(),
              "Status: ✅  Recording saved (audio only — no video received): " + QFileInfo(wav).fileName());
}

// An ffmpeg that is there but fails: both files stay, and the box does not tell the user
// to install what is installed.
TEST_F(Recording, AFailingMergeKeepsBothFilesAndSaysFfmpegFailed) {
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    {
        QFile ffmpeg(bin.filePath("ffmpeg"));
        ASSERT_TRUE(ffmpeg.open(QIODevice::WriteOnly));
        ffmpeg.write("#!/bin/sh\nexit 1\n");
        ffmpeg.close();
        ASSERT_TRUE(ffmpeg.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }
    const QByteArray saved_path = qgetenv("PATH");
    qputenv("PATH", bin.path().toUtf8());
    record(10, true, true);
    const QString avi = w->recording_file();
    const QString wav = w->audio_recording_file();
    w->ui().record_button->click();
    const bool saved = wait_for_status("Status: ✅  Recording saved (separate files)");
    qputenv("PATH", saved_path);
    ASSERT_TRUE(saved) << w->ui().status_label->text().toStdString();
    EXPECT_TRUE(QFile::exists(avi));
    EXPECT_TRUE(QFile::exists(wav));
    ASSERT_TRUE(testing_support::wait_until([&] { return !boxes.seen.isEmpty(); }));
    EXPECT_EQ(boxes.seen, QStringList{"Recording Saved|Video: " + QFileInfo(avi).fileName() +
                                      "\nAudio: " + QFileInfo(wav).fileName() +
                                      "\n\nffmpeg could not merge them; both files are kept."});
}

// However the call ends during a recording, what was received is kept: merged as the Stop
// button merges it, or, when the window closes, as a finished AVI and WAV.
TEST_F(Recording, EveryEndOfTheCallKeepsTheReceivedAudio) {
    ASSERT_FALSE(QStandardPaths::findExecutable("ffmpeg").isEmpty()) << "ffmpeg must be installed (scripts/deps.sh)";
    struct Case {
        const char* name;
        std::function<void(Recording&)> end;
        bool merged;
    };
    const Case cases[] = {
        {"the peer hangs up", [](Recording& t) { t.peer.reset(); }, true},
        {"the connection is reset", [](Recording& t) { t.peer->reset(); }, true},
        {"own Hang Up", [](Recording& t) { QTest::mouseClick(t.w->ui().disconnect_button, Qt::LeftButton); }, true},
        {"the window closes", [](Recording& t) { t.w->close(); }, false},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!std::exchange(first, false)) {
            TearDown();
            remove_home_files();
            boxes.seen.clear();
            SetUp();
        }
        record(40, true, true);
        const QString avi = w->recording_file();
        const QString wav = w->audio_recording_file();
        c.end(*this);
        ASSERT_TRUE(testing_support::wait_until([&] { return !w->in_call(); }, 10000));
        EXPECT_FALSE(w->recorder().is_recording());

        QString kept;
        if (c.merged) {
            ASSERT_TRUE(wait_for_status("Status: ✅  Recording saved (merged)"))
                << w->ui().status_label->text().toStdString();
            kept = merged_path_for(avi);
            EXPECT_EQ(home_files(), QStringList{QFileInfo(kept).fileName()});
            EXPECT_EQ(ffprobe_streams(kept), "video,audio");
            ASSERT_TRUE(testing_support::wait_until([&] { return !boxes.seen.isEmpty(); }));
            EXPECT_EQ(boxes.seen, QStringList{"Recording Saved|Saved: " + QFileInfo(kept).fileName() +
                                              "\nLocation: " + QDir::homePath()});
        } else {
            // Finished files at once, no merge to wait for and no box.
            EXPECT_TRUE(QFile::exists(avi));
            EXPECT_EQ(ffprobe_streams(avi), "video");
            kept = wav;
            QTest::qWait(200);
            EXPECT_TRUE(boxes.seen.isEmpty());
            EXPECT_FALSE(QFile::exists(merged_path_for(avi)));
        }
        EXPECT_FALSE(w->ui().record_button->isChecked());
        EXPECT_EQ(w->ui().record_button->text(), QStringLiteral("⏺\uFE0F  Record"));

        const Heard heard = hear_file(kept);
        EXPECT_NEAR(heard.seconds, 40 * 0.06, 0.15);
        EXPECT_NEAR(heard.rms, 0.3 / std::sqrt(2.0), 0.03);  // the tone as sent, not silence
        EXPECT_NEAR(heard.hz, 440.0, 5.0);
    }
}

// Stop, then the window goes before ffmpeg is done: the merge is cut short, and the two
// finished files stay without a half-written MP4.
TEST_F(Recording, AMergeCutShortByTheWindowKeepsBothFiles) {
    ASSERT_FALSE(QStandardPaths::findExecutable("ffmpeg").isEmpty());
    record(40, true, true);
    const QString avi = w->recording_file();
    const QString wav = w->audio_recording_file();
    w->ui().record_button->click();  // the merge starts; the event loop does not run before the window goes
    w->close();
    w.reset();
    EXPECT_FALSE(QFile::exists(merged_path_for(avi)));
    EXPECT_EQ(ffprobe_streams(avi), "video");
    EXPECT_NEAR(hear_file(wav).seconds, 40 * 0.06, 0.001);
}

// A second recording may start while the first is still being merged: each keeps its own files.
TEST_F(Recording, ARecordingStartedDuringAMergeKeepsApart) {
    ASSERT_FALSE(QStandardPaths::findExecutable("ffmpeg").isEmpty());
    record(40, true, true);
    const QString first = w->recording_file();
    w->ui().record_button->click();
    record(20, true, true);  // at once, most likely within the same second
    const QString second = w->recording_file();
    EXPECT_NE(first, second);
    EXPECT_NE(w->audio_recording_file(), first.chopped(4) + ".wav");
    w->ui().record_button->click();

    ASSERT_TRUE(testing_support::wait_until([&] { return boxes.seen.size() == 2; }, 60000)) << boxes.seen.size();
    EXPECT_EQ(w->ui().status_label->text(), "Status: ✅  Recording saved (merged)");
    EXPECT_EQ(home_files().size(), 2) << home_files().join(' ').toStdString();
    EXPECT_NEAR(hear_file(merged_path_for(first)).seconds, 40 * 0.06, 0.15);
    EXPECT_NEAR(hear_file(merged_path_for(second)).seconds, 20 * 0.06, 0.15);
}

// Root may write anywhere whatever a directory's mode says; this thread gives that up for
// as long as it lives, so that a read-only directory is one for it too.
class WithoutFileOverride {
public:
    WithoutFileOverride() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        changed_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutFileOverride() {
        if (changed_) syscall(SYS_capset, &header_, saved_);
    }

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool changed_ = false;
};

TEST_F(Recording, AnUnwritableHomeSaysSoAtTheStart) {
    const QString home = QDir::homePath();
    ASSERT_TRUE(QFile::setPermissions(home, QFile::ReadOwner | QFile::ExeOwner));
    {
        WithoutFileOverride as_a_user;
        w->ui().record_button->click();
    }
    QFile::setPermissions(home, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(w->ui().status_label->text(), "Status: ❌  Recording error: Permission denied");
    EXPECT_FALSE(w->recorder().is_recording());
    EXPECT_FALSE(w->ui().record_button->isChecked());
    EXPECT_EQ(w->ui().record_button->text(), QStringLiteral("⏺\uFE0F  Record"));
    feed(5, true, true);  // nothing is taken, nothing breaks
    EXPECT_TRUE(home_files().isEmpty());
    // And a later try, with the directory writable again, records.
    record(5, true, false);
    EXPECT_EQ(w->recorder().audio_samples(), 5u * RECORDED_PER_BLOCK);
}

// A write that fails in the middle (here the file size limit, as a full disk would) ends
// the recording with the system's words; what was written before stays a valid file.
TEST_F(Recording, AWriteFailingMidwayEndsTheRecordingWithItsError) {
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    record(0, true, false);
    const QString wav = w->audio_recording_file();
    rlimit limited = saved;
    limited.rlim_cur = 44 + 5 * RECORDED_PER_BLOCK * 2;  // room for five chunks
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    feed(8, true, false);
    ASSERT_TRUE(wait_for_status("Status: ❌  Recording error: File too large")) << w->ui().status_label->text().toStdString();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(w->recorder().is_recording());
    EXPECT_FALSE(w->ui().record_button->isChecked());
    EXPECT_EQ(w->ui().record_button->text(), QStringLiteral("⏺\uFE0F  Record"));
    feed(3, true, true);  // the call goes on
    EXPECT_TRUE(w->in_call());
    QTest::qWait(200);
    EXPECT_TRUE(boxes.seen.isEmpty());
    const QByteArray b = file_bytes(wav);
    ASSERT_EQ(b.size(), 44 + 5 * RECORDED_PER_BLOCK * 2);
    EXPECT_EQ(le_at(b, 24, 4), unsigned(VOICE_SAMPLE_RATE)) << "the call's own rate, the peer's blocks brought up to it";
    EXPECT_EQ(le_at(b, 40, 4), 5u * RECORDED_PER_BLOCK * 2u);
    EXPECT_NEAR(hear_file(wav).seconds, 5 * 0.06, 0.001);
}

}  // namespace
