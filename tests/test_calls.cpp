// Calls between two real windows in one process, over 127.0.0.1: dialling, accepting,
// chat and nicknames during a call, hanging up, the loss report, replacement by a
// second caller, the probe filter and the input checks of the Connection tab.

#include "app/call_graph.h"
#include "net/connection_gate.h"
#include "net/server_listener.h"
#include "net/socket_listener.h"
#include "tests/call_fixture.h"
#include "tests/support/synthetic_camera.h"

#include "net/receive_budget.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTimer>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using namespace call_fixture;
using testing_support::ConsoleLog;
using testing_support::wait_until;

namespace {

const QColor ORANGE(QStringLiteral("orange"));
const QColor RED(QStringLiteral("red"));

// What the window said about one connection, for a failure message.
std::string lines_naming(const ConsoleLog& log, const QString& addr) {
    return QStringLiteral("what the log says of %1:\n%2").arg(addr, log.lines().filter(addr).join('\n')).toStdString();
}

TEST(CallControl, CallChatHangUpAndLossBetweenTwoWindows) {
    ConsoleLog log;
    auto a = open_window(log, /*auto_answer=*/false);  // the caller's own setting plays no part
    auto b = open_window(log, /*auto_answer=*/true);

    a->ui().nickname_input->setText("  Alice ");
    QTest::mouseClick(a->findChild<QPushButton*>("set_btn"), Qt::LeftButton);
    EXPECT_EQ(a->ui().status_label->text(), "Status: Nickname set to 'Alice'");

    const QString b_addr = QStringLiteral("127.0.0.1:%1").arg(b->listening_port());
    dial(*a, *b);
    expect_in_call(*a, b_addr);
    EXPECT_EQ(last_line(a->ui().chat_history).color, ORANGE);
    const QString a_addr = caller_addr(*a);

    ASSERT_TRUE(wait_until([&] { return in_call(*b) && b->peer_nickname() == "Alice"; }));
    expect_in_call(*b, a_addr);
    EXPECT_TRUE(log.contains(QStringLiteral("✓ Real connection from %1").arg(a_addr)));
    EXPECT_EQ(peer_list_text(*b), "👤  Alice  (connected)");
    EXPECT_EQ(last_line(b->ui().chat_history).text, "--- Peer name: Alice ---");
    EXPECT_EQ(last_line(b->ui().chat_history).color, ORANGE);
    // The called side sends its own name too.
    ASSERT_TRUE(wait_until([&] { return a->peer_nickname() == "Anonymous"; }));
    EXPECT_EQ(peer_list_text(*a), "👤  Anonymous  (connected)");

    // A nickname set during the call reaches the peer at once, trimmed.
    b->ui().nickname_input->setText("  Bob ");
    QTest::mouseClick(b->findChild<QPushButton*>("set_btn"), Qt::LeftButton);
    EXPECT_EQ(b->ui().status_label->text(), "Status: Nickname set to 'Bob'");
    ASSERT_TRUE(wait_until([&] { return peer_list_text(*a) == "👤  Bob  (connected)"; }));
    EXPECT_EQ(last_line(a->ui().chat_history).text, "--- Peer name: Bob ---");

    // Chat both ways: trimmed when sent, shown as typed, never as markup.
    a->ui().tabs->setCurrentIndex(2);
    a->ui().chat_input->setText("  hello  ");
    QTest::keyClick(a->ui().chat_input, Qt::Key_Return);
    EXPECT_EQ(a->ui().chat_input->text(), "");
    EXPECT_EQ(last_line(a->ui().chat_history).text, "Alice: hello");
    EXPECT_EQ(last_line(a->ui().chat_history).color, QColor("#4CAF50"));
    ASSERT_TRUE(wait_until([&] { return last_line(b->ui().chat_history).text == "Alice: hello"; }));
    EXPECT_EQ(last_line(b->ui().chat_history).color, QColor("#2196F3"));

    b->ui().chat_input->setText("<b>x</b>");
    QTest::mouseClick(b->ui().send_button, Qt::LeftButton);
    EXPECT_EQ(last_line(b->ui().chat_history).text, "Bob: <b>x</b>");
    ASSERT_TRUE(wait_until([&] { return last_line(a->ui().chat_history).text == "Bob: <b>x</b>"; }));
    EXPECT_FALSE(last_line(a->ui().chat_history).text.contains("Bob: x"));

    // A hangs up; B hears of it through A's goodbye and the end of the stream.
    QTest::mouseClick(a->ui().disconnect_button, Qt::LeftButton);
    expect_idle(*a);
    EXPECT_EQ(a->ui().status_label->text().toStdString(),
              QStringLiteral("Status: Disconnected — listening on port %1").arg(a->listening_port()).toStdString());
    EXPECT_EQ(last_line(a->ui().chat_history).text, "--- Disconnected ---");
    EXPECT_EQ(last_line(a->ui().chat_history).color, ORANGE);

    ASSERT_TRUE(wait_until([&] { return !in_call(*b); }));
    EXPECT_EQ(b->ui().status_label->text().toStdString(), "Status: 📵  Alice hung up");
    EXPECT_EQ(last_line(b->ui().chat_history).text, "--- Alice hung up ---");
    EXPECT_EQ(last_line(b->ui().chat_history).color, ORANGE);
    expect_idle(*b);

    // Both still listen: B calls A back. The caller counts the call active only once the
    // callee has spoken, and the callee's first word is its name.
    a->ui().auto_answer_checkbox->setChecked(true);
    dial(*b, *a);
    ASSERT_TRUE(in_call(*b));
    // (The name that made the call active is shown as soon as the window has taken it.)
    EXPECT_TRUE(wait_until([&] { return peer_list_text(*b) == "👤  Alice  (connected)"; }))
        << peer_list_text(*b).toStdString();
    ASSERT_TRUE(wait_until([&] { return in_call(*a); }));
}

// Every way a Vostrel ends a call it is in reaches the other as "{name} hung up", an
// ordinary end in orange, never as a lost connection: the Meeting Room's own Hang Up
// (beside Mute, Stop Video and Record, enabled only while a call can be ended), the
// Connection tab's, and a window closed during the call.
TEST(CallControl, APeerThatHangsUpOrClosesItsWindowIsNamedOnTheOtherSide) {
    struct Case {
        const char* name;
        std::function<void(Vostrel&)> end;
        bool window_closes;
    };
    const Case cases[] = {
        {"Meeting Room's Hang Up",
         [](Vostrel& w) {
             ASSERT_EQ(w.ui().tabs->currentIndex(), TAB_MEETING);
             ASSERT_TRUE(w.ui().call_hang_up_button->isVisibleTo(w.ui().tabs->currentWidget()));
             QTest::mouseClick(w.ui().call_hang_up_button, Qt::LeftButton);
         },
         false},
        {"Connection tab's Hang Up", [](Vostrel& w) { QTest::mouseClick(w.ui().disconnect_button, Qt::LeftButton); },
         false},
        {"window closed", [](Vostrel& w) { w.close(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleLog log;
        auto a = open_window(log, false);
        auto b = open_window(log, true);
        // The two windows share one installation's key and its list of known peers: each
        // round starts without the names the last one kept.
        a->calls().set_known_peers(nullptr);
        b->calls().set_known_peers(nullptr);
        a->ui().nickname_input->setText("Alice");
        QTest::mouseClick(a->findChild<QPushButton*>("set_btn"), Qt::LeftButton);
        EXPECT_FALSE(a->ui().call_hang_up_button->isEnabled()) << "enabled without a call";
        dial(*a, *b);
        ASSERT_TRUE(wait_until([&] { return in_call(*a) && in_call(*b) && b->peer_nickname() == "Alice"; }));
        EXPECT_TRUE(a->ui().call_hang_up_button->isEnabled());
        EXPECT_EQ(a->ui().call_hang_up_button->text(), "📵  Hang Up");
        // The goodbye goes only to a peer that has announced itself a Vostrel.
        ASSERT_TRUE(
            wait_until([&] { return a->calls().current()->incoming_media().negotiation()->peer_has_announced(); }));

        c.end(*a);
        if (!c.window_closes) {
            expect_idle(*a);
            EXPECT_EQ(last_line(a->ui().chat_history).text, "--- Disconnected ---");
            EXPECT_FALSE(a->ui().call_hang_up_button->isEnabled());
        }
        ASSERT_TRUE(wait_until([&] { return !in_call(*b); }));
        EXPECT_EQ(b->ui().status_label->text(), "Status: 📵  Alice hung up");
        EXPECT_EQ(last_line(b->ui().chat_history).text, "--- Alice hung up ---");
        EXPECT_EQ(last_line(b->ui().chat_history).color, ORANGE);
        EXPECT_FALSE(b->ui().chat_history->toPlainText().contains("Connection lost"));
        expect_idle(*b);
    }
}

// Above the picture the peer's name and the call's time; below it the last minute as a
// graph, which takes one sample for every reading of the call's figures after the first
// (a reading a second) and is emptied and hidden when the call ends.
TEST(CallControl, TheMeetingRoomShowsWhoAndHowLongAndGraphsTheLastMinute) {
    ConsoleLog log;
    SyntheticCameraInstall camera;
    auto a = open_window(log, false);
    auto b = open_window(log, true);
    // B sends pictures, so that A's graph has something coming in.
    testing_support::use_devices(*b, QStringLiteral("Camera 0 [0]"), QStringLiteral("No Microphone"),
                                 QStringLiteral("No Speaker"));
    b->ui().nickname_input->setText("Bob");
    QTest::mouseClick(b->findChild<QPushButton*>("set_btn"), Qt::LeftButton);
    const CallGraph* graph = a->ui().call_graph;
    EXPECT_TRUE(graph->samples().empty());
    EXPECT_FALSE(a->ui().call_info_label->isVisibleTo(a.get()));

    QSignalSpy readings(&a->calls(), &CallController::figures_sampled);
    dial(*a, *b);
    ASSERT_TRUE(wait_until([&] { return in_call(*a) && a->peer_nickname() == "Bob"; }));
    ASSERT_TRUE(wait_until([&] { return graph->samples().size() >= 3; }, 15000));
    EXPECT_TRUE(graph->isVisibleTo(a.get()));
    int running = 0;
    for (const QList<QVariant>& reading : readings) running += reading.at(0).value<CallFigureSnapshot>().running;
    // Each running reading but the call's first (which only takes the counts) is a sample.
    EXPECT_EQ(int(graph->samples().size()), running - 1);
    EXPECT_GT(graph->samples().back().received_kbit_per_s, 0.0) << "the peer's media did not show";
    EXPECT_TRUE(a->ui().call_info_label->isVisibleTo(a.get()));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^👤  Bob  ·  ⏱  00:0[0-9]$"))
                    .match(a->ui().call_info_label->text())
                    .hasMatch())
        << a->ui().call_info_label->text().toStdString();

    QTest::mouseClick(a->ui().call_hang_up_button, Qt::LeftButton);
    expect_idle(*a);
    EXPECT_TRUE(graph->samples().empty());
    EXPECT_FALSE(graph->isVisibleTo(a.get()));
    EXPECT_FALSE(a->ui().call_info_label->isVisibleTo(a.get()));
    // The figures go on being read while idle; the graph stays empty.
    const qsizetype before = readings.size();
    ASSERT_TRUE(wait_until([&] { return readings.size() >= before + 2; }, 10000));
    EXPECT_TRUE(graph->samples().empty());
}

TEST(CallControl, SecondCallerReplacesTheCall) {
    ConsoleLog log;
    auto a = open_window(log, false);
    auto b = open_window(log, true);
    auto c = open_window(log, false);
    // C calls from A's host: with a key of its own it would meet B's pin of A at 127.0.0.1
    // as a changed key and ring in spite of auto-answer. A second instance of A's
    // installation (A's key) is answered as A would be.
    c->use_identity(a->calls().identity());

    dial(*a, *b);
    ASSERT_TRUE(wait_until([&] { return in_call(*b); }));
    const QPointer<Call> old_call = b->calls().current();
    const Call::ReleaseWatch old_workers = old_call->release_watch();
    EXPECT_FALSE(old_workers.reader_released() || old_workers.connection_released());

    dial(*c, *b);
    ASSERT_TRUE(in_call(*c));
    const QString c_addr = caller_addr(*c);
    ASSERT_TRUE(wait_until([&] { return in_call(*b) && b->calls().current() != old_call; }));
    expect_in_call(*b, c_addr);
    EXPECT_TRUE(log.contains("Replacing existing connection"));
    EXPECT_TRUE(b->ui().chat_history->toPlainText().contains(
        QStringLiteral("--- Connected to %1 ---").arg(b->calls().shown_peer())));
    // The old peer hears that B hung up on it; no reader of the old call is left behind.
    ASSERT_TRUE(wait_until([&] { return !in_call(*a); }));
    EXPECT_EQ(a->ui().status_label->text().toStdString(), "Status: 📵  Anonymous hung up");
    EXPECT_TRUE(wait_until([&] { return old_workers.reader_released(); })) << "the old reader was never released";
    EXPECT_TRUE(wait_until([&] { return old_workers.connection_released(); })) << "the old call's socket is still held";
    // The old reader's own report of its closed socket never reached B: the old call
    // ends without a notice there, and the new one goes on.
    EXPECT_FALSE(b->ui().chat_history->toPlainText().contains("Disconnected"));
    EXPECT_FALSE(b->ui().chat_history->toPlainText().contains("Connection lost"));
    expect_in_call(*b, c_addr);

    // The new call works.
    c->ui().chat_input->setText("still there?");
    c->send_message();
    ASSERT_TRUE(wait_until([&] { return last_line(b->ui().chat_history).text == "Anonymous: still there?"; }));
}

TEST(CallControl, ProbesAreDroppedAndACallGoesOn) {
    ConsoleLog log;
    auto a = open_window(log, false);
    auto b = open_window(log, true);
    dial(*a, *b);
    ASSERT_TRUE(wait_until([&] { return in_call(*b) && b->peer_nickname() == "Anonymous"; }));
    const Call* call = b->calls().current();
    const QString status = b->ui().status_label->text();
    const QString history = b->ui().chat_history->toPlainText();

    // Connect and close at once.
    {
        auto probe = raw_caller(*b, {});
        const QString addr = local_addr(*probe);
        probe->close();
        ASSERT_TRUE(wait_until([&] {
            return log.contains(QStringLiteral("Probe / empty connection from %1 — ignored").arg(addr));
        })) << lines_naming(log, addr);
    }
    // Connect and say nothing: dropped after its 2 s, then closed.
    {
        auto silent = raw_caller(*b, {});
        const QString addr = local_addr(*silent);
        ASSERT_TRUE(closed_by_window(*silent)) << lines_naming(log, addr);
        EXPECT_TRUE(log.contains(QStringLiteral("No data from %1 within 2 s — probe ignored").arg(addr)));
        EXPECT_FALSE(log.contains(QStringLiteral("✓ Real connection from %1").arg(addr)));
    }
    EXPECT_EQ(b->calls().current(), call);
    EXPECT_EQ(b->ui().status_label->text(), status);
    EXPECT_EQ(b->ui().chat_history->toPlainText(), history);
    EXPECT_FALSE(log.has_prefix("Replacing"));

    a->ui().chat_input->setText("after the probes");
    a->send_message();
    ASSERT_TRUE(wait_until([&] { return last_line(b->ui().chat_history).text == "Anonymous: after the probes"; }))
        << b->ui().chat_history->toPlainText().toStdString();
}

TEST(CallControl, ARealCallerIsAnsweredWhileSilentConnectionsAreHeld) {
    ConsoleLog log;
    auto a = open_window(log, false);
    auto b = open_window(log, true);
    // Twenty connections that say nothing, from five other machines (as many as the gate
    // lets one machine keep waiting), all held open while the real caller comes.
    const auto silent = silent_connections(*b, 20);
    ASSERT_NE(b->gate(), nullptr);

    a->ui().nickname_input->setText("Alice");
    a->set_nickname();
    dial(*a, *b);
    ASSERT_TRUE(wait_until([&] { return in_call(*b) && b->peer_nickname() == "Alice"; }));
    expect_in_call(*b, caller_addr(*a));
    EXPECT_FALSE(log.has_prefix("Too many waiting connections"));
    // The silent ones are dropped in their own time, and the call carries on.
    for (auto& s : silent) EXPECT_TRUE(closed_by_window(*s));
    a->ui().chat_input->setText("past the crowd");
    a->send_message();
    ASSERT_TRUE(wait_until([&] { return last_line(b->ui().chat_history).text == "Alice: past the crowd"; }));
}

// What a port scanner does: a burst of connections from one machine that connect and
// close at once. A real caller from another machine right after must be answered as
// promptly as ever, not after the gate's idle time-out; a few rounds, since a lost
// wake-up needs an unlucky moment.
TEST(CallControl, ARealCallerIsAnsweredRightAfterABurstOfProbes) {
    ConsoleLog log;
    auto b = open_window(log, true);
    constexpr int PROBES = 200;
    constexpr int ROUNDS = 5;
    // Each probe is dropped, at once or (past the four one machine may keep waiting) by
    // the cap. A gate that has lost its wake-up leaves them queued for a minute.
    const auto dropped = [&] {
        return log.count_prefix("Probe / empty connection from 127.0.0.9:") +
               log.count_prefix("Too many waiting connections from 127.0.0.9 ") +
               log.count_prefix("Peek error from 127.0.0.9:");
    };
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        for (int i = 0; i < PROBES; ++i) {
            Socket probe;
            probe.bind("127.0.0.9", 0);
            probe.set_timeout(5.0);
            probe.connect("127.0.0.1", b->listening_port());
            probe.close();
        }
        ASSERT_TRUE(wait_until([&] { return dropped() == PROBES * (round + 1); }, 20000))
            << dropped() << " of " << PROBES * (round + 1) << " dropped";

        auto caller = std::make_unique<Socket>();
        caller->bind("127.0.0.3", 0);
        caller->set_timeout(10.0);
        caller->connect("127.0.0.1", b->listening_port());
        send_raw(*caller, encode_packet(DataPacketType::NICKNAME, "Carol"));
        const QString addr = QStringLiteral("127.0.0.3:%1").arg(caller->local_address().port);
        // Generous against a loaded machine; the fault held the caller for a minute.
        ASSERT_TRUE(wait_until([&] { return in_call(*b) && b->peer_nickname() == "Carol"; }, 15000))
            << lines_naming(log, addr);
        expect_in_call(*b, addr);
        PeerSocket peer(std::move(caller));
        const auto [type, payload] = receive_skipping_media(peer);
        EXPECT_EQ(type, DataPacketType::NICKNAME);
        EXPECT_EQ(payload, "Anonymous");
        peer.close();
        ASSERT_TRUE(wait_until([&] { return !in_call(*b); }, 15000));
    }
}

// Calls by IPv6 address (bare and in brackets) and by a name that has both families,
// each way round, with chat; the dual-stack listener takes IPv4 callers as before.
TEST(CallControl, CallsByIpv6AndByNameCarryChatBothWays) {
    const struct {
        const char* typed;
        const char* seen_as;  // how the callee names the caller's address, %1 the port
        const char* dialled;  // how the caller names the callee's address, %1 the port
    } cases[] = {
        {"::1", "[::1]:%1", "[::1]:%1"},
        {"[::1]", "[::1]:%1", "[::1]:%1"},
        {"127.0.0.1", "127.0.0.1:%1", "127.0.0.1:%1"},
    };
    ConsoleLog log;
    auto a = open_window(log, true);
    auto b = open_window(log, true);
    int round = 0;
    for (const auto& c : cases) {
        for (const bool a_calls : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.typed << (a_calls ? " A→B" : " B→A"));
            Vostrel& from = a_calls ? *a : *b;
            Vostrel& to = a_calls ? *b : *a;
            dial(from, to, QString::fromUtf8(c.typed));
            ASSERT_TRUE(wait_until([&] { return in_call(from) && in_call(to); }, 15000))
                << from.ui().status_label->text().toStdString();
            const int caller_port = from.calls().current()->local_address().value().port;
            expect_in_call(to, QString::fromUtf8(c.seen_as).arg(caller_port));
            EXPECT_EQ(from.ui().status_label->text().toStdString(),
                      QStringLiteral("Status: ✅  Call active — %1")
                          .arg(QString::fromUtf8(c.dialled).arg(to.listening_port()))
                          .toStdString());
            const QString line = QStringLiteral("over %1, round %2").arg(QString::fromUtf8(c.typed)).arg(round++);
            from.ui().chat_input->setText(line);
            from.send_message();
            ASSERT_TRUE(wait_until([&] { return last_line(to.ui().chat_history).text.endsWith(line); }));
            to.ui().chat_input->setText(line + " back");
            to.send_message();
            ASSERT_TRUE(wait_until([&] { return last_line(from.ui().chat_history).text.endsWith(line + " back"); }));
            QTest::mouseClick(from.ui().disconnect_button, Qt::LeftButton);
            ASSERT_TRUE(wait_until([&] { return !in_call(from) && !in_call(to); }, 15000));
        }
    }
    // A name with both families: the call goes through whichever the resolver offers first.
    dial(*a, *b, QStringLiteral("localhost"));
    ASSERT_TRUE(wait_until([&] { return in_call(*a) && in_call(*b); }, 15000))
        << a->ui().status_label->text().toStdString();
    EXPECT_EQ(a->ui().status_label->text().toStdString(),
              QStringLiteral("Status: ✅  Call active — localhost:%1").arg(b->listening_port()).toStdString());
    a->ui().chat_input->setText("by name");
    a->send_message();
    ASSERT_TRUE(wait_until([&] { return last_line(b->ui().chat_history).text.endsWith("by name"); }));
}

// What the Peer IP field will not dial, and a name that is not found.
TEST(CallControl, MalformedAddressesAndUnknownNamesNeverDial) {
    ConsoleLog log;
    auto a = open_window(log, false);
    a->ui().peer_port_input->setText(QStringLiteral("8765"));
    for (const char* typed : {"10.0.0.2:8765", "10.0.0", "[::1", "fe80::1%", "peer box", "10.0.0.256"}) {
        SCOPED_TRACE(typed);
        a->ui().peer_ip_input->setText(QString::fromUtf8(typed));
        QTest::mouseClick(a->ui().connect_button, Qt::LeftButton);
        EXPECT_EQ(a->ui().status_label->text().toStdString(),
                  QStringLiteral("Status: ❌  Not an IP address or host name: %1").arg(typed).toStdString());
        EXPECT_EQ(a->calls().current(), nullptr);
        EXPECT_TRUE(a->ui().connect_button->isEnabled());
    }
    // A label over 63 characters: the resolver refuses it without asking the network.
    const QString name = QString(64, 'x') + QStringLiteral(".invalid");
    a->ui().peer_ip_input->setText(name);
    QTest::mouseClick(a->ui().connect_button, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return a->calls().current() == nullptr; }, 15000));
    const QString status = a->ui().status_label->text();
    const QString head = QStringLiteral("Status: ❌  Cannot find %1: ").arg(name);
    EXPECT_TRUE(status.startsWith(head)) << status.toStdString();
    EXPECT_GT(status.size(), head.size()) << "the resolver's words are missing";
    EXPECT_TRUE(a->ui().connect_button->isEnabled());
}

