// The two listener threads on real loopback sockets: the accept loop and its console
// lines, the read loop's signals and reports, stopping, and the bound on payloads that
// the GUI thread has not handled yet.

#include "net/peer_socket.h"
#include "net/receive_budget.h"
#include "net/server_listener.h"
#include "net/socket_listener.h"
#include "tests/support/test_support.h"

#include <QFile>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testing_support::connected_pair;
using testing_support::ConsoleLog;
using testing_support::EmittedValues;
using testing_support::free_tcp_port;
using testing_support::wait_until;

namespace {

QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) out.append(static_cast<char>(v));
    return out;
}

void send_raw(Socket& s, const QByteArray& data) { s.send_all(data.constData(), static_cast<size_t>(data.size())); }

// Polls without running the event loop (so queued deliveries stay queued).
bool poll_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// True once the thread is asleep (Linux scheduler state "S"): for a reader that has
// just handed on a packet, that is its next receive.
bool thread_sleeping(pid_t tid) {
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray line = stat.readAll();
    const qsizetype end_of_name = line.lastIndexOf(") ");
    return end_of_name >= 0 && line.size() > end_of_name + 2 && line.at(end_of_name + 2) == 'S';
}

// A reader on one end of a loopback connection; the test writes on the raw other end.
struct ReaderLink {
    std::shared_ptr<PeerSocket> peer;
    std::unique_ptr<Socket> raw;
    std::unique_ptr<SocketListener> reader;

    ReaderLink() {
        auto [client, accepted] = connected_pair();
        peer = std::make_shared<PeerSocket>(std::move(client));
        raw = std::move(accepted);
        reader = std::make_unique<SocketListener>(peer);
    }
    ~ReaderLink() {
        peer->close();  // a reader still waiting ends, so the destructor's wait returns
    }

    // Starts the reader, hands it one chat packet and returns once it waits in its next
    // receive, so that a stop() lands while it waits for data.
    void start_and_wait_in_receive() {
        std::atomic<pid_t> tid{0};
        auto c = QObject::connect(
            reader.get(), &SocketListener::new_message, reader.get(), [&tid] { tid = ::gettid(); },
            Qt::DirectConnection);
        reader->start();
        send_raw(*raw, encode_packet(DataPacketType::CHAT, "first"));
        ASSERT_TRUE(poll_until([&] { return tid != 0 && thread_sleeping(tid); }));
        QObject::disconnect(c);
    }
};

// --- ServerListener --------------------------------------------------------------

TEST(ServerListener, HandsOnEveryConnectionAndStopsWithinTheWait) {
    ConsoleLog log;
    const int port = free_tcp_port();
    ServerListener server(port);
    QList<std::shared_ptr<PeerSocket>> handed_on;
    QObject context;
    QObject::connect(&server, &ServerListener::new_connection, &context,
                     [&](std::shared_ptr<PeerSocket> s) { handed_on.append(std::move(s)); });
    server.start();
    ASSERT_TRUE(wait_until([&] { return log.contains(QStringLiteral("✓ Server listening on port %1").arg(port)); }));

    // A connection that sends nothing is still handed on: filtering is the window's job.
    Socket silent;
    silent.connect("127.0.0.1", port);
    const int silent_port = silent.local_address().port;
    ASSERT_TRUE(wait_until([&] { return handed_on.size() == 1; }));
    EXPECT_TRUE(log.contains(QStringLiteral("Incoming connection from 127.0.0.1:%1").arg(silent_port)));
    EXPECT_TRUE(log.contains("PeerSocket: configured (8MB buffers, keepalive, 120 s timeout)"));
    const auto& handed = handed_on.first();
    ASSERT_TRUE(handed && handed->is_open());
    EXPECT_EQ(handed->sock->remote_address().port, silent_port);

    server.request_stop();
    EXPECT_TRUE(server.wait(2000)) << "the accept loop outlived the close wait";
    EXPECT_FALSE(log.has_prefix("Accept error"));
    // Nothing listens any more.
    Socket late;
    late.set_timeout(5.0);
    try {
        late.connect("127.0.0.1", port);
        ADD_FAILURE() << "still accepting after stop";
    } catch (const SocketError& e) {
        EXPECT_EQ(e.kind(), SocketErrorKind::Refused) << e.what();
    }
}

