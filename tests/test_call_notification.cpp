// The desktop notification of a ringing call, against a private session bus of this test
// process and a small notification server on it in place of the desktop's (which this
// machine lacks): what Notify carries, the actions answering the ring, and the notification
// closed however the ring ends.

#include "app/call_notification.h"
#include "tests/call_fixture.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QProcess>
#include <QTimer>

#include <functional>

using namespace call_fixture;
using testing_support::ConsoleLog;
using testing_support::wait_until;

namespace {

// Serves both as the bus name to register and, in invoke(), as the interface of the signal, so it
// has to match the name in the server's Q_CLASSINFO.
const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString PATH = QStringLiteral("/org/freedesktop/Notifications");

// A session bus of the test process's own, started before the first test and addressed
// through DBUS_SESSION_BUS_ADDRESS (the application's session bus connection is made once
// per process, so every case shares it).
class PrivateSessionBus : public testing::Environment {
public:
    void SetUp() override {
        // --nofork keeps the daemon a direct child, so that kill() in TearDown reaches it, and
        // --print-address writes the address that readLine() takes below.
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        // A failed start is only noted in problem here; the fixture's SetUp turns it into a
        // failure of each of its tests, with the text as the message.
        if (!daemon_.waitForStarted(10000) || !daemon_.waitForReadyRead(10000)) {
            problem = QStringLiteral("dbus-daemon did not start (%1): install it with scripts/deps.sh test")
                          .arg(daemon_.errorString());
            return;
        }
        address = QString::fromUtf8(daemon_.readLine()).trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
    }
    void TearDown() override {
        daemon_.kill();
        daemon_.waitForFinished(5000);
    }

    // Static, because the fixture and the server's constructor read these without having the
    // environment object.
    static inline QString address;
    static inline QString problem;

private:
    QProcess daemon_;
};

// The initialiser runs before main, which registers the environment ahead of the test run;
// GoogleTest takes ownership and deletes it. The variable is there only to make that call happen.
[[maybe_unused]] testing::Environment* const bus_environment = testing::AddGlobalTestEnvironment(new PrivateSessionBus);

}  // namespace

// The desktop's notification service as far as a ringing call uses it, on a connection of
// its own; it records what it is asked and can send ActionInvoked.
class TestNotificationServer : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Notification {
        uint id;
        QString app_name;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
    };

    // A named connection is separate from the application's session bus connection, so the calls
    // really pass through the daemon. connectToBus() hands back an existing connection of the same
    // name, so only one server may live at a time.
    explicit TestNotificationServer(QStringList capabilities)
        : capabilities_(std::move(capabilities)),
          bus_(QDBusConnection::connectToBus(PrivateSessionBus::address, QStringLiteral("test-notification-server"))) {
        // The object goes on the bus before the service name, so whoever sees the name already
        // finds the object behind it.
        registered = bus_.isConnected() && bus_.registerObject(PATH, this, QDBusConnection::ExportAllSlots) &&
                     bus_.registerService(SERVICE);
    }
    // Giving the name up matters to the other tests in this process: the next server must be able
    // to claim it, and the test without a service needs it unowned.
    ~TestNotificationServer() override {
        bus_.unregisterService(SERVICE);
        bus_.unregisterObject(PATH);
        QDBusConnection::disconnectFromBus(QStringLiteral("test-notification-server"));
    }

    // Sends the signal for whatever id it is given, even one already closed or not yet answered.
    // The argument types, uint and string, make up the signature a receiver matches.
    void invoke(uint id, const QString& action_key) {
        QDBusMessage signal = QDBusMessage::createSignal(PATH, SERVICE, QStringLiteral("ActionInvoked"));
        signal << id << action_key;
        bus_.send(signal);
    }
    // Notify's answers wait for release_replies().
    bool hold_replies = false;
    // Sends the held answers in the order of their calls and forgets them, so a second call sends
    // nothing twice. hold_replies stays as it was.
    void release_replies() {
        for (const QDBusMessage& reply : held_) bus_.send(reply);
        held_.clear();
    }

    bool registered = false;
    std::vector<Notification> notified;
    std::vector<uint> closed;