TEST(CallControl, ApplyPortChecksItsInputAndLeavesACallRunning) {
    ConsoleLog log;
    auto a = open_window(log, false);
    auto b = open_window(log, true);
    const int old_port = b->listening_port();
    auto* apply = b->findChild<QPushButton*>("apply_btn");
    ASSERT_NE(apply, nullptr);

    for (const char* bad : {"80", "70000", "abc", "", "1023", "65536"}) {
        SCOPED_TRACE(bad);
        const ServerListener* listener = b->listener();
        b->ui().port_input->setText(bad);
        QTest::mouseClick(apply, Qt::LeftButton);
        EXPECT_EQ(b->ui().status_label->text().toStdString(), "Status: ❌ Invalid port (must be 1024–65535)");
        EXPECT_EQ(b->listening_port(), old_port);
        EXPECT_EQ(store().value("server_port").toInt(), old_port);
        EXPECT_EQ(b->listener(), listener);
        EXPECT_EQ(b->ui().peer_port_input->text(), QString::number(old_port));
    }

    dial(*a, *b);
    ASSERT_TRUE(wait_until([&] { return in_call(*b); }));
    const Call* call = b->calls().current();

    const int new_port = testing_support::free_tcp_port();
    b->ui().port_input->setText(QStringLiteral(" %1 ").arg(new_port));
    QTest::mouseClick(apply, Qt::LeftButton);
    EXPECT_EQ(b->ui().status_label->text(), QStringLiteral("Status: Server restarted on port %1").arg(new_port));
    EXPECT_EQ(b->listening_port(), new_port);
    EXPECT_EQ(b->ui().peer_port_input->text(), QString::number(new_port));
    EXPECT_EQ(store().value("server_port").toInt(), new_port);
    ASSERT_TRUE(
        wait_until([&] { return log.contains(QStringLiteral("✓ Server listening on port %1").arg(new_port)); }));

    // The call is untouched by the restart.
    EXPECT_EQ(b->calls().current(), call);
    a->ui().chat_input->setText("across the restart");
    a->send_message();
    ASSERT_TRUE(wait_until([&] { return last_line(b->ui().chat_history).text == "Anonymous: across the restart"; }));
    EXPECT_EQ(b->ui().status_label->text(), QStringLiteral("Status: Server restarted on port %1").arg(new_port));

    // The old port is closed, the new one answers calls.
    Socket old_probe;
    old_probe.set_timeout(5.0);
    EXPECT_THROW(old_probe.connect("127.0.0.1", old_port), SocketError);
    auto c = open_window(log, false);
    c->use_identity(a->calls().identity());  // from A's host, answered as A (see SecondCallerReplacesTheCall)
    dial(*c, *b);
    ASSERT_TRUE(in_call(*c));
}