TEST(ServerListener, AConnectionNobodyTakesIsClosed) {
    const int port = free_tcp_port();
    ConsoleLog log;
    ServerListener server(port);  // new_connection connected to nothing
    server.start();
    ASSERT_TRUE(wait_until([&] { return log.has_prefix("✓ Server listening"); }));
    Socket client;
    client.set_timeout(10.0);
    client.connect("127.0.0.1", port);
    char c = 0;
    size_t got = 1;
    try {
        got = client.recv(&c, 1);
    } catch (const SocketError& e) {
        got = e.kind() == SocketErrorKind::Reset ? 0 : 1;
    }
    EXPECT_EQ(got, 0u) << "the dropped connection stayed open";
}

TEST(ServerListener, PortHeldByAnotherSocketIsAServerError) {
    // Two programs must never share the port, whether the other one asked to reuse
    // addresses or not, and whichever local address it listens on.
    struct HolderCase {
        const char* name;
        const char* address;
        bool reuse_address;
    };
    const std::vector<HolderCase> cases{
        {"all interfaces", "0.0.0.0", false},
        {"loopback with SO_REUSEADDR", "127.0.0.1", true},
    };
    const QString in_use = QString::fromStdString(std::error_code(EADDRINUSE, std::generic_category()).message());
    for (const HolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        Socket holder;
        if (c.reuse_address) holder.set_option(SOL_SOCKET, SO_REUSEADDR, 1);
        holder.bind(c.address, 0);
        holder.listen(1);
        const int port = holder.local_address().port;

        ConsoleLog log;
        ServerListener server(port);
        EmittedValues<int> listening(&server, &ServerListener::listening);
        QList<std::pair<int, QString>> failures;
        std::mutex failures_mutex;
        QObject context;
        QObject::connect(
            &server, &ServerListener::listen_failed, &context,
            [&](int p, const QString& error) {
                std::lock_guard guard(failures_mutex);
                failures.append({p, error});
            },
            Qt::DirectConnection);
        server.start();
        ASSERT_TRUE(wait_until([&] { return server.isFinished(); }));
        EXPECT_FALSE(server.isRunning());
        EXPECT_FALSE(server.is_listening());
        EXPECT_EQ(server.listen_error(), in_use);
        EXPECT_EQ(listening.count(), 0u);
        {
            std::lock_guard guard(failures_mutex);
            ASSERT_EQ(failures.size(), 1);
            EXPECT_EQ(failures.first().first, port);
            EXPECT_EQ(failures.first().second, in_use);
        }
        EXPECT_EQ(log.count(QStringLiteral("Server error: %1").arg(in_use)), 1);
        EXPECT_FALSE(log.has_prefix("✓ Server listening"));
        EXPECT_EQ(cannot_listen_status_text(port, server.listen_error()),
                  QStringLiteral("Status: ❌  Cannot listen on port %1: %2").arg(port).arg(in_use));
    }
}

TEST(ServerListener, SaysWhenItListensAndARestartReusesThePort) {
    const int port = free_tcp_port();
    auto first = std::make_unique<ServerListener>(port);
    EmittedValues<int> listening(first.get(), &ServerListener::listening);
    EmittedValues<std::shared_ptr<PeerSocket>> accepted(first.get(), &ServerListener::new_connection);
    EXPECT_FALSE(first->is_listening());
    first->start();
    ASSERT_TRUE(wait_until([&] { return listening.count() == 1; }));
    EXPECT_EQ(listening.at(0), port);
    EXPECT_TRUE(first->is_listening());
    EXPECT_TRUE(first->listen_error().isEmpty());

    // A call that our side closes first leaves its port in TIME_WAIT here.
    Socket client;
    client.connect("127.0.0.1", port);
    ASSERT_TRUE(wait_until([&] { return accepted.count() == 1; }));
    accepted.at(0)->close();
    char c = 0;
    client.set_timeout(5.0);
    EXPECT_EQ(client.recv(&c, 1), 0u);
    client.close();

    first->request_stop();
    EXPECT_FALSE(first->is_listening());
    ASSERT_TRUE(first->wait(3000));
    first.reset();

    ServerListener second(port);
    EmittedValues<int> listening_again(&second, &ServerListener::listening);
    EmittedValues<int> failed(&second, &ServerListener::listen_failed);
    second.start();
    ASSERT_TRUE(wait_until([&] { return listening_again.count() == 1 || second.isFinished(); }));
    EXPECT_EQ(listening_again.count(), 1u) << second.listen_error().toStdString();
    EXPECT_EQ(failed.count(), 0u);
    EXPECT_TRUE(second.is_listening());
}

