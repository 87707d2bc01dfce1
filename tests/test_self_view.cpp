// The self view: the user's own camera in the corner of the Meeting Room's video view, from
// the engine's shared camera. Real windows (offscreen), the synthetic camera behind the
// camera seam, a real call on loopback between two windows.

#include "media/media_engine.h"
#include "media/self_view.h"
#include "media/self_view_reader.h"
#include "media/video_widget.h"
#include "tests/call_fixture.h"
#include "tests/support/synthetic_camera.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>

#include <opencv2/imgproc.hpp>

using namespace call_fixture;
using testing_support::ConsoleLog;
using testing_support::use_devices;
using testing_support::wait_until;

namespace {

const QString SYNTHETIC_ENTRY = QStringLiteral("Camera 0 [0]");
constexpr int TAB_CONNECTION = 0;
constexpr int TAB_MEETING = 1;

// --- the picture ------------------------------------------------------------------------

TEST(SelfViewPicture, IsMirroredScaledToFitAndInRgb) {
    struct Case {
        int width, height;
        QSize fitted;
    };
    const Case cases[] = {
        {480, 360, {200, 150}},   // 4:3 fills the corner
        {640, 360, {200, 113}},   // 16:9 keeps its shape: bars above and below
        {360, 480, {113, 150}},   // upright: bars at the sides
        {160, 120, {200, 150}},   // smaller than the corner is scaled up
        {1280, 720, {200, 113}},  // halved twice on the way
        {400, 300, {200, 150}},   // exactly halved
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        // Blue (BGR) on the left quarter, red on the right quarter, grey between.
        cv::Mat frame(c.height, c.width, CV_8UC3, cv::Scalar(128, 128, 128));
        frame(cv::Rect(0, 0, c.width / 4, c.height)).setTo(cv::Scalar(255, 0, 0));
        frame(cv::Rect(c.width - c.width / 4, 0, c.width / 4, c.height)).setTo(cv::Scalar(0, 0, 255));
        const QImage picture = SelfViewReader::mirrored_picture(frame, QSize(200, 150));
        ASSERT_FALSE(picture.isNull());
        EXPECT_EQ(picture.size(), c.fitted);
        const int mid = picture.height() / 2;
        // The camera's left mark comes out on the right, in its own colour.
        EXPECT_EQ(picture.pixelColor(picture.width() - 3, mid), QColor(0, 0, 255));
        EXPECT_EQ(picture.pixelColor(2, mid), QColor(255, 0, 0));
        EXPECT_EQ(picture.pixelColor(picture.width() / 2, mid), QColor(128, 128, 128));
    }
    EXPECT_TRUE(SelfViewReader::mirrored_picture(cv::Mat(), QSize(200, 150)).isNull());
}

// --- the window ---------------------------------------------------------------------------

// A shown window with the synthetic camera chosen, idle on the Connection tab.
class SelfViewWindow : public ::testing::Test {
protected:
    void SetUp() override {
        w = open_window(log, false);
        ASSERT_TRUE(w);
        use_devices(*w, SYNTHETIC_ENTRY, NO_MICROPHONE, NO_SPEAKER);
        w->ui().tabs->setCurrentIndex(TAB_CONNECTION);
        ASSERT_TRUE(wait_until([&] { return camera.held() == 0; }, 10000)) << "start-up detection lets go";
        opens_before = camera.opened();  // detection's own looks at the camera
    }
    void TearDown() override {
        if (w && in_call(*w)) QTest::mouseClick(w->ui().disconnect_button, Qt::LeftButton);
        w.reset();
    }

    const SelfView& view() const { return *w->ui().self_view; }
    // The camera released: the engine's source thread goes by deleteLater.
    bool camera_closed() const {
        return wait_until([&] { return camera.held() == 0; }, 10000);
    }
    // Pictures keep coming: `n` more than now.
    bool pictures_come(int n = 3) const {
        const long long before = view().pictures_shown();
        return wait_until([&] { return view().pictures_shown() >= before + n; }, 10000);
    }
    // None comes in a while (a generous half second, at 15 a second).
    bool no_picture_comes() const {
        const long long before = view().pictures_shown();
        wait_until([] { return false; }, 500);
        return view().pictures_shown() == before;
    }