struct DialCase {
    const char* ip;
    QString port;
    QString status_prefix;
    bool dials;  // an attempt is made (its outcome arrives later); else refused at once
};

TEST(CallControl, CallChecksItsInputAndReportsFailures) {
    ConsoleLog log;
    auto w = open_window(log, false);
    const QString closed_port = QString::number(testing_support::free_tcp_port());
    const QString bad_port = "Status: ❌ Invalid port (must be 1–65535)";
    const std::vector<DialCase> cases{
        {"", "abc", bad_port, false},  // the port is looked at first
        {"127.0.0.1", "", bad_port, false},
        {"", " 8765 ", "Status: ❌ Enter peer IP address first", false},
        {"   ", "8765", "Status: ❌ Enter peer IP address first", false},
        // Every number outside the range gets the same words, before any attempt.
        {"127.0.0.1", "0", bad_port, false},
        {"127.0.0.1", "65536", bad_port, false},
        {"127.0.0.1", "70000", bad_port, false},
        {"127.0.0.1", "99999999999999999999", bad_port, false},
        {"127.0.0.1", "-5", bad_port, false},
        {"127.0.0.1", "87 65", bad_port, false},
        {"127.0.0.1", closed_port, "Status: ❌ Connection refused — is the app running on the peer?", true},
    };
    for (const DialCase& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " / " + c.port.toStdString());
        w->ui().peer_ip_input->setText(c.ip);
        w->ui().peer_port_input->setText(c.port);
        QTest::mouseClick(w->ui().connect_button, Qt::LeftButton);
        if (!c.dials) {
            EXPECT_EQ(w->calls().current(), nullptr) << "a call was dialled";
            EXPECT_EQ(w->ui().status_label->text(), c.status_prefix);
        }
        // The attempt runs beside the window; wait for its outcome.
        EXPECT_TRUE(wait_until([&] { return w->calls().current() == nullptr; }));
        EXPECT_TRUE(w->ui().status_label->text().startsWith(c.status_prefix))
            << w->ui().status_label->text().toStdString();
        EXPECT_TRUE(w->ui().connect_button->isEnabled());
        EXPECT_FALSE(in_call(*w));
        EXPECT_EQ(w->ui().chat_history->toPlainText(), "");
    }
}