TEST(ServerListener, StopBeforeTheLoopRunsEndsIt) {
    ServerListener server(free_tcp_port());
    server.request_stop();
    server.start();
    EXPECT_TRUE(server.wait(3000));
}

// --- SocketListener ----------------------------------------------------------------

TEST(SocketListener, EmitsEachPayloadOnItsSignalInOrder) {
    ReaderLink link;
    QList<std::pair<QString, QByteArray>> seen;
    auto record = [&](const char* name) {
        return [&seen, name](const QByteArray& p) { seen.append({QString::fromLatin1(name), p}); };
    };
    QObject context;
    QObject::connect(link.reader.get(), &SocketListener::new_message, &context, record("chat"));
    QObject::connect(link.reader.get(), &SocketListener::new_media, &context, record("media"));
    QObject::connect(link.reader.get(), &SocketListener::peer_nickname_received, &context, record("nick"));
    link.reader->start();

    const QByteArray media(100000, 'm');
    send_raw(*link.raw, encode_packet(DataPacketType::NICKNAME, "Bob"));
    send_raw(*link.raw, encode_packet(DataPacketType::CHAT, ""));
    send_raw(*link.raw, encode_packet(DataPacketType::MEDIA, media));
    send_raw(*link.raw, bytes({0xFF}).prepend(bytes({1, 0, 0, 0, 1})));  // undecoded: not the reader's business
    ASSERT_TRUE(wait_until([&] { return seen.size() == 4; }));
    const QList<std::pair<QString, QByteArray>> expected{
        {"nick", "Bob"}, {"chat", ""}, {"media", media}, {"chat", bytes({0xFF})}};
    EXPECT_EQ(seen, expected);
    // The handlers here release nothing, so all of it counts as outstanding; small
    // packets count as 1 KiB each.
    EXPECT_EQ(link.reader->budget->outstanding(), 1024 + 1024 + 100000 + 1024);
}

struct LossCase {
    const char* name;
    std::function<void(ReaderLink&)> cause;
    QString report;
};

TEST(SocketListener, ReportsEachFailureOnceThenStops) {
    const std::vector<LossCase> cases{
        {"peer hangs up", [](ReaderLink& l) { l.raw->close(); }, "Connection lost: ConnectionError"},
        {"peer closes inside a header",
         [](ReaderLink& l) {
             send_raw(*l.raw, bytes({1, 0, 0}));
             l.raw->close();
         },
         "Connection lost: ConnectionError"},
        {"invalid type",
         [](ReaderLink& l) {
             send_raw(*l.raw, bytes({9, 0, 0, 0, 2}) + "ab");
         },
         "Listener error: 9 is not a valid DataPacketType"},
        // Announces 4 GiB and sends none of it: only a reader that never waits for it reports.
        {"payload over the cap",
         [](ReaderLink& l) {
             send_raw(*l.raw, bytes({2, 0xFF, 0xFF, 0xFF, 0xFF}));
         },
         "Listener error: packet of 4294967295 bytes exceeds the 16 MiB limit"},
    };
    for (const LossCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReaderLink link;
        ConsoleLog log;
        EmittedValues<QString> lost(link.reader.get(), &SocketListener::connection_lost);
        link.reader->start();
        c.cause(link);
        ASSERT_TRUE(link.reader->wait(10000)) << "the reader did not end";
        ASSERT_EQ(lost.count(), 1u);
        EXPECT_EQ(lost.at(0), c.report);
        EXPECT_EQ(log.lines(), QStringList({"SocketListener: started", "SocketListener: stopped"}));
    }
}

