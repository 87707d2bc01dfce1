// Calls dialled encrypted, without a window: the Call object against a real listener and
// gate with a key of their own, a peer that speaks only the original format, and a
// hang-up while the callee's key waits to be judged.

#include "call/call.h"
#include "net/connection_gate.h"
#include "net/peer_socket.h"
#include "net/server_listener.h"
#include "net/tls_session.h"
#include "tests/support/test_support.h"
#include "trust/identity.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTimer>

#include <memory>
#include <optional>

using testing_support::ConsoleLog;
using testing_support::free_tcp_port;
using testing_support::wait_until;

namespace {

// A callee: a listener, a gate with its own key, and the callers it hands on.
struct Callee {
    std::shared_ptr<const Identity> identity = Identity::generate();
    ConnectionGate gate;
    ServerListener listener{free_tcp_port()};
    QObject context;
    struct Caller {
        std::shared_ptr<PeerSocket> socket;
        QString addr;
        std::optional<QByteArray> nickname;
    };
    std::vector<Caller> callers;  // GUI thread

    Callee() {
        gate.set_identity(identity);
        QObject::connect(
            &gate, &ConnectionGate::caller_ready, &context,
            [this](std::shared_ptr<PeerSocket> s, const QString& addr, const std::optional<QByteArray>& nick) {
                callers.push_back({std::move(s), addr, nick});
            },
            Qt::QueuedConnection);
        gate.watch(&listener);
        gate.start();
        listener.start();
        EXPECT_TRUE(wait_until([&] { return listener.is_listening(); }));
    }
    ~Callee() {
        listener.request_stop();
        listener.wait(3000);
    }
};

TEST(EncryptedCall, TheDialStopsAtTheKeyThenRingsAndTheCallTalks) {
    ConsoleLog log;
    Callee callee;
    const auto our_key = Identity::generate();
    Call call(QStringLiteral("127.0.0.1"), callee.listener.port, QStringLiteral("callee"), "Alice", our_key);
    ASSERT_TRUE(wait_until([&] { return call.state() == Call::State::KeyCheck; }, 10000)) << int(call.state());
    EXPECT_TRUE(call.encrypted());
    EXPECT_EQ(call.peer_key_hash(), callee.identity->key_hash());
    EXPECT_EQ(call.peer_public_key(), callee.identity->public_key());
    // Nothing was sent beyond the handshake: the gate still waits for a first packet.
    EXPECT_TRUE(callee.callers.empty());

    call.proceed();
    EXPECT_EQ(call.state(), Call::State::RingingOut);
    ASSERT_TRUE(wait_until([&] { return callee.callers.size() == 1; }, 10000));
    Callee::Caller& caller = callee.callers[0];
    EXPECT_EQ(caller.nickname, std::optional<QByteArray>("Alice"));
    ASSERT_TRUE(caller.socket->encrypted());
    EXPECT_EQ(caller.socket->tls()->peer_key_hash(), our_key->key_hash());

    Call answered(caller.socket, caller.addr, caller.nickname);
    QSignalSpy names(&call, &Call::nickname_received);
    QSignalSpy lines(&answered, &Call::chat_received);
    answered.answer("Bob");
    ASSERT_TRUE(wait_until([&] { return call.state() == Call::State::Active; }, 10000));
    ASSERT_TRUE(wait_until([&] { return names.count() == 1; }));
    EXPECT_EQ(names.at(0).at(0).toString(), QStringLiteral("Bob"));
    call.send_chat(QStringLiteral("over TLS"));
    ASSERT_TRUE(wait_until([&] { return lines.count() == 1; }));
    EXPECT_EQ(lines.at(0).at(0).toString(), QStringLiteral("over TLS"));
    call.hang_up();
    EXPECT_TRUE(wait_until([&] { return answered.state() == Call::State::Ended; }, 10000));
}

// An encrypted caller that sends more than its name while it rings and then hangs up:
// its records wait unread in front of the end of the stream, and the ring still ends.
TEST(EncryptedCall, ACallerThatSentRecordsAndLeftEndsTheRing) {
    ConsoleLog log;
    Callee callee;
    Call call(QStringLiteral("127.0.0.1"), callee.listener.port, QStringLiteral("callee"), "Alice",
              Identity::generate());
    ASSERT_TRUE(wait_until([&] { return call.state() == Call::State::KeyCheck; }, 10000)) << int(call.state());
    call.proceed();
    ASSERT_TRUE(wait_until([&] { return callee.callers.size() == 1; }, 10000));
    Call ringing(callee.callers[0].socket, callee.callers[0].addr, callee.callers[0].nickname);
    QSignalSpy ended(&ringing, &Call::ended);
    call.send_chat(QString(16 * 1024, QChar('x')));
    // Still ringing while the caller is there, its records unread.
    ASSERT_TRUE(wait_until([&] { return call.figures().sender.running && ringing.state() == Call::State::RingingIn; }));
    bool waited = false;
    QTimer::singleShot(600, &ringing, [&] { waited = true; });
    ASSERT_TRUE(wait_until([&] { return waited; }));
    EXPECT_EQ(ringing.state(), Call::State::RingingIn);

    call.hang_up();
    ASSERT_TRUE(wait_until([&] { return ended.count() == 1; }, 5000));
    EXPECT_EQ(ringing.end_reason(), Call::EndReason::CallerLeft);
}

TEST(EncryptedCall, APeerOfTheOriginalFormatGetsNothingButTheHelloAndTheCallSaysWhy) {
    ConsoleLog log;
    // Reads what comes and answers nothing, as a peer of the original format does when a
    // TLS record looks to it like the header of a huge packet.
    Socket listener;
    listener.bind("127.0.0.1", 0);
    listener.listen(4);
    listener.set_timeout(10.0);
    Call call(QStringLiteral("127.0.0.1"), listener.local_address().port, QStringLiteral("old peer"), "Alice",
              Identity::generate());
    std::unique_ptr<Socket> old_peer = listener.accept();
    QSignalSpy ended(&call, &Call::ended);
    ASSERT_TRUE(wait_until([&] { return ended.count() == 1; }, 10000));
    EXPECT_EQ(call.end_reason(), Call::EndReason::NotEncrypted);
    EXPECT_EQ(call.end_text(), QStringLiteral("❌ Encrypted connection to old peer failed: no answer"));
    QByteArray got(4096, '\0');
    old_peer->set_timeout(5.0);
    QByteArray all;
    for (;;) {
        const size_t n = old_peer->recv(got.data(), static_cast<size_t>(got.size()));
        if (n == 0) break;
        all += got.left(static_cast<qsizetype>(n));
    }
    ASSERT_FALSE(all.isEmpty());
    EXPECT_EQ(static_cast<unsigned char>(all[0]), 0x16);
    EXPECT_FALSE(all.contains("Alice"));
}

TEST(EncryptedCall, HangingUpWhileTheKeyIsJudgedSendsNothing) {
    ConsoleLog log;
    Callee callee;
    Call call(QStringLiteral("127.0.0.1"), callee.listener.port, QStringLiteral("callee"), "Alice",
              Identity::generate());
    ASSERT_TRUE(wait_until([&] { return call.state() == Call::State::KeyCheck; }, 10000));
    QSignalSpy ended(&call, &Call::ended);
    call.hang_up();
    EXPECT_EQ(call.end_reason(), Call::EndReason::HungUp);
    EXPECT_EQ(ended.count(), 1);
    // The callee's gate sees the close and hands nothing on.
    EXPECT_TRUE(wait_until([&] { return log.has_prefix(QStringLiteral("Encrypted connection from ")); }, 10000));
    EXPECT_TRUE(callee.callers.empty());
}

}  // namespace