// A loopback listener whose accept queue is full drops further SYNs: a connect to it
// hangs until its time-out, as towards an address that never answers.
struct UnansweringPort {
    Socket full;
    std::vector<std::unique_ptr<Socket>> queued;
    int port = 0;

    UnansweringPort() {
        full.bind("127.0.0.1", 0);
        full.listen(0);
        port = full.local_address().port;
        for (int i = 0; i < 16; ++i) {
            auto s = std::make_unique<Socket>();
            s->set_timeout(0.5);
            try {
                s->connect("127.0.0.1", port);
            } catch (const SocketError& e) {
                EXPECT_EQ(e.kind(), SocketErrorKind::TimedOut) << e.what();
                break;
            }
            queued.push_back(std::move(s));
        }
    }
};

TEST(CallControl, ADialRunsBesideTheWindowAndHangUpCancelsIt) {
    UnansweringPort nobody;
    ConsoleLog log;
    auto w = open_window(log, false);
    w->ui().peer_ip_input->setText(" 127.0.0.1 ");
    w->ui().peer_port_input->setText(QString::number(nobody.port));

    QTest::mouseClick(w->ui().connect_button, Qt::LeftButton);
    const QString connecting = QStringLiteral("Status: Connecting to 127.0.0.1:%1…").arg(nobody.port);
    EXPECT_EQ(w->ui().status_label->text(), connecting);
    EXPECT_FALSE(w->ui().connect_button->isEnabled());
    EXPECT_TRUE(w->ui().disconnect_button->isEnabled());
    ASSERT_NE(w->calls().current(), nullptr);

    // The event loop runs while the dial is pending: a timer fires before it ends.
    bool fired = false;
    Call::State state_when_fired = Call::State::Ended;
    QTimer::singleShot(50, w.get(), [&] {
        fired = true;
        state_when_fired = w->calls().current() ? w->calls().current()->state() : Call::State::Ended;
    });
    ASSERT_TRUE(wait_until([&] { return fired; }));
    EXPECT_EQ(state_when_fired, Call::State::Dialling);
    EXPECT_EQ(w->ui().status_label->text(), connecting);

    QTest::mouseClick(w->ui().disconnect_button, Qt::LeftButton);
    EXPECT_EQ(w->ui().status_label->text().toStdString(), "Status: Call cancelled");
    EXPECT_TRUE(w->ui().connect_button->isEnabled());
    EXPECT_FALSE(w->ui().disconnect_button->isEnabled());
    EXPECT_EQ(w->calls().current(), nullptr);
    EXPECT_EQ(w->ui().chat_history->toPlainText(), "");

    // A second dial runs into the time-out. The cancelled one ends first, and its late
    // result changes nothing: the time-out text is the second dial's, shown once.
    QTest::mouseClick(w->ui().connect_button, Qt::LeftButton);
    const Call* second = w->calls().current();
    ASSERT_NE(second, nullptr);
    QStringList statuses;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (statuses.isEmpty() || statuses.last() != w->ui().status_label->text())
            statuses << w->ui().status_label->text();
    });
    watch.start(5);
    ASSERT_TRUE(wait_until([&] { return w->calls().current() == nullptr; }, 40000));
    watch.stop();
    const QString timed_out = QStringLiteral("Status: ❌ Timed out connecting to 127.0.0.1:%1").arg(nobody.port);
    EXPECT_EQ(statuses, QStringList({connecting, timed_out}));
    EXPECT_TRUE(w->ui().connect_button->isEnabled());
    EXPECT_FALSE(w->ui().disconnect_button->isEnabled());
    EXPECT_FALSE(in_call(*w));
}