public slots:
    QStringList GetCapabilities() { return capabilities_; }

    // The parameter types form the D-Bus signature by which Qt finds this slot for a call, so the
    // unused ones have to stay. The call is recorded before it is answered, so notified can grow
    // while the caller still has no id.
    uint Notify(const QString& app_name, uint /*replaces_id*/, const QString& /*app_icon*/, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int /*expire_timeout*/) {
        const uint id = ++last_id_;
        notified.push_back({id, app_name, summary, body, actions, hints});
        // After setDelayedReply(true) Qt ignores the return value. The reply is built here because
        // message() is valid only while the call is being handled.
        if (hold_replies) {
            setDelayedReply(true);
            held_.push_back(message().createReply(id));
        }
        return id;
    }

    void CloseNotification(uint id) { closed.push_back(id); }

private:
    QStringList capabilities_;
    QDBusConnection bus_;
    uint last_id_ = 40;  // ids are the service's own, never 0
    std::vector<QDBusMessage> held_;
};

namespace {

const QStringList DESKTOP_CAPABILITIES{"actions", "body", "body-markup", "persistence"};
// Key and label alternate; the key is what ActionInvoked carries back, as in invoke(id, "accept").
const QStringList ACTIONS{"accept", "Accept", "decline", "Decline"};

// Compares captions without the mnemonic mark, so "&Accept" is found as "Accept". The box must be
// open; a caption it lacks gives nullptr.
QAbstractButton* box_button(const Vostrel& w, const QString& caption) {
    for (QAbstractButton* button : w.ui().incoming_call_box->buttons()) {
        if (button->text().remove('&') == caption) return button;
    }
    return nullptr;
}

bool contains(const std::vector<uint>& ids, uint id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// One way for a ring to end: end sets it off, and ended is polled until the window shows the
// result.
struct NotifiedEndCase {
    const char* name;
    std::function<void(Vostrel&, TestNotificationServer&, uint id)> end;
    std::function<bool(const Vostrel&)> ended;
};

class CallNotificationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // the bus.
        ASSERT_TRUE(PrivateSessionBus::problem.isEmpty()) << PrivateSessionBus::problem.toStdString();
        b = open_window(log, false);
    }
    // Declared before the window that is opened with it, so it is destroyed after it.
    ConsoleLog log;
    std::unique_ptr<Vostrel> b;
};

}  // namespace

TEST_F(CallNotificationTest, TheRingIsNotifiedAndItsActionsAnswerIt) {
    // The missed case restarts the ring timer at 0 ms, so it fires on the next pass of the event
    // loop instead of after the whole ring.
    const std::vector<NotifiedEndCase> cases{
        {"accept action", [](Vostrel&, TestNotificationServer& s, uint id) { s.invoke(id, "accept"); },
         [](const Vostrel& w) { return w.in_call(); }},
        {"decline action", [](Vostrel&, TestNotificationServer& s, uint id) { s.invoke(id, "decline"); },
         [](const Vostrel& w) { return w.ui().status_label->text().startsWith("Status: Declined call from "); }},
        {"declined in the window",
         [](Vostrel& w, TestNotificationServer&, uint) { QTest::mouseClick(box_button(w, "Decline"), Qt::LeftButton); },
         [](const Vostrel& w) { return w.ui().status_label->text().startsWith("Status: Declined call from "); }},
        {"missed", [](Vostrel& w, TestNotificationServer&, uint) { w.calls().ring_timer()->start(0); },
         [](const Vostrel& w) { return w.ui().status_label->text().startsWith("Status: Missed call from "); }},
    };
    TestNotificationServer server(DESKTOP_CAPABILITIES);
    ASSERT_TRUE(server.registered);
    for (const NotifiedEndCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The server outlives the rounds and its list keeps growing: the first round waits for
        // size 1, the second for size 2.
        const size_t before = server.notified.size();
        auto caller = raw_caller(*b, encode_packet(DataPacketType::NICKNAME, "Carol"));
        const QString addr = local_addr(*caller);
        // The size alone is not enough, since Notify records the call before its answer reaches
        // the window; a nonzero shown_id() tells that the window has the id.
        ASSERT_TRUE(
            wait_until([&] { return server.notified.size() == before + 1 && b->calls().notification()->shown_id(); }));
        // A copy, because a later push_back may move the vector's elements.
        const TestNotificationServer::Notification n = server.notified.back();
        EXPECT_EQ(n.app_name, "Vostrel");
        EXPECT_EQ(n.summary, "Incoming call");
        EXPECT_EQ(n.body, QStringLiteral("Carol (%1)").arg(addr));
        EXPECT_EQ(n.actions, ACTIONS);
        // 2 is critical in the notification specification; a missing hint would read as 0.
        EXPECT_EQ(n.hints.value("urgency").toInt(), 2);
        EXPECT_NE(b->ui().incoming_call_box, nullptr);

        c.end(*b, server, n.id);
        ASSERT_TRUE(wait_until([&] { return c.ended(*b); }));
        // An accepted call is hung up so that the next round's caller finds the window free.
        if (b->in_call()) {
            EXPECT_EQ(b->calls().current()->peer_addr(), addr);
            b->disconnect_peer();
        }
        EXPECT_EQ(b->ui().incoming_call_box, nullptr);
        // Whichever way the ring ended, the desktop's notification went with it.
        EXPECT_TRUE(wait_until([&] { return contains(server.closed, n.id); }));
        EXPECT_TRUE(closed_by_window(*caller));
    }
}

