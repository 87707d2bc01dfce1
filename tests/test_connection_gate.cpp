// The probe filter on its own thread, with real loopback connections: silent ones never
// hold up a real caller, the caps on waiting connections, the first NICKNAME read whole
// (and every other first packet left in the socket for the reader), the console line of
// each kind of probe, and encrypted callers: the handshake run among the others, bounded
// by its deadline, and the first NICKNAME read from the records.

#include "net/connection_gate.h"
#include "net/peer_socket.h"
#include "net/server_listener.h"
#include "net/tls_session.h"
#include "tests/support/test_support.h"
#include "trust/identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testing_support::ConsoleLog;
using testing_support::free_tcp_port;
using testing_support::wait_until;

namespace {

void send_raw(Socket& s, const QByteArray& data) { s.send_all(data.constData(), static_cast<size_t>(data.size())); }

// A client connection from a chosen loopback address (all of 127.0.0.0/8 is ours), so
// that tests can play callers on many machines.
std::unique_ptr<Socket> dial(int port, const std::string& from) {
    auto s = std::make_unique<Socket>();
    s->bind(from, 0);
    s->set_timeout(5.0);
    s->connect("127.0.0.1", port);
    return s;
}

// True once the other end has closed the connection (end of stream or reset).
bool closed_by_gate(Socket& client) {
    char c = 0;
    try {
        client.set_timeout(10.0);
        return client.recv(&c, 1) == 0;
    } catch (const SocketError& e) {
        return e.kind() == SocketErrorKind::Reset;
    }
}

// The same after whatever the gate said first (a TLS alert that says why).
bool closed_after_reply(Socket& client) {
    char buffer[512];
    try {
        client.set_timeout(10.0);
        while (client.recv(buffer, sizeof buffer) > 0) {
        }
        return true;
    } catch (const SocketError& e) {
        return e.kind() == SocketErrorKind::Reset;
    }
}

struct Passed {
    std::shared_ptr<PeerSocket> peer_socket;
    QString peer_addr;
    std::optional<QByteArray> first_nickname;
    int silent_timeouts_before;  // "No data" lines written when it was handed on
};

// A started gate and what it hands on, recorded on the gate's thread.
struct GateRig {
    ConsoleLog log;
    ConnectionGate gate;
    mutable std::mutex mutex;
    std::vector<Passed> passed;
    QObject context;

    GateRig() {
        QObject::connect(
            &gate, &ConnectionGate::caller_ready, &context,
            [this](std::shared_ptr<PeerSocket> s, const QString& addr, const std::optional<QByteArray>& nick) {
                const int silent = log.count_prefix("No data from ");
                std::lock_guard guard(mutex);
                passed.push_back({std::move(s), addr, nick, silent});
            },
            Qt::DirectConnection);
        gate.start();
    }
    size_t passed_count() const {
        std::lock_guard guard(mutex);
        return passed.size();
    }
    Passed passed_at(size_t i) const {
        std::lock_guard guard(mutex);
        return passed.at(i);
    }
    bool wait_waiting(int n) {
        return wait_until([&] { return gate.waiting_count() == n; }, 10000);
    }
};

// A listener of the test's own with a deep backlog: connections are accepted here and
// submitted to the gate one by one.
struct Arrivals {
    Socket listener;
    int port;