TEST(CallControl, ListenPortHeldElsewhereIsAServerError) {
    Socket holder;
    holder.bind("0.0.0.0", 0);
    holder.listen(1);
    const int port = holder.local_address().port;
    store().setValue("server_port", port);

    ConsoleLog log;
    Vostrel w;
    ASSERT_TRUE(wait_until([&] { return log.has_prefix("Server error: "); }));
    ASSERT_NE(w.listener(), nullptr);
    EXPECT_TRUE(wait_until([&] { return !w.listener()->isRunning(); }));
    const QString error = w.listener()->listen_error();
    ASSERT_FALSE(error.isEmpty());
    const QString cannot = QStringLiteral("Status: ❌  Cannot listen on port %1: %2").arg(port).arg(error);
    ASSERT_TRUE(wait_until([&] { return w.ui().status_label->text() == cannot; }))
        << w.ui().status_label->text().toStdString();
    // Device detection later writes its own status; it must not claim that we listen.
    ASSERT_TRUE(wait_for_detection(log, 0));
    EXPECT_FALSE(w.ui().status_label->text().contains("awaiting peer")) << w.ui().status_label->text().toStdString();
}

TEST(CallControl, ClosingDuringACallEndsItAndStopsListening) {
    ConsoleLog log;
    auto a = open_window(log, false);
    auto b = open_window(log, true);
    dial(*a, *b);
    ASSERT_TRUE(wait_until([&] { return in_call(*b); }));
    const int b_port = b->listening_port();

    b->close();
    EXPECT_FALSE(in_call(*b));
    EXPECT_EQ(b->calls().current(), nullptr);
    EXPECT_EQ(b->listener(), nullptr);
    EXPECT_TRUE(store().value("auto_answer").toBool());
    ASSERT_TRUE(wait_until([&] { return !in_call(*a); }));
    EXPECT_EQ(a->ui().status_label->text(), "Status: 📵  Anonymous hung up");
    Socket probe;
    probe.set_timeout(5.0);
    EXPECT_THROW(probe.connect("127.0.0.1", b_port), SocketError);
}

// --- consent to incoming calls --------------------------------------------------------

QAbstractButton* box_button(const Vostrel& w, const QString& caption) {
    for (QAbstractButton* button : w.ui().incoming_call_box->buttons()) {
        if (button->text().remove('&') == caption) return button;
    }
    return nullptr;
}

TEST(CallConsent, RingsUntilAcceptedWithoutTouchingTheCaller) {
    ConsoleLog log;
    auto a = open_window(log, false);
    auto b = open_window(log, false);
    a->ui().nickname_input->setText("Alice");
    a->set_nickname();
    b->ui().nickname_input->setText("Bob");
    b->set_nickname();

    dial(*a, *b);
    // The caller rings until the callee answers.
    ASSERT_NE(a->calls().current(), nullptr);
    EXPECT_EQ(a->calls().current()->state(), Call::State::RingingOut);
    EXPECT_EQ(a->ui().status_label->text(),
              QStringLiteral("Status: 📞  Ringing 127.0.0.1:%1…").arg(b->listening_port()));
    const QString a_addr = caller_addr(*a);
    ASSERT_TRUE(wait_until([&] { return b->ui().incoming_call_box != nullptr; }));
    QMessageBox* box = b->ui().incoming_call_box;
    EXPECT_EQ(box->windowTitle(), "Incoming Call");
    EXPECT_EQ(box->text(), QStringLiteral("Incoming call from Alice (%1).").arg(a_addr));
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(b->ui().status_label->text(), QStringLiteral("Status: 📞  Incoming call from %1…").arg(a_addr));
    QStringList captions;
    for (QAbstractButton* button : box->buttons()) captions << button->text().remove('&');
    captions.sort();
    EXPECT_EQ(captions, QStringList({"Accept", "Decline"}));
    // Non-modal: the window goes on working.
    EXPECT_TRUE(box->isVisible());
    EXPECT_FALSE(box->isModal());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_FALSE(in_call(*b));
    EXPECT_TRUE(b->ui().connect_button->isEnabled());

    // The name was read to be shown, but not taken as the peer's yet: that waits for Accept.
    EXPECT_EQ(b->peer_nickname(), "Peer");
    // Nothing was sent: the caller has not heard a name.
    EXPECT_FALSE(wait_until([&] { return a->peer_nickname() != "Peer"; }, 300));

    QTest::mouseClick(box_button(*b, "Accept"), Qt::LeftButton);
    EXPECT_EQ(b->ui().incoming_call_box, nullptr);
    EXPECT_EQ(b->calls().ringing(), nullptr);
    expect_in_call(*b, a_addr);
    ASSERT_TRUE(wait_until([&] { return b->peer_nickname() == "Alice" && a->peer_nickname() == "Bob"; }));
    expect_in_call(*a, QStringLiteral("127.0.0.1:%1").arg(b->listening_port()));
    a->ui().chat_input->setText("hi");
    a->send_message();
    ASSERT_TRUE(wait_until([&] { return last_line(b->ui().chat_history).text == "Alice: hi"; }));
}

struct FirstPacketCase {
    const char* name;
    QByteArray first;                              // what the caller sends before anything else
    QString prompt;                                // %1: the caller's address
    std::function<bool(const Vostrel&)> received;  // the first packet reached the call once accepted
};

TEST(CallConsent, ThePromptNamesTheCallerFromItsFirstPacket) {
    const QString long_name(2000, QChar('x'));
    const std::vector<FirstPacketCase> cases{
        {"nickname", encode_packet(DataPacketType::NICKNAME, "Carol"), "Incoming call from Carol (%1).",
         [](const Vostrel& w) { return w.peer_nickname() == "Carol"; }},
        {"markup stays text", encode_packet(DataPacketType::NICKNAME, "<b>Eve</b>"),
         "Incoming call from <b>Eve</b> (%1).", [](const Vostrel& w) { return w.peer_nickname() == "<b>Eve</b>"; }},
        // Longer than the gate reads: the call reads it as before, and keeps the name short.
        {"nickname too long to read first", encode_packet(DataPacketType::NICKNAME, long_name.toUtf8()),
         "Incoming call from %1.",
         [](const Vostrel& w) { return w.peer_nickname() == QString(63, QChar('x')) + QStringLiteral("…"); }},
        {"chat first", encode_packet(DataPacketType::CHAT, "hello"), "Incoming call from %1.",
         [](const Vostrel& w) { return last_line(w.ui().chat_history).text == "Peer: hello"; }},
    };
    ConsoleLog log;
    auto b = open_window(log, false);
    for (const FirstPacketCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto caller = raw_caller(*b, c.first);
        const QString addr = local_addr(*caller);
        ASSERT_TRUE(wait_until([&] { return b->ui().incoming_call_box != nullptr; }));
        EXPECT_EQ(b->ui().incoming_call_box->text(), c.prompt.arg(addr));
        EXPECT_EQ(b->ui().incoming_call_box->textFormat(), Qt::PlainText);
        QTest::mouseClick(box_button(*b, "Accept"), Qt::LeftButton);
        EXPECT_TRUE(wait_until([&] { return c.received(*b); })) << b->peer_nickname().toStdString();
        b->disconnect_peer();
    }
}