TEST(SocketListener, ResetByThePeerIsNamedConnectionResetError) {
    testing_support::ResettingPeer raw;
    SocketListener reader(std::make_shared<PeerSocket>(raw.accepted()));
    EmittedValues<QString> lost(&reader, &SocketListener::connection_lost);
    reader.start();
    raw.reset();
    ASSERT_TRUE(reader.wait(10000));
    ASSERT_EQ(lost.count(), 1u);
    EXPECT_EQ(lost.at(0), "Connection lost: ConnectionResetError");
}

TEST(SocketListener, StoppedReaderHandsOnTheNextPacketThenEnds) {
    ReaderLink link;
    EmittedValues<QByteArray> chat(link.reader.get(), &SocketListener::new_message);
    EmittedValues<QString> lost(link.reader.get(), &SocketListener::connection_lost);
    link.start_and_wait_in_receive();
    link.reader->request_stop();
    // Stop alone does not wake a receive: the reader is still there.
    EXPECT_FALSE(link.reader->wait(300));
    send_raw(*link.raw, encode_packet(DataPacketType::CHAT, "late"));
    ASSERT_TRUE(link.reader->wait(10000));
    ASSERT_EQ(chat.count(), 2u);
    EXPECT_EQ(chat.at(1), "late");
    EXPECT_EQ(lost.count(), 0u);
}

TEST(SocketListener, AfterStopAProtocolErrorEndsSilentlyButClosingIsReported) {
    {
        ReaderLink link;
        EmittedValues<QString> lost(link.reader.get(), &SocketListener::connection_lost);
        link.start_and_wait_in_receive();
        link.reader->request_stop();
        send_raw(*link.raw, bytes({9, 0, 0, 0, 0}));
        ASSERT_TRUE(link.reader->wait(10000));
        EXPECT_EQ(lost.count(), 0u);
    }
    {
        ReaderLink link;
        EmittedValues<QString> lost(link.reader.get(), &SocketListener::connection_lost);
        link.start_and_wait_in_receive();
        link.reader->request_stop();
        link.peer->close();  // what the window does after its wait ran out
        ASSERT_TRUE(link.reader->wait(10000));
        ASSERT_EQ(lost.count(), 1u);
        EXPECT_TRUE(lost.at(0).startsWith("Connection lost: "));
    }
}

// --- bounded memory on the receive path --------------------------------------------

TEST(SocketListener, WaitsWhileTooMuchIsUnhandledAndLosesNothing) {
    ReaderLink link;
    constexpr int kPackets = 48;
    constexpr int kSize = 1024 * 1024;
    // Handled payloads are kept aside and released only when the test says so.
    std::atomic<bool> draining{false};
    QList<int> order;
    int64_t held = 0;
    QObject context;
    const auto budget = link.reader->budget;
    QObject::connect(link.reader.get(), &SocketListener::new_media, &context, [&](const QByteArray& p) {
        order.append(static_cast<unsigned char>(p.at(0)));
        held += p.size();
        if (draining) {
            budget->release(held);
            held = 0;
        }
    });
    link.reader->start();

    std::atomic<bool> sent_all{false};
    std::thread sender([&] {
        try {
            for (int i = 0; i < kPackets; ++i) {
                send_raw(*link.raw, encode_packet(DataPacketType::MEDIA, QByteArray(kSize, static_cast<char>(i))));
            }
        } catch (const SocketError&) {
        }
        sent_all = true;
    });
    // A failed check must not leave the sender blocked (nor its thread unjoined).
    const auto stop_sender = qScopeGuard([&] {
        link.raw->close();
        if (sender.joinable()) sender.join();
    });

    // The GUI thread handles nothing here: the reader must come to a halt at the limit.
    ASSERT_TRUE(poll_until([&] { return budget->is_waiting(); })) << "the reader never waited";
    const int64_t outstanding = budget->outstanding();
    EXPECT_GT(outstanding, SocketListener::MAX_PENDING_BYTES);
    EXPECT_LE(outstanding, SocketListener::MAX_PENDING_BYTES + kSize);
    EXPECT_FALSE(sent_all) << "the sender was not slowed down";

    draining = true;
    EXPECT_TRUE(wait_until([&] { return order.size() == kPackets; }, 30000));
    QList<int> expected;
    for (int i = 0; i < kPackets; ++i) expected.append(i);
    EXPECT_EQ(order, expected);
    sender.join();
    EXPECT_TRUE(sent_all);
}