    SyntheticCameraInstall camera;  // before the window: its detection finds it
    int opens_before = 0;
    ConsoleLog log;
    std::unique_ptr<Vostrel> w;
};

TEST_F(SelfViewWindow, CameraIsOpenOnlyWhileTheMeetingRoomIsSeen) {
    // Idle on another tab: the camera was never opened.
    wait_until([] { return false; }, 300);
    EXPECT_EQ(camera.opened(), opens_before);
    EXPECT_EQ(camera.held(), 0);
    EXPECT_FALSE(view().holding());

    w->ui().tabs->setCurrentIndex(TAB_MEETING);
    ASSERT_TRUE(wait_until([&] { return camera.held() == 1; }, 10000));
    ASSERT_TRUE(pictures_come());
    // The synthetic camera's frames, mirrored: read back once flipped again, newer each time.
    const std::optional<int> first = read_frame_number(view().picture().mirrored(true, false));
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(read_frame_number(view().picture()).has_value()) << "shown as it came, not mirrored";
    ASSERT_TRUE(pictures_come());
    const std::optional<int> later = read_frame_number(view().picture().mirrored(true, false));
    ASSERT_TRUE(later.has_value());
    EXPECT_GT(*later, *first);
    EXPECT_TRUE(view().message().isEmpty());
    EXPECT_EQ(w->ui().video_status_label->text(), QStringLiteral("Video: LIVE 📹"));
    // Bottom-right corner of the video view.
    const QRect corner = view().geometry();
    EXPECT_EQ(view().parentWidget(), w->ui().video_display);
    EXPECT_EQ(corner.right(), w->ui().video_display->width() - 1 - SelfView::MARGIN);
    EXPECT_EQ(corner.bottom(), w->ui().video_display->height() - 1 - SelfView::MARGIN);

    // Another tab, then the window hidden: released each time, opened again when seen.
    struct Step {
        const char* what;
        std::function<void()> away;
        std::function<void()> back;
    };
    const Step steps[] = {
        {"Chat tab", [&] { w->ui().tabs->setCurrentIndex(2); }, [&] { w->ui().tabs->setCurrentIndex(TAB_MEETING); }},
        {"window hidden", [&] { w->hide(); }, [&] { w->show(); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.away();
        EXPECT_FALSE(view().holding());
        EXPECT_TRUE(camera_closed());
        EXPECT_TRUE(no_picture_comes());
        step.back();
        EXPECT_TRUE(wait_until([&] { return camera.held() == 1; }, 10000));
        EXPECT_TRUE(pictures_come());
    }
}

TEST_F(SelfViewWindow, HiddenByItsToggleShowsAndHoldsNothing) {
    w->ui().tabs->setCurrentIndex(TAB_MEETING);
    ASSERT_TRUE(pictures_come());
    QPushButton* toggle = w->ui().self_view_toggle;
    EXPECT_EQ(toggle->text(), QStringLiteral("Hide self view"));

    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_EQ(toggle->text(), QStringLiteral("Show self view"));
    EXPECT_FALSE(view().isVisible());
    EXPECT_FALSE(view().holding());
    EXPECT_TRUE(camera_closed());
    EXPECT_TRUE(no_picture_comes());

    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_EQ(toggle->text(), QStringLiteral("Hide self view"));
    EXPECT_TRUE(view().isVisible());
    EXPECT_TRUE(pictures_come());
}

TEST_F(SelfViewWindow, ChangingTheCameraMovesTheHoldAndNoCameraIsSaidPlainly) {
    w->ui().tabs->setCurrentIndex(TAB_MEETING);
    ASSERT_TRUE(pictures_come());
    QComboBox* combo = w->ui().camera_combo;
    // As the catalogue would list them.
    for (const QString& entry : {NO_CAMERA, SYNTHETIC_ENTRY, QStringLiteral("Camera 3 [3]")}) {
        if (!w->hardware().cameras.contains(entry)) w->hardware().cameras.append(entry);
        if (combo->findText(entry) < 0) combo->addItem(entry);
    }

    // Struct of cases: the camera chosen, whether it opens.
    struct Case {
        QString entry;
        bool opens;
    };
    const Case cases[] = {
        {NO_CAMERA, false},
        {SYNTHETIC_ENTRY, true},
        {QStringLiteral("Camera 3 [3]"), false},  // chosen, but does not open
        {SYNTHETIC_ENTRY, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.toStdString());
        combo->setCurrentText(c.entry);
        EXPECT_EQ(view().camera(), c.entry);
        if (c.opens) {
            EXPECT_TRUE(pictures_come());
            EXPECT_TRUE(view().message().isEmpty());
            EXPECT_EQ(w->ui().video_status_label->text(), QStringLiteral("Video: LIVE 📹"));
        } else {
            EXPECT_TRUE(wait_until([&] { return view().message() == QStringLiteral("No camera"); }, 10000))
                << view().message().toStdString();
            EXPECT_TRUE(view().picture().isNull()) << "no old picture left in the corner";
            EXPECT_TRUE(camera_closed()) << "the synthetic camera is let go of";
            EXPECT_TRUE(wait_until(
                [&] { return w->ui().video_status_label->text() == QStringLiteral("Video: NO CAMERA"); }, 10000));
        }
    }
}

// Two windows in a call; A has the synthetic camera, B none.
TEST_F(SelfViewWindow, DuringACallShowsTheCallsOwnCameraFromOneOpen) {
    auto b = open_window(log, true);
    ASSERT_TRUE(b);
    use_devices(*b, NO_CAMERA, NO_MICROPHONE, NO_SPEAKER);
    ASSERT_TRUE(wait_until([&] { return camera.held() == 0; }, 10000));
    opens_before = camera.opened();  // B's start-up detection looked at it too
    const std::shared_ptr<MediaEngine>& engine = w->calls().media_engine();

    // Dialled from the Connection tab: the call's media open the camera, the Meeting Room
    // shows and its self view joins the same open.
    dial(*w, *b);
    ASSERT_TRUE(wait_until([&] { return in_call(*w) && w->calls().current()->media_running(); }, 30000));
    EXPECT_EQ(w->ui().tabs->currentIndex(), TAB_MEETING);
    ASSERT_TRUE(pictures_come());
    EXPECT_EQ(engine->camera_users(SYNTHETIC_ENTRY), 2) << "the call and the self view";
    EXPECT_EQ(camera.opened(), opens_before + 1) << "one open, shared";
    EXPECT_EQ(camera.held(), 1);
    // B's view shows A's pictures as they are sent: not mirrored.
    ASSERT_TRUE(wait_until([&] { return b->ui().video_display->has_frame(); }, 30000));
    EXPECT_TRUE(read_frame_number(*b->ui().video_display->image()).has_value());

    // Stop Video: the corner says so and lets go; the call's own hold stays.
    QTest::mouseClick(w->ui().cam_toggle, Qt::LeftButton);
    EXPECT_EQ(view().message(), QStringLiteral("Video paused"));
    EXPECT_EQ(engine->camera_users(SYNTHETIC_ENTRY), 1);
    EXPECT_TRUE(no_picture_comes());
    QTest::mouseClick(w->ui().cam_toggle, Qt::LeftButton);
    EXPECT_TRUE(pictures_come());
    EXPECT_EQ(camera.opened(), opens_before + 1) << "the open of the call served the self view again";

    // Another tab during the call: the self view lets go, the call keeps the camera.
    w->ui().tabs->setCurrentIndex(TAB_CONNECTION);
    EXPECT_EQ(engine->camera_users(SYNTHETIC_ENTRY), 1);
    EXPECT_EQ(camera.held(), 1);
    w->ui().tabs->setCurrentIndex(TAB_MEETING);
    EXPECT_TRUE(pictures_come());

    // Hung up in the Meeting Room: the preview goes on from the same open, and the camera
    // closes once the Meeting Room is left.
    QTest::mouseClick(w->ui().disconnect_button, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !in_call(*w); }, 10000));
    EXPECT_EQ(engine->camera_users(SYNTHETIC_ENTRY), 1);
    EXPECT_TRUE(pictures_come());
    EXPECT_EQ(camera.opened(), opens_before + 1);
    w->ui().tabs->setCurrentIndex(TAB_CONNECTION);
    EXPECT_TRUE(camera_closed());
}

}  // namespace
