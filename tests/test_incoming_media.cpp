// The window's side of a call's media: the chunks of received MEDIA payloads, the
// pending frame, starting and stopping the two workers and the Mute / Stop Video flags.

#include "app/constants.h"
#include "app/vostrel.h"
#include "devices/hardware_manager.h"
#include "media/audio_playback.h"
#include "media/media_payload.h"
#include "media/media_streamer.h"
#include "media/video_widget.h"
#include "net/peer_socket.h"
#include "tests/support/audio_test_support.h"
#include "tests/support/synthetic_camera.h"
#include "tests/support/test_support.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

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

std::optional<int> pending_frame_number(const Vostrel& w) {
    if (!w._pending_frame) return std::nullopt;
    return read_frame_number(w._pending_frame->toImage());
}

TEST(IncomingMedia, ChunksAreHandledInOrderUpToTheFirstFaultyOne) {
    struct Case {
        const char* what;
        QByteArray payload;
        std::optional<int> pending;  // frame number of the pending frame, if any
        size_t audio_blocks;
    };
    const Case cases[] = {
        {"audio then video", chunk('A', audio_block(0.1f)) + chunk('V', jpeg_of_frame(3)), 3, 1},
        {"second chunk longer than what remains", chunk('V', jpeg_of_frame(4)) + truncated_chunk('A', 3840, 100), 4, 0},
        {"stray bytes after the last chunk", chunk('A', audio_block(0.1f)) + QByteArray("\x41\x00\x00", 3),
         std::nullopt, 1},
        {"unknown tag skipped by its length",
         chunk('X', QByteArray(100, 'V')) + chunk('V', jpeg_of_frame(9)) + chunk('A', audio_block(0.2f)), 9, 1},
        {"two video chunks: the second is pending", chunk('V', jpeg_of_frame(1)) + chunk('V', jpeg_of_frame(2)), 2, 0},
        {"video chunk that is no image", chunk('V', QByteArray("certainly not a JPEG image")), std::nullopt, 0},
        {"audio chunk of broken samples passed over",
         chunk('A', QByteArray(3842, '\0')) + chunk('A', audio_block(0.3f)), std::nullopt, 1},
        {"empty payload", QByteArray(), std::nullopt, 0},
    };
    use_free_port();
    Vostrel w;
    w.audio_playback = std::make_unique<AudioPlayback>(*w.hw_manager);  // "No Speaker": queue only
    w._frame_timer->stop();                                             // keep the pending frame in view
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        w._pending_frame.reset();
        const long long blocks_before = w.audio_playback->blocks_added;
        ConsoleLog log;
        testing::internal::CaptureStderr();
        w.handle_incoming_media(c.payload);
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(pending_frame_number(w), c.pending);
        EXPECT_EQ(w.audio_playback->blocks_added - blocks_before, (long long)c.audio_blocks);
        EXPECT_EQ(media_lines(log), QStringList{});
        EXPECT_EQ(errors, "");
    }
}

TEST(IncomingMedia, AudioIsDroppedWhileTheMediaIsIdle) {
    use_free_port();
    Vostrel w;
    ASSERT_EQ(w.audio_playback, nullptr);
    w.handle_incoming_media(chunk('A', audio_block(0.1f)) + chunk('V', jpeg_of_frame(5)));
    EXPECT_EQ(pending_frame_number(w), 5);
}

TEST(IncomingMedia, TimerPaintsOnlyTheNewestFrame) {
    use_free_port();
    Vostrel w;
    w._frame_timer->stop();
    w.handle_incoming_media(chunk('V', jpeg_of_frame(10)));
    w.handle_incoming_media(chunk('V', jpeg_of_frame(11)));
    w._frame_timer->start();
    ASSERT_TRUE(wait_until([&] { return w.video_display->has_frame(); }, 10000));
    EXPECT_FALSE(w._pending_frame.has_value());
    EXPECT_EQ(read_frame_number(w.video_display->pixmap()->toImage()), 11);
}

struct WindowWithPeer {
    WindowWithPeer() {
        use_free_port();
        w = std::make_unique<Vostrel>();
        auto [a, b] = testing_support::connected_pair();
        w->current_peer_socket = std::make_shared<PeerSocket>(std::move(a));
        other_end = std::move(b);
    }
    std::unique_ptr<Vostrel> w;
    std::unique_ptr<Socket> other_end;
};

