// A call's media: the chunks of received MEDIA payloads on their way to playback and the
// decoder, the newest picture painted, starting and stopping the workers and the Mute /
// Stop Video flags.

#include "app/constants.h"
#include "app/vostrel.h"
#include "devices/hardware_manager.h"
#include "media/audio_playback.h"
#include "media/incoming_media.h"
#include "media/media_format.h"
#include "media/media_payload.h"
#include "media/video_decoder.h"
#include "media/video_widget.h"
#include "net/peer_socket.h"
#include "tests/support/audio_test_support.h"
#include "tests/support/synthetic_camera.h"
#include "tests/support/test_support.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <opus/opus.h>

#include <cmath>

using testing_support::ConsoleLog;
using testing_support::wait_until;

namespace {

void use_free_port() {
    QSettings(QSettings::NativeFormat, QSettings::UserScope, QString::fromLatin1(ORG_NAME),
              QString::fromLatin1(APP_NAME))
        .setValue("server_port", testing_support::free_tcp_port());
}

QByteArray jpeg_of_frame(int number) {
    std::vector<uchar> out;
    cv::imencode(".jpg", synthetic_frame(number, 480, 360), out, {cv::IMWRITE_JPEG_QUALITY, 55});
    return QByteArray(reinterpret_cast<const char*>(out.data()), qsizetype(out.size()));
}

QByteArray audio_block(float value, int samples = 960) {
    return audio_test::float_bytes(std::vector<float>(size_t(samples), value));
}

QByteArray chunk(char tag, const QByteArray& data) {
    QByteArray payload;
    append_media_chunk(payload, tag, data);
    return payload;
}

// A chunk header that announces `announced` bytes, followed by only `present` of them.
QByteArray truncated_chunk(char tag, uint32_t announced, int present) {
    QByteArray out(1, tag);
    for (int shift = 24; shift >= 0; shift -= 8) out.append(char((announced >> shift) & 0xFF));
    return out + QByteArray(present, 'z');
}

// Console lines, less those the window's background work (the accept thread, the start-up
// device detection) may write at any moment.
QStringList media_lines(const ConsoleLog& log) {
    QStringList out;
    for (const QString& line : log.lines()) {
        if (line.startsWith("✓ Server listening on port ") || line.startsWith("✓ Hardware detected: ")) continue;
        out.append(line);
    }
    return out;
}

// The receiving half of a call's media as the reader feeds it: a real playback queue
// ("No Speaker": queue only) and a real decoder thread whose pictures arrive queued here.
struct Receiver {
    AudioPlayback playback{NO_SPEAKER};
    std::shared_ptr<PlayoutStream> voice = playback.add_stream();
    VideoDecoder decoder;
    IncomingMedia media;
    QObject context;
    std::vector<int> frames;  // frame numbers in order of arrival
    long long submitted = 0;

    Receiver() {
        QObject::connect(&decoder, &VideoDecoder::frame_ready, &context,
                         [this](const QImage& image) { frames.push_back(read_frame_number(image).value_or(-1)); });
        media.attach(voice.get(), &decoder, nullptr);
    }
    ~Receiver() { media.detach(); }
    // Feeds one payload and waits until the decoder has taken what it was given.
    void feed(const QByteArray& payload, bool has_frame) {
        media.handle(payload);
        if (has_frame) ++submitted;
        EXPECT_TRUE(wait_until([&] { return decoder.frames_taken.load() == submitted; }, 10000));
        QCoreApplication::processEvents();  // the queued picture, if any
    }
};

TEST(IncomingMedia, ChunksAreHandledInOrderUpToTheFirstFaultyOne) {
    struct Case {
        const char* what;
        QByteArray payload;
        std::optional<int> frame;  // frame number of the decoded frame, if any
        size_t audio_blocks;
        bool has_frame;  // a video chunk goes to the decoder
    };
    const Case cases[] = {
        {"audio then video", chunk('A', audio_block(0.1f)) + chunk('V', jpeg_of_frame(3)), 3, 1, true},
        {"second chunk longer than what remains", chunk('V', jpeg_of_frame(4)) + truncated_chunk('A', 3840, 100), 4, 0,
         true},
        {"stray bytes after the last chunk", chunk('A', audio_block(0.1f)) + QByteArray("\x41\x00\x00", 3),
         std::nullopt, 1, false},
        {"unknown tag skipped by its length",
         chunk('X', QByteArray(100, 'V')) + chunk('V', jpeg_of_frame(9)) + chunk('A', audio_block(0.2f)), 9, 1, true},
        {"two video chunks: only the second is decoded", chunk('V', jpeg_of_frame(1)) + chunk('V', jpeg_of_frame(2)), 2,
         0, true},
        {"video chunk that is no image", chunk('V', QByteArray("certainly not a JPEG image")), std::nullopt, 0, true},
        {"audio chunk of broken samples passed over",
         chunk('A', QByteArray(3842, '\0')) + chunk('A', audio_block(0.3f)), std::nullopt, 1, false},
        {"empty payload", QByteArray(), std::nullopt, 0, false},
    };
    Receiver r;
    r.decoder.start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r.frames.clear();
        const long long blocks_before = r.voice->blocks_added;
        ConsoleLog log;
        testing::internal::CaptureStderr();
        r.feed(c.payload, c.has_frame);
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.frames, c.frame ? std::vector<int>{*c.frame} : std::vector<int>{});
        EXPECT_EQ(r.voice->blocks_added - blocks_before, (long long)c.audio_blocks);
        EXPECT_EQ(media_lines(log), QStringList{});
        EXPECT_EQ(errors, "");
    }
    EXPECT_EQ(r.decoder.frames_skipped, 0);
    EXPECT_EQ(r.media.frames_skipped_in_packet, 1);
}