TEST(ReceiveBudget, EveryPacketCostsAtLeastOneKibibyte) {
    struct Case {
        int64_t payload;
        int64_t cost;
    };
    const std::vector<Case> cases{{0, 1024}, {1, 1024}, {1023, 1024}, {1024, 1024}, {1025, 1025}, {1 << 20, 1 << 20}};
    for (const Case& c : cases) {
        EXPECT_EQ(ReceiveBudget::cost(c.payload), c.cost) << c.payload;
        // Releasing what was added for a payload gives back exactly its cost.
        ReceiveBudget budget(1 << 20);
        budget.add(c.payload);
        budget.add(7);
        EXPECT_EQ(budget.outstanding(), c.cost + 1024) << c.payload;
        budget.release(c.payload);
        EXPECT_EQ(budget.outstanding(), 1024) << c.payload;
        budget.release(7);
        EXPECT_EQ(budget.outstanding(), 0) << c.payload;
    }
}

TEST(SocketListener, AFloodOfTinyPacketsFillsTheBudget) {
    // 1-byte chat lines cost the GUI thread an event and a history line each; they must
    // halt the reader long before the payload bytes alone would reach the limit.
    ReaderLink link;
    constexpr int kLimitPackets = SocketListener::MAX_PENDING_BYTES / ReceiveBudget::MIN_PACKET_COST;
    constexpr int kPackets = kLimitPackets + 4000;
    std::atomic<int> emitted{0};
    QObject context;
    QObject::connect(
        link.reader.get(), &SocketListener::new_message, &context, [&](const QByteArray&) { ++emitted; },
        Qt::DirectConnection);
    link.reader->start();
    QByteArray flood;
    for (int i = 0; i < kPackets; ++i) flood += encode_packet(DataPacketType::CHAT, "x");
    std::thread sender([&] {
        try {
            send_raw(*link.raw, flood);
        } catch (const SocketError&) {
        }
    });
    const auto stop_sender = qScopeGuard([&] {
        link.raw->close();
        if (sender.joinable()) sender.join();
    });
    ASSERT_TRUE(poll_until([&] { return link.reader->budget->is_waiting(); })) << "the reader never waited";
    EXPECT_LE(link.reader->budget->outstanding(), SocketListener::MAX_PENDING_BYTES + ReceiveBudget::MIN_PACKET_COST);
    EXPECT_LE(emitted.load(), kLimitPackets + 1);
    EXPECT_LT(emitted.load(), kPackets);
}

TEST(SocketListener, StopEndsAWaitForRoom) {
    ReaderLink link;
    link.reader->start();
    // More than the limit in three packets under the 16 MiB cap, never released.
    std::thread sender([&] {
        try {
            for (char c : {'x', 'y', 'z'})
                send_raw(*link.raw, encode_packet(DataPacketType::MEDIA, QByteArray(12 << 20, c)));
        } catch (const SocketError&) {
        }
    });
    // A failed check must not leave the sender blocked (nor its thread unjoined).
    const auto stop_sender = qScopeGuard([&] {
        link.raw->close();
        if (sender.joinable()) sender.join();
    });
    ASSERT_TRUE(poll_until([&] { return link.reader->budget->is_waiting(); }));
    link.reader->request_stop();
    EXPECT_TRUE(link.reader->wait(10000)) << "stop did not end the wait";
}

}  // namespace
