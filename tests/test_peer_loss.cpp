// Fault injection: the peer's process dies in the middle of a call. Its system closes
// the connection for it, and the window reports the loss as for a peer that hung up:
// the end of the stream when the dead peer had read everything, a reset when bytes for
// it were still unread.

#include "devices/hardware_manager.h"
#include "tests/call_fixture.h"

#include <QProcess>

using namespace call_fixture;
using testing_support::ConsoleLog;
using testing_support::wait_until;

namespace {

struct Death {
    const char* mode;  // what the peer did with the window's nickname before it died
    QString reason;
};

TEST(PeerLoss, KilledPeerProcessIsReportedAsALostConnection) {
    const std::vector<Death> cases{
        {"read", "Connection lost: ConnectionError"},
        {"keep", "Connection lost: ConnectionResetError"},
    };
    ConsoleLog log;
    auto w = open_window(log, true);
    // Nothing but the nickname goes to the peer: a media packet sent before the kill
    // would lie unread at the dead peer and turn the "read" case into a reset.
    w->hardware().select_camera(NO_CAMERA);
    w->hardware().select_mic(NO_MICROPHONE);
    w->hardware().select_speaker(NO_SPEAKER);
    w->ui().nickname_input->setText("Victim");
    w->set_nickname();
    for (const Death& c : cases) {
        SCOPED_TRACE(c.mode);
        QProcess peer;
        peer.start(QStringLiteral(RAW_PEER_CHILD_PATH), {QString::number(w->listening_port()), "Doomed", c.mode});
        ASSERT_TRUE(peer.waitForStarted(10000));
        ASSERT_TRUE(wait_until([&] { return peer.canReadLine() || peer.state() != QProcess::Running; }, 20000));
        ASSERT_EQ(peer.readLine().trimmed(), "ready") << peer.readAllStandardError().toStdString();
        ASSERT_TRUE(wait_until([&] { return w->peer_nickname() == "Doomed"; }));
        ASSERT_TRUE(in_call(*w));

        peer.kill();  // SIGKILL: no chance to close anything itself
        ASSERT_TRUE(peer.waitForFinished(10000));
        EXPECT_EQ(peer.exitStatus(), QProcess::CrashExit);

        ASSERT_TRUE(wait_until([&] { return !in_call(*w); }, 20000));
        EXPECT_EQ(w->ui().status_label->text(), QStringLiteral("Status: ❌  %1").arg(c.reason));
        EXPECT_EQ(last_line(w->ui().chat_history).text, QStringLiteral("--- %1 ---").arg(c.reason));
        EXPECT_EQ(last_line(w->ui().chat_history).color, QColor(QStringLiteral("red")));
        expect_idle(*w);
    }
}

}  // namespace