struct UnansweredCase {
    const char* name;
    std::function<void(Vostrel&)> answer;  // how the ring ends
    QString console;                       // with {addr}
    QString status;
};

TEST(CallConsent, DeclinedOrMissedRingLeavesTheCallerWithALoss) {
    const std::vector<UnansweredCase> cases{
        {"declined", [](Vostrel& w) { QTest::mouseClick(box_button(w, "Decline"), Qt::LeftButton); },
         "Incoming call from %1 declined", "Status: Declined call from %1"},
        {"escape declines", [](Vostrel& w) { QTest::keyClick(w.ui().incoming_call_box, Qt::Key_Escape); },
         "Incoming call from %1 declined", "Status: Declined call from %1"},
        {"not answered", [](Vostrel&) {}, "Incoming call from %1 not answered", "Status: Missed call from %1"},
    };
    for (const UnansweredCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleLog log;
        auto a = open_window(log, false);
        auto b = open_window(log, false);
        b->calls().set_ring_timeout_ms(400);  // the "not answered" case; the others end before it
        if (QString(c.name) != "not answered") b->calls().set_ring_timeout_ms(60000);

        dial(*a, *b);
        const QString a_addr = caller_addr(*a);
        ASSERT_TRUE(wait_until([&] { return b->ui().incoming_call_box != nullptr; }));
        const QPointer<QMessageBox> box = b->ui().incoming_call_box;
        c.answer(*b);
        ASSERT_TRUE(wait_until([&] { return log.contains(c.console.arg(a_addr)); }));
        EXPECT_EQ(b->ui().status_label->text(), c.status.arg(a_addr));
        EXPECT_EQ(b->calls().ringing(), nullptr);
        EXPECT_TRUE(wait_until([&] { return box.isNull(); }));
        expect_idle(*b);
        if (QString(c.name) == "not answered") {
            // A missed call stays in the history with the caller's name and the time.
            const QRegularExpression missed(
                QStringLiteral("^--- Missed call from Anonymous \\(%1\\) at \\d\\d:\\d\\d ---$")
                    .arg(QRegularExpression::escape(a_addr)));
            EXPECT_TRUE(missed.match(history_words(b->ui().chat_history)).hasMatch())
                << b->ui().chat_history->toPlainText().toStdString();
            b->ui().chat_history->clear();
        } else {
            EXPECT_EQ(b->ui().chat_history->toPlainText(), "");
        }

        // The caller rang until the callee closed without a word.
        ASSERT_TRUE(wait_until([&] { return a->calls().current() == nullptr; }));
        const QString b_addr = QStringLiteral("127.0.0.1:%1").arg(b->listening_port());
        EXPECT_EQ(a->ui().status_label->text().toStdString(),
                  QStringLiteral("Status: ❌  Call declined or missed by %1").arg(b_addr).toStdString());
        EXPECT_EQ(last_line(a->ui().chat_history).text,
                  QStringLiteral("--- Call declined or missed by %1 ---").arg(b_addr));
        EXPECT_EQ(last_line(a->ui().chat_history).color, QColor("red"));
        EXPECT_FALSE(a->ui().chat_history->toPlainText().contains("Connected to"));
        expect_idle(*a);
    }
}