    Arrivals() {
        listener.bind("127.0.0.1", 0);
        listener.listen(256);
        listener.set_timeout(5.0);
        port = listener.local_address().port;
    }
    // Connects from `from`, submits the accepted end and returns the client end.
    std::unique_ptr<Socket> arrive(ConnectionGate& gate, const std::string& from) {
        auto client = dial(port, from);
        gate.submit(std::make_shared<PeerSocket>(listener.accept()));
        return client;
    }
};

QString addr_of(const Socket& client) {
    const SocketAddress local = client.local_address();
    return QStringLiteral("%1:%2").arg(QString::fromStdString(local.ip)).arg(local.port);
}

TEST(ConnectionGate, ARealCallerPassesWhileTwentySilentOnesAreHeld) {
    GateRig rig;
    ServerListener server(free_tcp_port());
    rig.gate.watch(&server);
    server.start();
    ASSERT_TRUE(wait_until([&] { return server.is_listening(); }));

    // A scanner on five machines, four connections each (the most one address may hold).
    std::vector<std::unique_ptr<Socket>> silent;
    for (int i = 0; i < 20; ++i) {
        silent.push_back(dial(server.port, "127.0.0." + std::to_string(2 + i / 4)));
        ASSERT_TRUE(rig.wait_waiting(i + 1)) << "connection " << i << " never reached the gate";
    }

    auto caller = dial(server.port, "127.0.0.10");
    send_raw(*caller, encode_packet(DataPacketType::NICKNAME, "Alice"));
    ASSERT_TRUE(wait_until([&] { return rig.passed_count() == 1; }, 10000));
    const Passed got = rig.passed_at(0);
    EXPECT_EQ(got.silent_timeouts_before, 0) << "the caller waited for a silent connection";
    EXPECT_EQ(got.peer_addr, addr_of(*caller));
    EXPECT_EQ(got.first_nickname, std::optional<QByteArray>("Alice"));
    EXPECT_TRUE(rig.log.contains(QStringLiteral("✓ Real connection from %1").arg(got.peer_addr)));

    // The silent ones end as probes, each with its line, and none is handed on.
    for (auto& s : silent) EXPECT_TRUE(closed_by_gate(*s));
    for (auto& s : silent) {
        EXPECT_EQ(rig.log.count(QStringLiteral("No data from %1 within 2 s — probe ignored").arg(addr_of(*s))), 1);
    }
    EXPECT_EQ(rig.passed_count(), 1u);
    EXPECT_TRUE(got.peer_socket->is_open());
    server.request_stop();
    server.wait(3000);
}

TEST(ConnectionGate, OneAddressMayKeepOnlyFourWaiting) {
    GateRig rig;
    Arrivals arrivals;
    std::vector<std::unique_ptr<Socket>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(arrivals.arrive(rig.gate, "127.0.0.2"));
        ASSERT_TRUE(rig.wait_waiting(i + 1));
    }
    // The fifth and sixth from that machine are closed at once, while the four wait on.
    for (int i = 0; i < 2; ++i) {
        auto extra = arrivals.arrive(rig.gate, "127.0.0.2");
        EXPECT_TRUE(closed_by_gate(*extra));
        EXPECT_EQ(rig.log.count(
                      QStringLiteral("Too many waiting connections from 127.0.0.2 — %1 closed").arg(addr_of(*extra))),
                  1);
    }
    EXPECT_EQ(rig.gate.waiting_count(), 4);
    EXPECT_EQ(rig.log.count_prefix("No data from "), 0);

    // A caller on another machine is not kept out.
    auto caller = arrivals.arrive(rig.gate, "127.0.0.3");
    send_raw(*caller, encode_packet(DataPacketType::CHAT, "hi"));
    ASSERT_TRUE(wait_until([&] { return rig.passed_count() == 1; }, 10000));
    EXPECT_EQ(rig.passed_at(0).peer_addr, addr_of(*caller));
    EXPECT_EQ(rig.passed_at(0).silent_timeouts_before, 0);
}

TEST(ConnectionGate, AtMostSixtyFourWaitInAll) {
    GateRig rig;
    Arrivals arrivals;
    std::vector<std::unique_ptr<Socket>> held;
    for (int i = 0; i < ConnectionGate::MAX_WAITING; ++i) {
        held.push_back(arrivals.arrive(rig.gate, "127.0.1." + std::to_string(1 + i / 4)));
        ASSERT_TRUE(rig.wait_waiting(i + 1));
    }
    auto extra = arrivals.arrive(rig.gate, "127.0.2.1");
    EXPECT_TRUE(closed_by_gate(*extra));
    EXPECT_EQ(
        rig.log.count(QStringLiteral("Too many waiting connections (64 in all) — %1 closed").arg(addr_of(*extra))), 1);
    EXPECT_EQ(rig.gate.waiting_count(), 64);
    EXPECT_EQ(rig.log.count_prefix("No data from "), 0);

    // Once the held ones have timed out, there is room again.
    ASSERT_TRUE(rig.wait_waiting(0));
    auto caller = arrivals.arrive(rig.gate, "127.0.2.1");
    send_raw(*caller, encode_packet(DataPacketType::NICKNAME, "Late"));
    ASSERT_TRUE(wait_until([&] { return rig.passed_count() == 1; }, 10000));
    EXPECT_EQ(rig.passed_at(0).first_nickname, std::optional<QByteArray>("Late"));
}