// A peer of 60 ms Opus packets: each plays whole, and chunks it dropped are made up at
// that length, not at the 20 ms Vostrel sends.
TEST(IncomingMedia, OpusPacketsOfSixtyMillisecondsAndTheirGapsPlayAtTheirLength) {
    int error = OPUS_OK;
    OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    ASSERT_EQ(error, OPUS_OK);
    Receiver r;
    std::vector<float> tone(2880);  // 60 ms
    const auto send = [&](uint16_t sequence) {
        for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * float(std::sin(0.05 * double(i)));
        unsigned char packet[MAX_OPUS_PACKET_BYTES];
        const int bytes = opus_encode_float(encoder, tone.data(), int(tone.size()), packet, sizeof packet);
        ASSERT_GT(bytes, 0);
        r.feed(chunk(OPUS_CHUNK_TAG, opus_chunk_data(sequence, QByteArrayView(packet, qsizetype(bytes)))), false);
    };
    // Nothing plays (no speaker): the queue only grows.
    const auto queued_ms = [&] { return r.voice->playout_figures().buffered_ms; };
    for (uint16_t sequence : {0, 1, 2}) send(sequence);
    const double before_gap = queued_ms();
    send(5);  // 3 and 4 were dropped by the sender
    opus_encoder_destroy(encoder);
    EXPECT_EQ(r.media.opus_frames_received, 4);
    EXPECT_EQ(r.media.opus_frames_concealed, 2);
    EXPECT_EQ(r.media.audio_samples_received, 4 * 2880);
    // The two made up and the one that came, 60 ms each.
    EXPECT_NEAR(queued_ms() - before_gap, 3 * 60.0, 1.0);
}

TEST(IncomingMedia, ADecoderBehindSkipsToTheNewestFrame) {
    Receiver r;
    // Five packets arrive before the decoder gets to run: the four older frames are
    // skipped, counted and never decoded.
    for (int n = 1; n <= 5; ++n) r.media.handle(chunk('V', jpeg_of_frame(n)));
    EXPECT_EQ(r.decoder.frames_skipped, 4);
    r.decoder.start();
    r.submitted = 1;
    ASSERT_TRUE(wait_until([&] { return !r.frames.empty(); }, 10000));
    EXPECT_EQ(r.frames, std::vector<int>{5});
    EXPECT_EQ(r.decoder.frames_decoded, 1);
}

TEST(IncomingMedia, NothingReachesWorkersOnceDetached) {
    Receiver r;
    r.decoder.start();
    r.media.detach();
    r.feed(chunk('A', audio_block(0.1f)) + chunk('V', jpeg_of_frame(5)), false);
    EXPECT_EQ(r.voice->blocks_added, 0);
    EXPECT_EQ(r.decoder.frames_taken, 0);
}

TEST(IncomingMedia, WindowPaintsOnlyTheNewestPicture) {
    use_free_port();
    Vostrel w;
    const auto picture = [](int n) {
        return QImage::fromData(reinterpret_cast<const uchar*>(jpeg_of_frame(n).constData()),
                                int(jpeg_of_frame(n).size()));
    };
    // Two pictures before the event loop runs: one paint, the newer picture.
    emit w.calls().frame_ready(picture(10));
    emit w.calls().frame_ready(picture(11));
    EXPECT_FALSE(w.ui().video_display->has_frame());
    ASSERT_TRUE(wait_until([&] { return w.ui().video_display->has_frame(); }, 10000));
    EXPECT_EQ(read_frame_number(*w.ui().video_display->image()), 11);
}

// A window whose current call runs over a connected pair of sockets, answered at once.
struct WindowWithPeer {
    WindowWithPeer() {
        use_free_port();
        w = std::make_unique<Vostrel>();
        w->skip_hardware_detection();  // the devices as chosen: none
        auto [a, b] = testing_support::connected_pair();
        other_end = std::move(b);
        w->calls().set_auto_answer(true);
        w->calls().take_caller(std::make_shared<PeerSocket>(std::move(a)), "127.0.0.1:1", {});
        EXPECT_TRUE(w->in_call());
    }
    Call& call() { return *w->calls().current(); }
    std::unique_ptr<Vostrel> w;
    std::unique_ptr<Socket> other_end;
};

