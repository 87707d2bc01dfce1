// The machine's media engine: one camera open however many take its pictures, released
// when the last lets go and opened afresh for the next; the feed's pictures shared between
// subscribers.

#include "media/device_entry.h"
#include "media/media_engine.h"
#include "tests/support/synthetic_camera.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using testing_support::wait_until;

namespace {

const QString SYNTHETIC_ENTRY = QStringLiteral("Synthetic Camera [0]");
constexpr auto WAIT = std::chrono::milliseconds(10000);

const auto never = [] { return false; };

// Lets deleteLater run for the source threads the engine has let go of.
bool wait_released(const SyntheticCameraInstall& camera) {
    return wait_until(
        [&] {
            QCoreApplication::processEvents();
            return camera.held() == 0;
        },
        30000);
}

TEST(MediaEngineCamera, TwoHoldsShareOneOpenAndTheLastToLetGoReleasesIt) {
    SyntheticCameraInstall camera;
    const std::shared_ptr<MediaEngine> engine = MediaEngine::create();
    MediaEngine::CameraHold first = engine->hold_camera(SYNTHETIC_ENTRY);
    MediaEngine::CameraHold second = engine->hold_camera(SYNTHETIC_ENTRY);
    ASSERT_EQ(first.feed, second.feed) << "one camera, one feed";
    EXPECT_EQ(engine->camera_users(SYNTHETIC_ENTRY), 2);

    const CameraFeed::Info info = first.feed->wait_tried(never);
    ASSERT_TRUE(info.open);
    EXPECT_EQ(info.width, 480);
    EXPECT_EQ(info.height, 360);
    const std::optional<CameraFeed::Picture> a = first.feed->next(0, WAIT, never);
    ASSERT_TRUE(a);
    const std::optional<CameraFeed::Picture> b = second.feed->next(0, WAIT, never);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->number, a->number) << "a picture already there is taken without a read of its own";
    EXPECT_EQ(read_frame_number(b->frame), read_frame_number(a->frame));
    const std::optional<CameraFeed::Picture> later = first.feed->next(a->number, WAIT, never);
    ASSERT_TRUE(later);
    EXPECT_GT(read_frame_number(later->frame).value_or(-1), read_frame_number(a->frame).value_or(-1))
        << "the next one is a fresh read";
    EXPECT_EQ(camera.opened(), 1);

    first.hold.reset();
    EXPECT_EQ(engine->camera_users(SYNTHETIC_ENTRY), 1);
    ASSERT_TRUE(second.feed->next(later->number, WAIT, never)) << "the camera stays open for the other";
    EXPECT_EQ(camera.held(), 1);

    second.hold.reset();
    ASSERT_TRUE(wait_released(camera)) << "the last to let go closes the camera";
    EXPECT_EQ(engine->camera_users(SYNTHETIC_ENTRY), 0);
    EXPECT_FALSE(second.feed->next(later->number + 5, WAIT, never)) << "an ended feed gives nothing, at once";

    // The next user opens it again, with a feed of its own.
    MediaEngine::CameraHold again = engine->hold_camera(SYNTHETIC_ENTRY);
    EXPECT_NE(again.feed, second.feed);
    ASSERT_TRUE(again.feed->wait_tried(never).open);
    ASSERT_TRUE(again.feed->next(0, WAIT, never));
    EXPECT_EQ(camera.opened(), 2);
    again.hold.reset();
    EXPECT_TRUE(wait_released(camera));
}

TEST(MediaEngineCamera, NobodyWaitingMeansNoReads) {
    SyntheticCameraOptions options;
    options.fps = 0;  // a camera that would give as many pictures as it is asked for
    SyntheticCameraInstall camera(options);
    const std::shared_ptr<MediaEngine> engine = MediaEngine::create();
    MediaEngine::CameraHold hold = engine->hold_camera(SYNTHETIC_ENTRY);
    ASSERT_TRUE(hold.feed->wait_tried(never).open);
    ASSERT_TRUE(hold.feed->next(0, WAIT, never));
    const long long reads = hold.feed->reads();
    QThread::msleep(100);
    EXPECT_EQ(hold.feed->reads(), reads) << "the camera is read only for a subscriber that waits";
}

TEST(MediaEngineCamera, CamerasThatDoNotOpenGiveAFeedThatSaysSo) {
    struct Case {
        const char* what;
        QString entry;
        SyntheticCameraOptions options;
        int opens;
    };
    SyntheticCameraOptions silent;
    silent.delivers_frames = false;
    const Case cases[] = {
        {"no camera chosen", NO_CAMERA, {}, 0},
        {"an entry without an index", QStringLiteral("USB Webcam"), {}, 0},
        {"opens, gives no picture, on either backend", SYNTHETIC_ENTRY, silent, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::ConsoleLog log;
        SyntheticCameraInstall camera(c.options);
        const std::shared_ptr<MediaEngine> engine = MediaEngine::create();
        MediaEngine::CameraHold hold = engine->hold_camera(c.entry);
        const CameraFeed::Info info = hold.feed->wait_tried(never);
        EXPECT_TRUE(info.tried);
        EXPECT_FALSE(info.open);
        EXPECT_FALSE(hold.feed->next(0, std::chrono::milliseconds(60000), never)) << "no wait for what never comes";
        EXPECT_EQ(camera.opened(), c.opens);
        hold.hold.reset();
        EXPECT_TRUE(wait_released(camera));
    }
}

// A feed whose camera is open but gives nothing (no capture thread reads it).
TEST(CameraFeed, AWaitingSubscriberIsWokenToGiveUp) {
    CameraFeed feed;
    feed.set_info({.tried = true, .open = true, .width = 480, .height = 360, .fps = 15});
    std::atomic<bool> stop{false};
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        EXPECT_FALSE(feed.next(0, std::chrono::milliseconds(120000), [&] { return stop.load(); }));
        returned = true;
    });
    QThread::msleep(50);
    EXPECT_FALSE(returned);
    stop = true;
    feed.wake();
    EXPECT_TRUE(wait_until([&] { return returned.load(); }, 30000)) << "give_up is looked at again on wake()";
    waiter.join();
}

// An engine that goes while someone still holds its camera stops the camera all the same;
// the hold's later release does nothing.
TEST(MediaEngineCamera, AHoldThatOutlivesTheEngineIsHarmless) {
    SyntheticCameraInstall camera;
    std::shared_ptr<MediaEngine> engine = MediaEngine::create();
    MediaEngine::CameraHold hold = engine->hold_camera(SYNTHETIC_ENTRY);
    ASSERT_TRUE(hold.feed->wait_tried(never).open);
    engine.reset();
    EXPECT_TRUE(wait_released(camera));
    hold.hold.reset();
}

}  // namespace