TEST(MediaWorkers, StartTakesTheButtonsStatesAndStopDropsBothWorkers) {
    WindowWithPeer call;
    Vostrel& w = *call.w;
    w.mic_toggle->click();  // muted before the call
    ASSERT_TRUE(w.mic_toggle->isChecked());

    w.start_media_stream();
    ASSERT_NE(w.media_streamer, nullptr);
    ASSERT_NE(w.audio_playback, nullptr);
    EXPECT_TRUE(w.media_streamer->is_muted);
    EXPECT_TRUE(w.media_streamer->video_enabled);
    EXPECT_TRUE(w.media_streamer->isRunning());
    EXPECT_TRUE(w.audio_playback->isRunning());
    EXPECT_TRUE(w.record_button->isEnabled());
    MediaStreamer* streamer = w.media_streamer.get();
    w.start_media_stream();  // a second start keeps the running workers
    EXPECT_EQ(w.media_streamer.get(), streamer);

    w.mic_toggle->click();
    EXPECT_FALSE(w.media_streamer->is_muted);
    EXPECT_EQ(w.mic_status_label->text(), "Microphone: ACTIVE 🎙️");
    w.cam_toggle->click();
    EXPECT_FALSE(w.media_streamer->video_enabled);
    EXPECT_EQ(w.video_status_label->text(), "Video: PAUSED 🚫");
    EXPECT_EQ(w.video_display->text(), "Video paused");

    w.stop_media_stream();
    EXPECT_EQ(w.media_streamer, nullptr);
    EXPECT_EQ(w.audio_playback, nullptr);
    EXPECT_FALSE(w.record_button->isEnabled());
    EXPECT_EQ(w.video_display->text(), "Stream stopped");
    EXPECT_FALSE(w.video_display->has_frame());

    // The buttons keep their state: the next call starts with video paused.
    w.start_media_stream();
    EXPECT_FALSE(w.media_streamer->is_muted);
    EXPECT_FALSE(w.media_streamer->video_enabled);
    w.stop_media_stream();
}

TEST(MediaWorkers, ChoosingAnotherCameraDuringTheMediaAsksForANewCall) {
    WindowWithPeer call;
    Vostrel& w = *call.w;
    w.camera_combo->addItems({"Camera 1 [1]", "Camera 2 [2]"});
    const QString changed = QStringLiteral("Status: Camera changed — restart call to pick up new device");

    w.status_label->setText("Status: before");
    w.camera_combo->setCurrentIndex(1);
    EXPECT_EQ(w.status_label->text(), "Status: before") << "no media running";

    w.start_media_stream();
    w.camera_combo->setCurrentIndex(2);
    EXPECT_EQ(w.status_label->text(), changed);

    w.stop_media_stream();
    w.status_label->setText("Status: after");
    w.camera_combo->setCurrentIndex(1);
    EXPECT_EQ(w.status_label->text(), "Status: after");
}

TEST(MediaWorkers, StartWithoutAPeerSocketDoesNothing) {
    use_free_port();
    Vostrel w;
    w.start_media_stream();
    EXPECT_EQ(w.media_streamer, nullptr);
    EXPECT_EQ(w.audio_playback, nullptr);
    EXPECT_FALSE(w.record_button->isEnabled());
}

TEST(MediaWorkers, WindowSendsItsCameraFramesToThePeer) {
    SyntheticCameraInstall camera;
    WindowWithPeer call;
    Vostrel& w = *call.w;
    w.hw_manager->cameras = {NO_CAMERA, "Synthetic Camera [0]"};
    w.hw_manager->select_camera("Synthetic Camera [0]");
    PeerSocket peer(std::move(call.other_end));
    w.start_media_stream();
    const auto [type, payload] = peer.receive_data();
    w.stop_media_stream();
    EXPECT_EQ(type, DataPacketType::MEDIA);
    std::optional<int> number;
    walk_media_payload(payload, [&](char tag, QByteArrayView data) {
        if (tag != 'V') return;
        number = read_frame_number(
            cv::imdecode(cv::Mat(1, int(data.size()), CV_8UC1, const_cast<char*>(data.data())), cv::IMREAD_COLOR));
    });
    EXPECT_EQ(number, 6);
}

}  // namespace