TEST(MediaWorkers, StartTakesTheButtonsStatesAndStopLetsTheWorkersGo) {
    WindowWithPeer peer;
    Vostrel& w = *peer.w;
    w.stop_media_stream();  // the call's own start; begin again with Mute pressed
    w.ui().mic_toggle->click();
    ASSERT_TRUE(w.ui().mic_toggle->isChecked());

    w.start_media_stream();
    Call& call = peer.call();
    Call::Figures figures = call.figures();
    ASSERT_TRUE(figures.streamer.running);
    ASSERT_TRUE(figures.playback.running);
    ASSERT_TRUE(figures.decoder.running);
    EXPECT_TRUE(figures.streamer.muted);
    EXPECT_TRUE(figures.streamer.video_enabled);
    EXPECT_TRUE(w.ui().record_button->isEnabled());
    const Call::ReleaseWatch workers = call.release_watch();
    EXPECT_FALSE(workers.media_released());
    const int starts = figures.streamer.starts;
    w.start_media_stream();  // a second start keeps the running workers
    EXPECT_EQ(call.figures().streamer.starts, starts);

    w.ui().mic_toggle->click();
    EXPECT_FALSE(call.figures().streamer.muted);
    // Unmuted: active only with a microphone chosen.
    EXPECT_EQ(w.ui().mic_status_label->text(), w.hardware().selected_mic == NO_MICROPHONE
                                                   ? QStringLiteral("Microphone: NO MICROPHONE")
                                                   : QStringLiteral("Microphone: ACTIVE 🎙️"));
    w.ui().cam_toggle->click();
    EXPECT_FALSE(call.figures().streamer.video_enabled);
    EXPECT_EQ(w.ui().video_status_label->text(), "Video: PAUSED 🚫");
    EXPECT_EQ(w.ui().video_display->text(), "Video paused");

    w.stop_media_stream();
    figures = call.figures();
    EXPECT_FALSE(figures.streamer.running);
    EXPECT_FALSE(figures.playback.running);
    EXPECT_FALSE(figures.decoder.running);
    EXPECT_FALSE(w.ui().record_button->isEnabled());
    EXPECT_EQ(w.ui().video_display->text(), "Stream stopped");
    EXPECT_FALSE(w.ui().video_display->has_frame());
    // Told to stop, not waited for: each goes once its thread has ended.
    EXPECT_TRUE(wait_until([&] { return workers.media_released(); }, 10000));

    // The buttons keep their state: the next call starts with video paused.
    w.start_media_stream();
    EXPECT_EQ(call.figures().streamer.starts, starts + 1);
    EXPECT_FALSE(call.figures().streamer.muted);
    EXPECT_FALSE(call.figures().streamer.video_enabled);
    w.stop_media_stream();
}

TEST(MediaWorkers, ChoosingAnotherCameraDuringTheMediaAsksForANewCall) {
    WindowWithPeer call;
    Vostrel& w = *call.w;
    w.stop_media_stream();
    w.ui().camera_combo->addItems({"Camera 1 [1]", "Camera 2 [2]"});
    const QString changed = QStringLiteral("Status: Camera changed — restart call to pick up new device");

    w.ui().status_label->setText("Status: before");
    w.ui().camera_combo->setCurrentIndex(1);
    EXPECT_EQ(w.ui().status_label->text(), "Status: before") << "no media running";

    w.start_media_stream();
    w.ui().camera_combo->setCurrentIndex(2);
    EXPECT_EQ(w.ui().status_label->text(), changed);

    w.stop_media_stream();
    w.ui().status_label->setText("Status: after");
    w.ui().camera_combo->setCurrentIndex(1);
    EXPECT_EQ(w.ui().status_label->text(), "Status: after");
}

TEST(MediaWorkers, StartWithoutACallDoesNothing) {
    use_free_port();
    Vostrel w;
    w.skip_hardware_detection();
    w.start_media_stream();
    EXPECT_EQ(w.calls().current(), nullptr);
    EXPECT_FALSE(w.ui().record_button->isEnabled());
}

TEST(MediaWorkers, WindowSendsItsCameraFramesToThePeer) {
    SyntheticCameraInstall camera;
    WindowWithPeer call;
    Vostrel& w = *call.w;
    w.hardware().cameras = {NO_CAMERA, "Synthetic Camera [0]"};
    w.hardware().select_camera("Synthetic Camera [0]");
    PeerSocket peer(std::move(call.other_end));
    w.stop_media_stream();  // started before the camera was chosen
    w.start_media_stream();
    // The first picture: the nickname and the announcement of what the window decodes
    // come before it (this peer announces nothing, so the picture is a JPEG).
    std::optional<int> number;
    bool picture = false;
    while (!picture) {
        auto [type, payload] = peer.receive_data();
        if (type != DataPacketType::MEDIA) continue;
        walk_media_payload(payload, [&](char tag, QByteArrayView data) {
            if (tag != 'V') return;
            picture = true;
            number = read_frame_number(
                cv::imdecode(cv::Mat(1, int(data.size()), CV_8UC1, const_cast<char*>(data.data())), cv::IMREAD_COLOR));
        });
    }
    w.stop_media_stream();
    EXPECT_EQ(number, 6);
}

}  // namespace