// Several threads hand the gate connections of every kind at once, in waves, and each
// wave must be wholly decided before the next: a wake-up the gate loses shows as a wave
// that waits for the gate's idle time-out (a minute) instead of being looked at. The
// connections of a wave are made first and submitted together, so that the submissions
// race the gate's own look at its queue.
TEST(ConnectionGate, EveryConnectionFromManyThreadsIsDecided) {
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 16;  // a wave never passes the gate's cap of 64 waiting
    constexpr int WAVES = 12;
    enum class Kind { ClosesAtOnce, Silent, Caller };
    const auto kind_of = [](int wave, int i) {
        // Every fourth wave is all probes that close at once, what a port scanner leaves.
        if (wave % 4 == 3) return Kind::ClosesAtOnce;
        switch (i % 4) {
            case 1: return Kind::Silent;
            case 2: return Kind::Caller;
            default: return Kind::ClosesAtOnce;
        }
    };
    // Every way the gate decides a connection leaves one console line or hands it on.
    const auto decided = [](const GateRig& rig) {
        return static_cast<int>(rig.passed_count()) + rig.log.count_prefix("Probe / empty connection from ") +
               rig.log.count_prefix("No data from ") + rig.log.count_prefix("Too many waiting connections") +
               rig.log.count_prefix("Peek error from ");
    };

    GateRig rig;
    std::vector<std::unique_ptr<Arrivals>> arrivals;
    for (int t = 0; t < THREADS; ++t) arrivals.push_back(std::make_unique<Arrivals>());
    int submitted = 0;
    int callers = 0;
    for (int wave = 0; wave < WAVES; ++wave) {
        SCOPED_TRACE(testing::Message() << "wave " << wave);
        std::vector<std::vector<std::unique_ptr<Socket>>> clients(THREADS);
        std::vector<std::vector<std::unique_ptr<Socket>>> accepted(THREADS);
        for (int t = 0; t < THREADS; ++t) {
            for (int i = 0; i < PER_THREAD; ++i) {
                const std::string from = "127.2." + std::to_string(t + 1) + "." + std::to_string(1 + i % 8);
                clients[t].push_back(dial(arrivals[t]->port, from));
                accepted[t].push_back(arrivals[t]->listener.accept());
                if (kind_of(wave, i) == Kind::ClosesAtOnce) clients[t].back()->close();
            }
        }
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                ++ready;
                while (ready < THREADS) std::this_thread::yield();
                for (int i = 0; i < PER_THREAD; ++i) {
                    rig.gate.submit(std::make_shared<PeerSocket>(std::move(accepted[t][i])));
                    if (kind_of(wave, i) == Kind::Caller) {
                        const QByteArray name = QStringLiteral("w%1-t%2-%3").arg(wave).arg(t).arg(i).toUtf8();
                        send_raw(*clients[t][i], encode_packet(DataPacketType::NICKNAME, name));
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();
        submitted += THREADS * PER_THREAD;
        for (int i = 0; i < PER_THREAD; ++i) callers += kind_of(wave, i) == Kind::Caller ? THREADS : 0;

        // Silent ones take their 2 s; the bound only has to tell a minute from that.
        ASSERT_TRUE(wait_until([&] { return decided(rig) == submitted; }, 20000))
            << decided(rig) << " of " << submitted << " decided, " << rig.gate.waiting_count() << " waiting";
        EXPECT_TRUE(rig.wait_waiting(0));
    }

    // Every real caller was handed on, once, with its own name; none was taken for a probe.
    std::set<QByteArray> names;
    for (size_t i = 0; i < rig.passed_count(); ++i) {
        const Passed got = rig.passed_at(i);
        ASSERT_TRUE(got.first_nickname.has_value()) << got.peer_addr.toStdString();
        names.insert(*got.first_nickname);
    }
    EXPECT_EQ(static_cast<int>(names.size()), callers);
    EXPECT_EQ(static_cast<int>(rig.passed_count()), callers);
    EXPECT_EQ(rig.log.count_prefix("Too many waiting connections"), 0);
}

struct FirstPacketCase {
    const char* name;
    std::vector<QByteArray> pieces;            // sent with a pause between them
    std::optional<QByteArray> first_nickname;  // what the gate hands on
    DataPacketType reader_type;                // what the call's reader then reads first
    QByteArray reader_payload;
};

TEST(ConnectionGate, ReadsASmallFirstNicknameWholeAndLeavesAnythingElse) {
    const QByteArray kib(1024, 'k');
    const QByteArray over(1025, 'o');
    const QByteArray alice = encode_packet(DataPacketType::NICKNAME, "Alice");
    const QByteArray trailing = encode_packet(DataPacketType::CHAT, "after");
    const std::vector<FirstPacketCase> cases{
        {"small nickname", {alice + trailing}, QByteArray("Alice"), DataPacketType::CHAT, "after"},
        {"empty nickname",
         {encode_packet(DataPacketType::NICKNAME, "") + trailing},
         QByteArray(""),
         DataPacketType::CHAT,
         "after"},
        {"1 KiB nickname",
         {encode_packet(DataPacketType::NICKNAME, kib) + trailing},
         kib,
         DataPacketType::CHAT,
         "after"},
        {"nickname in pieces",
         {alice.left(3), alice.mid(3, 4), alice.mid(7) + trailing},
         QByteArray("Alice"),
         DataPacketType::CHAT,
         "after"},
        {"longer nickname",
         {encode_packet(DataPacketType::NICKNAME, over)},
         std::nullopt,
         DataPacketType::NICKNAME,
         over},
        {"chat first", {encode_packet(DataPacketType::CHAT, "hello")}, std::nullopt, DataPacketType::CHAT, "hello"},
        {"media first", {encode_packet(DataPacketType::MEDIA, "m")}, std::nullopt, DataPacketType::MEDIA, "m"},
    };
    GateRig rig;
    Arrivals arrivals;
    for (size_t i = 0; i < cases.size(); ++i) {
        const FirstPacketCase& c = cases[i];
        SCOPED_TRACE(c.name);
        auto client = arrivals.arrive(rig.gate, "127.0.0.2");
        for (size_t k = 0; k < c.pieces.size(); ++k) {
            if (k > 0) std::this_thread::sleep_for(50ms);
            send_raw(*client, c.pieces[k]);
        }
        ASSERT_TRUE(wait_until([&] { return rig.passed_count() == i + 1; }, 10000));
        const Passed got = rig.passed_at(i);
        EXPECT_EQ(got.first_nickname, c.first_nickname);
        // The reader then finds the bytes the gate did not take, exactly.
        got.peer_socket->sock->set_timeout(5.0);
        const auto [type, payload] = got.peer_socket->receive_data();
        EXPECT_EQ(type, c.reader_type);
        EXPECT_EQ(payload, c.reader_payload);
    }
}

TEST(ConnectionGate, AnUnfinishedNicknameIsHandedOnUnreadAfterTheWait) {
    GateRig rig;
    Arrivals arrivals;
    auto client = arrivals.arrive(rig.gate, "127.0.0.2");
    const QByteArray packet = encode_packet(DataPacketType::NICKNAME, "ABC");
    send_raw(*client, packet.left(6));  // header and one byte of the name
    ASSERT_TRUE(wait_until([&] { return rig.passed_count() == 1; }, 10000));
    const Passed got = rig.passed_at(0);
    EXPECT_FALSE(got.first_nickname.has_value());
    EXPECT_EQ(rig.log.count_prefix("No data from "), 0);
    // Nothing was lost: the reader gets the whole packet once the rest comes.
    send_raw(*client, packet.mid(6));
    got.peer_socket->sock->set_timeout(5.0);
    const auto [type, payload] = got.peer_socket->receive_data();
    EXPECT_EQ(type, DataPacketType::NICKNAME);
    EXPECT_EQ(payload, "ABC");
}

TEST(ConnectionGate, ProbesEndWithTheirConsoleLines) {
    GateRig rig;
    Arrivals arrivals;

    auto silent = arrivals.arrive(rig.gate, "127.0.0.2");
    auto empty = arrivals.arrive(rig.gate, "127.0.0.3");
    const QString empty_addr = addr_of(*empty);
    empty->close();
    EXPECT_TRUE(wait_until(
        [&] { return rig.log.contains(QStringLiteral("Probe / empty connection from %1 — ignored").arg(empty_addr)); },
        10000));

    testing_support::ResettingPeer resetting;
    auto accepted = resetting.accepted();
    resetting.reset();
    std::this_thread::sleep_for(50ms);  // let the reset arrive before the gate looks
    rig.gate.submit(std::make_shared<PeerSocket>(std::move(accepted)));
    EXPECT_TRUE(wait_until([&] { return rig.log.has_prefix("Peek error from "); }, 10000));
    const QStringList lines = rig.log.lines().filter(QStringLiteral("Peek error from "));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().endsWith(
        QStringLiteral(": %1 — ignored")
            .arg(QString::fromStdString(std::error_code(ECONNRESET, std::generic_category()).message()))))
        << lines.first().toStdString();

    EXPECT_TRUE(closed_by_gate(*silent));
    EXPECT_EQ(rig.log.count(QStringLiteral("No data from %1 within 2 s — probe ignored").arg(addr_of(*silent))), 1);
    EXPECT_EQ(rig.passed_count(), 0u);
    EXPECT_TRUE(rig.wait_waiting(0));
}

TEST(ConnectionGate, HandsCallersToTheGuiThreadQueued) {
    ConnectionGate gate;
    QObject gui_side;
    std::vector<std::pair<QString, std::optional<QByteArray>>> seen;
    std::shared_ptr<PeerSocket> taken;
    QObject::connect(&gate, &ConnectionGate::caller_ready, &gui_side,
                     [&](std::shared_ptr<PeerSocket> s, const QString& addr, const std::optional<QByteArray>& nick) {
                         EXPECT_EQ(QThread::currentThread(), gui_side.thread());
                         taken = std::move(s);
                         seen.emplace_back(addr, nick);
                     });
    gate.start();
    Arrivals arrivals;
    auto caller = arrivals.arrive(gate, "127.0.0.2");
    send_raw(*caller, encode_packet(DataPacketType::NICKNAME, "Bob"));
    ASSERT_TRUE(wait_until([&] { return seen.size() == 1; }, 10000));
    EXPECT_EQ(seen.front().first, addr_of(*caller));
    EXPECT_EQ(seen.front().second, std::optional<QByteArray>("Bob"));
    ASSERT_TRUE(taken && taken->is_open());
    EXPECT_FALSE(taken->sock->timeout().has_value()) << "the reader's socket must be blocking again";
}

TEST(ConnectionGate, StoppingClosesWhatWaits) {
    Arrivals arrivals;
    std::unique_ptr<Socket> waiting;
    {
        GateRig rig;
        waiting = arrivals.arrive(rig.gate, "127.0.0.2");
        ASSERT_TRUE(rig.wait_waiting(1));
    }
    EXPECT_TRUE(closed_by_gate(*waiting));
    // A gate that has stopped closes what it is given.
    ConnectionGate stopped;
    stopped.request_stop();
    auto late = arrivals.arrive(stopped, "127.0.0.2");
    EXPECT_TRUE(closed_by_gate(*late));
}

TEST(FirstPacketCheck, JudgesWhatHasArrived) {
    using Kind = FirstPacketCheck::Kind;
    struct Case {
        const char* name;
        QByteArray bytes;
        Kind kind;
        qsizetype size;
    };
    const QByteArray nick = encode_packet(DataPacketType::NICKNAME, "Bob");
    const std::vector<Case> cases{
        {"chat", encode_packet(DataPacketType::CHAT, "x"), Kind::LeaveForReader, 0},
        {"unknown type", QByteArray("\x09\x00\x00\x00\x00", 5), Kind::LeaveForReader, 0},
        {"nickname type byte only", nick.left(1), Kind::NeedMore, 0},
        {"nickname header cut", nick.left(4), Kind::NeedMore, 0},
        {"nickname payload cut", nick.left(7), Kind::NeedMore, 0},
        {"whole nickname", nick, Kind::WholeNickname, 8},
        {"whole nickname and more", nick + "zzz", Kind::WholeNickname, 8},
        {"empty nickname", encode_packet(DataPacketType::NICKNAME, ""), Kind::WholeNickname, 5},
        {"at the limit", encode_packet(DataPacketType::NICKNAME, QByteArray(16, 'a')), Kind::WholeNickname, 21},
        {"over the limit, header only", encode_packet(DataPacketType::NICKNAME, QByteArray(17, 'a')).left(5),
         Kind::LeaveForReader, 0},
        {"huge length", QByteArray("\x03\xFF\xFF\xFF\xFF", 5), Kind::LeaveForReader, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FirstPacketCheck got = check_first_packet(c.bytes.constData(), c.bytes.size(), 16);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.packet_size, c.size);
    }
}

TEST(FirstByte, TellsEncryptedCallsFromTheOriginalPacketsAndFromAnythingElse) {
    for (int byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        const FirstByte expected = byte == 0x16             ? FirstByte::Tls
                                   : byte >= 1 && byte <= 3 ? FirstByte::Plaintext
                                                            : FirstByte::Neither;
        EXPECT_EQ(classify_first_byte(static_cast<unsigned char>(byte)), expected);
    }
}

// A caller that speaks TLS from its first byte, as a Vostrel does.
struct EncryptedCaller {
    std::shared_ptr<const Identity> identity = Identity::generate();
    std::unique_ptr<Socket> sock;
    std::unique_ptr<TlsSession> session = TlsSession::create(TlsSession::Role::Client, identity, nullptr);

    std::optional<QString> connect_via(Arrivals& arrivals, ConnectionGate& gate, const std::string& from) {
        sock = arrivals.arrive(gate, from);
        QByteArray plain;
        return run_tls_handshake(*sock, *session, 5.0, plain);
    }
    void send(DataPacketType type, const QByteArray& payload) {
        QByteArray records;
        ASSERT_TRUE(session->seal(encode_packet(type, payload), records));
        send_raw(*sock, records);
    }
};

TEST(ConnectionGate, AnEncryptedCallerIsAnsweredAndHandedOnWithItsKeyAndFirstNickname) {
    GateRig rig;
    const auto our_key = Identity::generate();
    rig.gate.set_identity(our_key);
    Arrivals arrivals;
    EncryptedCaller caller;
    ASSERT_FALSE(caller.connect_via(arrivals, rig.gate, "127.0.0.2"));
    EXPECT_EQ(caller.session->peer_key_hash(), our_key->key_hash());
    // The nickname and the next packet in one go: the gate takes only the nickname.
    caller.send(DataPacketType::NICKNAME, "Alice");
    caller.send(DataPacketType::CHAT, "after");
    ASSERT_TRUE(wait_until([&] { return rig.passed_count() == 1; }, 10000));
    const Passed got = rig.passed_at(0);
    EXPECT_EQ(got.first_nickname, std::optional<QByteArray>("Alice"));
    ASSERT_TRUE(got.peer_socket->encrypted());
    EXPECT_EQ(got.peer_socket->tls()->peer_key_hash(), caller.identity->key_hash());
    got.peer_socket->sock->set_timeout(5.0);
    EXPECT_EQ(got.peer_socket->receive_data(), std::make_pair(DataPacketType::CHAT, QByteArray("after")));
    // And the other way.
    got.peer_socket->send_data("Bob", DataPacketType::NICKNAME);
    QByteArray plain;
    char raw[4096];
    while (plain.size() < 8) {
        const size_t n = caller.sock->recv(raw, sizeof raw);
        ASSERT_GT(n, 0u);
        ASSERT_EQ(caller.session->open(QByteArrayView(raw, static_cast<qsizetype>(n)), plain), TlsSession::Opened::Ok);
    }
    EXPECT_EQ(plain, encode_packet(DataPacketType::NICKNAME, "Bob"));
}

TEST(ConnectionGate, HalfFinishedHandshakesEndAtTheirDeadlineWhileARealCallerPasses) {
    GateRig rig;
    rig.gate.set_identity(Identity::generate());
    Arrivals arrivals;
    // Five machines, four connections each: a lone record byte, or half a ClientHello.
    std::vector<std::unique_ptr<Socket>> stalled;
    for (int i = 0; i < 20; ++i) {
        auto s = arrivals.arrive(rig.gate, "127.0.0." + std::to_string(2 + i / 4));
        if (i % 2 == 0) {
            send_raw(*s, QByteArray(1, static_cast<char>(TlsSession::HANDSHAKE_RECORD)));
        } else {
            auto session = TlsSession::create(TlsSession::Role::Client, Identity::generate(), nullptr);
            QByteArray hello;
            ASSERT_EQ(session->handshake({}, hello), TlsSession::Step::NeedMore);
            send_raw(*s, hello.left(hello.size() / 2));
        }
        stalled.push_back(std::move(s));
        ASSERT_TRUE(rig.wait_waiting(i + 1)) << "connection " << i << " never reached the gate";
    }
    EncryptedCaller caller;
    ASSERT_FALSE(caller.connect_via(arrivals, rig.gate, "127.0.0.10"));
    caller.send(DataPacketType::NICKNAME, "Alice");
    ASSERT_TRUE(wait_until([&] { return rig.passed_count() == 1; }, 10000));
    EXPECT_EQ(rig.log.count_prefix("Encrypted connection from "), 0) << "the caller waited for a stalled handshake";

    for (auto& s : stalled) EXPECT_TRUE(closed_by_gate(*s));
    for (auto& s : stalled) {
        EXPECT_EQ(
            rig.log.count(
                QStringLiteral("Encrypted connection from %1 did not finish within 4 s — closed").arg(addr_of(*s))),
            1);
    }
    EXPECT_EQ(rig.passed_count(), 1u);
    EXPECT_TRUE(rig.wait_waiting(0));
}

// The first `bytes` of a ClientHello that announces 100,000 bytes, in records of 16 KiB.
QByteArray oversized_hello(qsizetype bytes) {
    QByteArray message("\x01\x01\x86\xA0\x03\x03", 6);
    message += QByteArray(bytes, 'h');
    QByteArray records;
    for (qsizetype at = 0; records.size() < bytes; at += 16384) {
        const QByteArray fragment = message.mid(at, 16384);
        records += QByteArray("\x16\x03\x01", 3);
        records += char(fragment.size() >> 8);
        records += char(fragment.size() & 0xFF);
        records += fragment;
    }
    return records;
}

TEST(ConnectionGate, AnEncryptedCallerThatCannotBeAnsweredIsClosedAtOnce) {
    const struct {
        const char* name;
        bool with_key;
        QByteArray sent;  // empty: a real ClientHello
        const char* line;
    } cases[] = {
        {"no key of our own", false, QByteArray(), "Encrypted call from %1 refused: no key"},
        {"a record of nonsense", true, QByteArray("\x16\x03\x01\x00\x05hello", 10), "TLS handshake with %1 failed: "},
        // Records of a ClientHello that announces 100,000 bytes (OpenSSL would gather it
        // whole): closed once 64 KiB have come, not at the deadline.
        {"a ClientHello over the handshake limit", true, oversized_hello(80 * 1024),
         "TLS handshake with %1 failed: the handshake is far too large — closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GateRig rig;
        if (c.with_key) rig.gate.set_identity(Identity::generate());
        Arrivals arrivals;
        auto s = arrivals.arrive(rig.gate, "127.0.0.2");
        QByteArray sent = c.sent;
        if (sent.isEmpty()) {
            auto session = TlsSession::create(TlsSession::Role::Client, Identity::generate(), nullptr);
            ASSERT_EQ(session->handshake({}, sent), TlsSession::Step::NeedMore);
        }
        send_raw(*s, sent);
        EXPECT_TRUE(closed_after_reply(*s));
        EXPECT_TRUE(wait_until([&] { return rig.log.count_prefix(QString::fromUtf8(c.line).arg(addr_of(*s))) == 1; }));
        EXPECT_EQ(rig.passed_count(), 0u);
    }
}

}  // namespace