// A caller who gives up while it rings: the ring ends at once (no waiting for the
// time-out), and the call is in the history as missed, with the caller's name.
TEST(CallConsent, ACallerWhoGivesUpWhileItRingsIsAMissedCall) {
    const auto hang_up = [](std::unique_ptr<Socket>& s) { s->close(); };
    const auto reset = [](std::unique_ptr<Socket>& s) {
        const linger hard_close{1, 0};
        s->set_option_raw(SOL_SOCKET, SO_LINGER, &hard_close, sizeof hard_close);
        s->close();
    };
    const QByteArray junk(16 * 1024, 'j');  // a first byte that is no packet type
    struct Case {
        const char* name;
        QByteArray first;  // what it sends before the window rings
        QByteArray then;   // what it sends while it rings, left unread
        std::function<void(std::unique_ptr<Socket>&)> give_up;
        QString nickname;  // the name the history gives the caller; empty: its address alone
    };
    const QByteArray carol = encode_packet(DataPacketType::NICKNAME, "Carol");
    const std::vector<Case> cases{
        {"hangs up", carol, {}, hang_up, "Carol"},
        {"connection reset", carol, {}, reset, "Carol"},
        // The end of the stream behind unread bytes is seen as promptly as a bare one.
        {"name, 16 KiB more, hangs up", carol, junk, hang_up, "Carol"},
        {"name and 16 KiB at once, hangs up", carol + junk, {}, hang_up, "Carol"},
        {"16 KiB of junk, hangs up", junk, {}, hang_up, ""},
        {"name, 16 KiB more, reset", carol, junk, reset, "Carol"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleLog log;
        auto b = open_window(log, false);
        b->calls().set_ring_timeout_ms(60000);
        auto caller = raw_caller(*b, c.first);
        const QString addr = local_addr(*caller);
        ASSERT_TRUE(wait_until([&] { return b->ui().incoming_call_box != nullptr; }));
        const QPointer<QMessageBox> box = b->ui().incoming_call_box;
        if (!c.then.isEmpty()) send_raw(*caller, c.then);
        c.give_up(caller);
        // Generous against a loaded machine; the watch itself looks ten times a second.
        ASSERT_TRUE(wait_until(
            [&] { return log.contains(QStringLiteral("Incoming call from %1 ended by the caller").arg(addr)); }, 5000));
        EXPECT_EQ(b->ui().status_label->text(), QStringLiteral("Status: Missed call from %1").arg(addr));
        EXPECT_EQ(b->calls().ringing(), nullptr);
        EXPECT_TRUE(wait_until([&] { return box.isNull(); }));
        const QString caller_text =
            QRegularExpression::escape(c.nickname.isEmpty() ? addr : QStringLiteral("%1 (%2)").arg(c.nickname, addr));
        const QRegularExpression missed(
            QStringLiteral("^--- Missed call from %1 at \\d\\d:\\d\\d ---$").arg(caller_text));
        EXPECT_TRUE(missed.match(history_words(b->ui().chat_history)).hasMatch())
            << b->ui().chat_history->toPlainText().toStdString();
        expect_idle(*b);
    }
    // A caller still there keeps ringing: extra bytes it sends do not end the ring.
    ConsoleLog log;
    auto b = open_window(log, false);
    b->calls().set_ring_timeout_ms(60000);
    auto caller = raw_caller(*b, encode_packet(DataPacketType::NICKNAME, "Dave"));
    ASSERT_TRUE(wait_until([&] { return b->ui().incoming_call_box != nullptr; }));
    const QByteArray chat = encode_packet(DataPacketType::CHAT, "hello?");
    caller->send_all(chat.constData(), size_t(chat.size()));
    bool waited = false;
    QTimer::singleShot(1000, b.get(), [&] { waited = true; });
    ASSERT_TRUE(wait_until([&] { return waited; }));
    EXPECT_NE(b->calls().ringing(), nullptr);
    EXPECT_NE(b->ui().incoming_call_box, nullptr);
}

// A callee played by a raw socket: it sees exactly what the ringing caller sends.
struct RawCallee {
    Socket listener;
    std::shared_ptr<PeerSocket> peer;
    QString addr;

    RawCallee() {
        listener.bind("127.0.0.1", 0);
        listener.listen(1);
        listener.set_timeout(0.05);
        addr = QStringLiteral("127.0.0.1:%1").arg(listener.local_address().port);
    }
    // Runs the event loop until the caller's connection has been accepted.
    bool accept() {
        return wait_until([&] {
            try {
                peer = std::make_shared<PeerSocket>(listener.accept());
                return true;
            } catch (const SocketError&) {
                return false;
            }
        });
    }
    // Every packet that has arrived by now, without waiting for more.
    std::vector<std::pair<DataPacketType, QByteArray>> drain() {
        std::vector<std::pair<DataPacketType, QByteArray>> packets;
        char byte;
        peer->sock->set_timeout(0.01);
        for (;;) {
            try {
                if (peer->sock->peek(&byte, 1) == 0) break;
            } catch (const SocketError&) {
                break;
            }
            peer->sock->set_timeout(5.0);
            packets.push_back(peer->receive_data());
            peer->sock->set_timeout(0.01);
        }
        return packets;
    }
};

TEST(CallRinging, TheCallerSendsOnlyItsNameUntilTheCalleeSpeaks) {
    ConsoleLog log;
    auto w = open_window(log, false);
    w->ui().nickname_input->setText("Alice");
    w->set_nickname();
    RawCallee callee;
    w->calls().set_identity(nullptr);  // the callee speaks only the original format: no handshake
    w->ui().peer_ip_input->setText("127.0.0.1");
    w->ui().peer_port_input->setText(callee.addr.section(':', 1));
    QTest::mouseClick(w->ui().connect_button, Qt::LeftButton);
    ASSERT_TRUE(callee.accept());

    const QString ringing = QStringLiteral("Status: 📞  Ringing %1…").arg(callee.addr);
    ASSERT_TRUE(wait_until([&] { return w->ui().status_label->text() == ringing; }));
    EXPECT_FALSE(w->ui().send_button->isEnabled());
    EXPECT_TRUE(w->ui().disconnect_button->isEnabled());
    EXPECT_FALSE(w->ui().connect_button->isEnabled());
    EXPECT_FALSE(in_call(*w));
    EXPECT_EQ(peer_list_text(*w), "(not connected)");
    // Typing a line while it rings sends nothing and shows nothing.
    w->ui().chat_input->setText("too early");
    w->send_message();
    EXPECT_EQ(w->ui().chat_history->toPlainText(), "");

    // Long enough for a sender to have made many passes (one every 67 ms) had media
    // started: still only the name has come.
    bool waited = false;
    QTimer::singleShot(1000, w.get(), [&] { waited = true; });
    ASSERT_TRUE(wait_until([&] { return waited; }));
    const auto before_answer = callee.drain();
    ASSERT_EQ(before_answer.size(), 1u);
    EXPECT_EQ(before_answer[0], std::make_pair(DataPacketType::NICKNAME, QByteArray("Alice")));
    EXPECT_EQ(w->ui().status_label->text(), ringing);

    // The callee answers with its name: the call is active and its media start.
    callee.peer->send_data("Bob", DataPacketType::NICKNAME);
    // (The name that made the call active is shown as soon as the window has taken it.)
    ASSERT_TRUE(wait_until([&] { return in_call(*w) && peer_list_text(*w) == "👤  Bob  (connected)"; }));
    expect_in_call(*w, callee.addr);
    EXPECT_TRUE(w->calls().current()->media_running());
    EXPECT_TRUE(w->ui().record_button->isEnabled());
    w->ui().chat_input->setText("now");
    w->send_message();
    callee.peer->sock->set_timeout(10.0);
    EXPECT_EQ(receive_skipping_media(*callee.peer), std::make_pair(DataPacketType::CHAT, QByteArray("now")));
}

TEST(CallRinging, HangUpWhileRingingEndsTheCallAtBothEnds) {
    ConsoleLog log;
    auto w = open_window(log, false);
    RawCallee callee;
    w->calls().set_identity(nullptr);  // the callee speaks only the original format: no handshake
    w->ui().peer_ip_input->setText("127.0.0.1");
    w->ui().peer_port_input->setText(callee.addr.section(':', 1));
    QTest::mouseClick(w->ui().connect_button, Qt::LeftButton);
    ASSERT_TRUE(callee.accept());
    ASSERT_TRUE(
        wait_until([&] { return w->calls().current() && w->calls().current()->state() == Call::State::RingingOut; }));

    QTest::mouseClick(w->ui().disconnect_button, Qt::LeftButton);
    expect_idle(*w);
    EXPECT_EQ(w->ui().status_label->text(),
              QStringLiteral("Status: Disconnected — listening on port %1").arg(w->listening_port()));
    // The callee sees the name, then the end of the stream.
    callee.peer->sock->set_timeout(10.0);
    EXPECT_EQ(callee.peer->receive_data().first, DataPacketType::NICKNAME);
    EXPECT_THROW(callee.peer->receive_data(), SocketError);
}

TEST(CallConsent, CallInProgressSurvivesADeclinedRing) {
    ConsoleLog log;
    auto a = open_window(log, false);
    auto b = open_window(log, true);
    auto c = open_window(log, false);
    dial(*a, *b);
    ASSERT_TRUE(wait_until([&] { return in_call(*b) && b->peer_nickname() == "Anonymous"; }));
    const Call* call = b->calls().current();
    b->ui().auto_answer_checkbox->setChecked(false);

    dial(*c, *b);
    const QString c_addr = caller_addr(*c);
    ASSERT_TRUE(wait_until([&] { return b->ui().incoming_call_box != nullptr; }));
    EXPECT_EQ(b->ui().incoming_call_box->text(),
              QStringLiteral("Incoming call from Anonymous (%1).\nAccepting ends the current call.").arg(c_addr));
    // The call goes on while it rings.
    a->ui().chat_input->setText("during the ring");
    a->send_message();
    ASSERT_TRUE(wait_until([&] { return last_line(b->ui().chat_history).text == "Anonymous: during the ring"; }));

    QTest::mouseClick(box_button(*b, "Decline"), Qt::LeftButton);
    EXPECT_EQ(b->ui().status_label->text(), QStringLiteral("Status: Declined call from %1").arg(c_addr));
    EXPECT_EQ(b->calls().current(), call);
    EXPECT_TRUE(b->ui().disconnect_button->isEnabled());
    ASSERT_TRUE(wait_until([&] { return !in_call(*c); }));
    EXPECT_TRUE(in_call(*a));
    a->ui().chat_input->setText("after the ring");
    a->send_message();
    ASSERT_TRUE(wait_until([&] { return last_line(b->ui().chat_history).text == "Anonymous: after the ring"; }));
}

TEST(CallConsent, AcceptingDuringACallReplacesIt) {
    ConsoleLog log;
    auto a = open_window(log, false);
    auto b = open_window(log, true);
    auto c = open_window(log, false);
    dial(*a, *b);
    ASSERT_TRUE(wait_until([&] { return in_call(*b); }));
    b->ui().auto_answer_checkbox->setChecked(false);
    dial(*c, *b);
    const QString c_addr = caller_addr(*c);
    ASSERT_TRUE(wait_until([&] { return b->ui().incoming_call_box != nullptr; }));
    QTest::mouseClick(box_button(*b, "Accept"), Qt::LeftButton);
    EXPECT_TRUE(log.contains("Replacing existing connection"));
    expect_in_call(*b, c_addr);
    ASSERT_TRUE(wait_until([&] { return !in_call(*a); }));
    EXPECT_EQ(a->ui().status_label->text(), "Status: 📵  Anonymous hung up");
}

TEST(CallConsent, FurtherCallerWhileRingingIsClosedAtOnce) {
    ConsoleLog log;
    auto a = open_window(log, false);
    auto b = open_window(log, false);
    dial(*a, *b);
    const QString a_addr = caller_addr(*a);
    ASSERT_TRUE(wait_until([&] { return b->ui().incoming_call_box != nullptr; }));

    auto intruder = raw_caller(*b, encode_packet(DataPacketType::NICKNAME, "Mallory"));
    const QString intruder_addr = local_addr(*intruder);
    ASSERT_TRUE(closed_by_window(*intruder));
    EXPECT_TRUE(log.contains(QStringLiteral("Busy — declined %1").arg(intruder_addr)));
    // The first caller still rings.
    ASSERT_NE(b->ui().incoming_call_box, nullptr);
    EXPECT_EQ(b->calls().ringing()->peer_addr(), a_addr);
    EXPECT_EQ(b->ui().status_label->text(), QStringLiteral("Status: 📞  Incoming call from %1…").arg(a_addr));
    QTest::mouseClick(box_button(*b, "Accept"), Qt::LeftButton);
    expect_in_call(*b, a_addr);
}

TEST(CallConsent, SettingIsReadAtStartAndWrittenAtClose) {
    ConsoleLog log;
    {
        auto w = open_window(log, false);
        EXPECT_EQ(w->ui().auto_answer_checkbox->text(), "Answer incoming calls automatically");
        EXPECT_FALSE(store().contains("auto_answer"));
        w->close();
        EXPECT_EQ(store().value("auto_answer"), QVariant(false));
    }
    store().setValue("auto_answer", true);
    store().setValue("server_port", testing_support::free_tcp_port());
    Vostrel w;
    EXPECT_TRUE(w.calls().auto_answer());
    EXPECT_TRUE(w.ui().auto_answer_checkbox->isChecked());
    w.ui().auto_answer_checkbox->setChecked(false);
    w.close();
    EXPECT_EQ(store().value("auto_answer"), QVariant(false));
}

// --- raw hostile peers --------------------------------------------------------------

QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) out.append(static_cast<char>(v));
    return out;
}