// The capabilities lack "actions", so Notify must get an empty list and the ring is answered in
// the window. They include "body-markup", so the name's < and > must arrive escaped or they would
// be read as tags.
TEST_F(CallNotificationTest, WithoutActionsItOnlyTellsAndANameStaysText) {
    TestNotificationServer server({"body", "body-markup"});
    ASSERT_TRUE(server.registered);
    auto caller = raw_caller(*b, encode_packet(DataPacketType::NICKNAME, "<b>Eve</b>"));
    const QString addr = local_addr(*caller);
    ASSERT_TRUE(wait_until([&] { return b->calls().notification()->shown_id() != 0; }));
    ASSERT_EQ(server.notified.size(), 1u);
    EXPECT_EQ(server.notified[0].body, QStringLiteral("&lt;b&gt;Eve&lt;/b&gt; (%1)").arg(addr));
    EXPECT_EQ(server.notified[0].actions, QStringList());
    QTest::mouseClick(box_button(*b, "Accept"), Qt::LeftButton);
    EXPECT_TRUE(b->in_call());
    EXPECT_TRUE(wait_until([&] { return contains(server.closed, server.notified[0].id); }));
}

TEST_F(CallNotificationTest, ARingThatEndsBeforeTheServiceAnswersClosesItsNotificationLater) {
    TestNotificationServer server(DESKTOP_CAPABILITIES);
    ASSERT_TRUE(server.registered);
    // Set before the caller connects, or the answer to Notify would already be gone.
    server.hold_replies = true;
    auto caller = raw_caller(*b, encode_packet(DataPacketType::NICKNAME, "Carol"));
    // Only the server's list can be waited for here: with the answer held, the window has no id
    // yet.
    ASSERT_TRUE(wait_until([&] { return server.notified.size() == 1; }));
    QTest::mouseClick(box_button(*b, "Decline"), Qt::LeftButton);
    EXPECT_TRUE(closed_by_window(*caller));
    EXPECT_TRUE(server.closed.empty());
    // An action on it now is too late to answer anything.
    server.invoke(server.notified[0].id, "accept");
    // Sent on the same connection as the action, so the window receives the action first and then
    // the id, 41. Once the closing of 41 is seen, the action has been handled too, and the checks
    // below are not made too early.
    server.release_replies();
    EXPECT_TRUE(wait_until([&] { return contains(server.closed, server.notified[0].id); }));
    EXPECT_FALSE(b->in_call());
    EXPECT_EQ(b->calls().notification()->shown_id(), 0u);
}

// No server is created, so nothing owns the service name on the bus.
TEST_F(CallNotificationTest, WithoutANotificationServiceTheCallStillRings) {
    auto caller = raw_caller(*b, encode_packet(DataPacketType::NICKNAME, "Carol"));
    const QString addr = local_addr(*caller);
    ASSERT_TRUE(wait_until([&] { return b->ui().incoming_call_box != nullptr; }));
    // The failure is reported apart from the box, so it is waited for separately; the ring must
    // still be open and answerable afterwards.
    ASSERT_TRUE(wait_until([&] { return log.has_prefix("Desktop notifications unavailable: "); }));
    EXPECT_EQ(b->ui().incoming_call_box->text(), QStringLiteral("Incoming call from Carol (%1).").arg(addr));
    QTest::mouseClick(box_button(*b, "Accept"), Qt::LeftButton);
    EXPECT_TRUE(b->in_call());
}

#include "test_call_notification.moc"