TEST(CallHostilePeer, ProtocolFailuresEndTheCall) {
    const std::vector<std::pair<QByteArray, QString>> cases{
        {bytes({9, 0, 0, 0, 3}) + "abc", "Listener error: 9 is not a valid DataPacketType"},
        // 4 GiB announced, none sent: the report comes without waiting for (or allocating) it.
        {bytes({2, 0xFF, 0xFF, 0xFF, 0xFF}), "Listener error: packet of 4294967295 bytes exceeds the 16 MiB limit"},
    };
    ConsoleLog log;
    auto w = open_window(log, true);
    for (const auto& [packet, reason] : cases) {
        SCOPED_TRACE(reason.toStdString());
        auto peer = raw_caller(*w, encode_packet(DataPacketType::NICKNAME, "Mallory"));
        ASSERT_TRUE(wait_until([&] { return w->peer_nickname() == "Mallory"; }));
        send_raw(*peer, packet);
        ASSERT_TRUE(wait_until([&] { return !in_call(*w); }));
        EXPECT_EQ(w->ui().status_label->text(), QStringLiteral("Status: ❌  %1").arg(reason));
        EXPECT_EQ(last_line(w->ui().chat_history).text, QStringLiteral("--- %1 ---").arg(reason));
        EXPECT_EQ(last_line(w->ui().chat_history).color, RED);
        expect_idle(*w);
        EXPECT_TRUE(closed_by_window(*peer));
    }
}

TEST(CallHostilePeer, UndecodableTextIsDroppedSilently) {
    ConsoleLog log;
    auto w = open_window(log, true);
    auto peer = raw_caller(*w, encode_packet(DataPacketType::CHAT, "before any name"));
    ASSERT_TRUE(wait_until([&] { return last_line(w->ui().chat_history).text == "Peer: before any name"; }));

    const QString shown = history_words(w->ui().chat_history);
    send_raw(*peer, encode_packet(DataPacketType::CHAT, bytes({0xFF})));
    send_raw(*peer, encode_packet(DataPacketType::CHAT, bytes({'o', 'k', 0xC3})));        // cut multi-byte sequence
    send_raw(*peer, encode_packet(DataPacketType::NICKNAME, bytes({0xC0, 0x80})));        // overlong
    send_raw(*peer, encode_packet(DataPacketType::NICKNAME, bytes({0xED, 0xA0, 0x80})));  // surrogate
    send_raw(*peer, encode_packet(DataPacketType::NICKNAME, " \t "));
    send_raw(*peer, encode_packet(DataPacketType::CHAT, ""));
    // Packets are handled in order: once the empty message shows, the others were dropped.
    // (the blank after the colon is the one in the line's markup)
    ASSERT_TRUE(wait_until([&] { return last_line(w->ui().chat_history).text == "Peer: "; }))
        << w->ui().chat_history->toPlainText().toStdString();
    EXPECT_EQ(history_words(w->ui().chat_history), shown + "\nPeer: ");
    EXPECT_EQ(w->peer_nickname(), "Peer");
    EXPECT_TRUE(in_call(*w));

    // Markup in a name or a message is shown as text.
    send_raw(*peer, encode_packet(DataPacketType::NICKNAME, "<i>M&M's</i>"));
    send_raw(*peer, encode_packet(DataPacketType::CHAT, "\"<b>x</b>\""));
    ASSERT_TRUE(wait_until([&] { return last_line(w->ui().chat_history).text == "<i>M&M's</i>: \"<b>x</b>\""; }));
    EXPECT_EQ(history_words(w->ui().chat_history),
              shown + "\nPeer: \n--- Peer name: <i>M&M's</i> ---\n<i>M&M's</i>: \"<b>x</b>\"");
    EXPECT_EQ(peer_list_text(*w), "👤  <i>M&M's</i>  (connected)");
}

TEST(CallHostilePeer, FloodIsReadWithBoundedMemoryAndNothingLost) {
    ConsoleLog log;
    auto w = open_window(log, true);
    auto peer = raw_caller(*w, encode_packet(DataPacketType::NICKNAME, "Flood"));
    ASSERT_TRUE(wait_until([&] { return w->peer_nickname() == "Flood"; }));
    const std::shared_ptr<const ReceiveBudget> budget = w->calls().current()->receive_budget();

    // 48 MiB of chat payloads the window drops (not UTF-8), then a chat line. Chat goes
    // through the GUI thread; media never does, so only chat can pile up there.
    constexpr int kPackets = 48;
    std::atomic<bool> sent_all{false};
    std::thread sender([&] {
        try {
            for (int i = 0; i < kPackets; ++i) {
                send_raw(*peer, encode_packet(DataPacketType::CHAT, QByteArray(1 << 20, '\xff')));
            }
            send_raw(*peer, encode_packet(DataPacketType::CHAT, "last"));
        } catch (const SocketError&) {
        }
        sent_all = true;
    });
    // A failed check must not leave the sender blocked (nor its thread unjoined).
    const auto stop_sender = qScopeGuard([&] {
        peer->close();
        if (sender.joinable()) sender.join();
    });
    // While the GUI thread handles nothing, the reader stops at the limit…
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!budget->is_waiting() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(budget->is_waiting());
    EXPECT_LE(budget->outstanding(), SocketListener::MAX_PENDING_BYTES + (1 << 20));
    EXPECT_FALSE(sent_all);
    // …and once the window handles its events, everything arrives and is released.
    ASSERT_TRUE(wait_until([&] { return last_line(w->ui().chat_history).text == "Flood: last"; }, 60000));
    EXPECT_EQ(budget->outstanding(), 0);
    EXPECT_TRUE(in_call(*w));
}

}  // namespace
