// PeerSocket over real loopback TCP connections: framing, reassembly, protocol
// failures, the payload cap, concurrent senders and closing under a blocked reader.

#include "net/peer_socket.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using testing_support::ConsoleLog;
using testing_support::connected_pair;

namespace {

QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) out.append(static_cast<char>(v));
    return out;
}

// A PeerSocket on one end of a loopback connection and the raw other end.
struct Link {
    std::shared_ptr<PeerSocket> peer;
    std::unique_ptr<Socket> raw;

    Link() {
        auto [client, accepted] = connected_pair();
        peer = std::make_shared<PeerSocket>(std::move(client));
        // A test must never wait an hour: a missing byte fails after 10 s instead.
        peer->sock->set_timeout(10.0);
        raw = std::move(accepted);
    }

    void raw_send(const QByteArray& data) { raw->send_all(data.constData(), static_cast<size_t>(data.size())); }
};

TEST(PeerSocket, RoundTripsEveryPacketType) {
    Link a;
    auto remote = std::make_shared<PeerSocket>(std::move(a.raw));
    remote->sock->set_timeout(10.0);

    QByteArray big(200000, '\0');
    for (int i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    a.peer->send_data("hi", DataPacketType::CHAT);
    a.peer->send_data(big, DataPacketType::MEDIA);
    a.peer->send_data("", DataPacketType::CHAT);
    a.peer->send_data("Anonymous", DataPacketType::NICKNAME);

    EXPECT_EQ(remote->receive_data(), std::make_pair(DataPacketType::CHAT, QByteArray("hi")));
    EXPECT_EQ(remote->receive_data(), std::make_pair(DataPacketType::MEDIA, big));
    EXPECT_EQ(remote->receive_data(), std::make_pair(DataPacketType::CHAT, QByteArray()));
    EXPECT_EQ(remote->receive_data(), std::make_pair(DataPacketType::NICKNAME, QByteArray("Anonymous")));
}

TEST(PeerSocket, ReassemblesAPacketThatArrivesOneByteAtATime) {
    Link link;
    const QByteArray packet = encode_packet(DataPacketType::CHAT, "dribbled payload");
    std::thread writer([&] {
        for (char c : packet) {
            link.raw->send_all(&c, 1);
            std::this_thread::sleep_for(2ms);
        }
    });
    const auto [type, payload] = link.peer->receive_data();
    writer.join();
    EXPECT_EQ(type, DataPacketType::CHAT);
    EXPECT_EQ(payload, "dribbled payload");
}

TEST(PeerSocket, InvalidTypeConsumesThePayloadThenFails) {
    Link link;
    for (int bad : {0, 4, 9}) {
        link.raw_send(bytes({bad, 0, 0, 0, 3}) + "xyz");
        link.raw_send(encode_packet(DataPacketType::CHAT, "after"));
        try {
            link.peer->receive_data();
            ADD_FAILURE() << "type " << bad << " accepted";
        } catch (const ProtocolError& e) {
            EXPECT_EQ(std::string(e.what()), std::to_string(bad) + " is not a valid DataPacketType");
        }
        // The stream is still in step: the next packet reads whole.
        EXPECT_EQ(link.peer->receive_data(), std::make_pair(DataPacketType::CHAT, QByteArray("after")));
    }
}

TEST(PeerSocket, OversizedHeaderFailsBeforeAnyPayloadIsRead) {
    Link link;
    // Announces 4 GiB and sends none of it: the reader must not wait for (or allocate) it.
    link.raw_send(bytes({2, 0xFF, 0xFF, 0xFF, 0xFF}));
    auto result = std::async(std::launch::async, [&] {
        try {
            link.peer->receive_data();
            return std::string("no failure");
        } catch (const ProtocolError& e) {
            return std::string(e.what());
        } catch (const std::exception& e) {
            return std::string("other failure: ") + e.what();
        }
    });
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), "packet of 4294967295 bytes exceeds the 16 MiB limit");
}

TEST(PeerSocket, PeerClosingMidHeaderIsThePeerClosedFailure) {
    Link link;
    link.raw_send(bytes({1, 0}));
    link.raw->close();
    try {
        link.peer->recv_all(5);
        ADD_FAILURE() << "no failure";
    } catch (const SocketError& e) {
        EXPECT_EQ(e.kind(), SocketErrorKind::PeerClosed);
        EXPECT_STREQ(e.what(), "Connection closed by peer");
        EXPECT_STREQ(socket_error_kind_name(e.kind()), "ConnectionError");
    }
}

TEST(PeerSocket, ResetByPeerIsTheResetKind) {
    testing_support::ResettingPeer raw;
    PeerSocket peer(raw.accepted());
    peer.sock->set_timeout(10.0);
    raw.reset();
    try {
        peer.receive_data();
        ADD_FAILURE() << "no failure";
    } catch (const SocketError& e) {
        EXPECT_STREQ(socket_error_kind_name(e.kind()), "ConnectionResetError") << e.what();
    }
}

// The system hands the reason a connection died to the first call that asks. When the
// media thread's send asks first, the reader must still report that reason, not a
// plain end of the stream ("as if the peer had hung up").
TEST(PeerSocket, ReceiveReportsTheResetThatASendLearnedFirst) {
    testing_support::ResettingPeer raw;
    PeerSocket peer(raw.accepted());
    peer.sock->set_timeout(10.0);
    raw.reset();
    std::string send_failure;
    for (int i = 0; i < 500 && send_failure.empty(); ++i) {
        try {
            peer.send_data("media", DataPacketType::MEDIA);
            std::this_thread::sleep_for(10ms);  // the reset may still be on its way
        } catch (const SocketError& e) {
            send_failure = socket_error_kind_name(e.kind());
        }
    }
    ASSERT_EQ(send_failure, "ConnectionResetError");
    try {
        peer.receive_data();
        ADD_FAILURE() << "no failure";
    } catch (const SocketError& e) {
        EXPECT_STREQ(socket_error_kind_name(e.kind()), "ConnectionResetError") << e.what();
    }
}

// A send that only gave up (its own time-out) says nothing about how the connection
// ends: a later hang-up is still the end of the stream.
TEST(PeerSocket, ASendThatGaveUpDoesNotChangeThePeersHangUp) {
    Link link;  // the raw end never reads
    link.peer->sock->set_timeout(0.3);
    std::string send_failure;
    for (int i = 0; i < 4096 && send_failure.empty(); ++i) {
        try {
            link.peer->send_data(QByteArray(64 * 1024, 'x'), DataPacketType::MEDIA);
        } catch (const SocketError& e) {
            send_failure = socket_error_kind_name(e.kind());
        }
    }
    ASSERT_EQ(send_failure, "TimeoutError");
    link.raw->shutdown();  // a hang-up that leaves what was sent unread: FIN, no reset
    link.peer->sock->set_timeout(10.0);
    try {
        link.peer->receive_data();
        ADD_FAILURE() << "no failure";
    } catch (const SocketError& e) {
        EXPECT_STREQ(socket_error_kind_name(e.kind()), "ConnectionError") << e.what();
    }
}

TEST(PeerSocket, CloseWakesAReceiveBlockedInAnotherThread) {
    Link link;
    std::atomic<bool> started{false};
    auto reader = std::async(std::launch::async, [&]() -> std::string {
        started = true;
        try {
            link.peer->receive_data();
            return "packet";
        } catch (const SocketError& e) {
            return socket_error_kind_name(e.kind());
        }
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(100ms);  // let it block in recv
    link.peer->close();
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "close did not wake the reader";
    // Woken by the shutdown (no bytes), or failing on the released handle: never a packet.
    EXPECT_NE(reader.get(), "packet");

    // Everything after close fails at once.
    EXPECT_THROW(link.peer->send_data("x", DataPacketType::CHAT), SocketError);
    EXPECT_THROW(link.peer->receive_data(), SocketError);
    EXPECT_FALSE(link.peer->is_open());
}

TEST(PeerSocket, SendTimeOutBoundsTheWholeSendWhenThePeerNeverReads) {
    Link link;  // the raw end never reads
    link.peer->sock->set_timeout(0.3);
    auto sender = std::async(std::launch::async, [&]() -> std::string {
        try {
            // Far more than both socket buffers hold, in pieces bigger than the room poll reports.
            for (int i = 0; i < 4096; ++i) link.peer->send_data(QByteArray(64 * 1024, 'x'), DataPacketType::MEDIA);
            return "everything sent";
        } catch (const SocketError& e) {
            return socket_error_kind_name(e.kind());
        }
    });
    ASSERT_EQ(sender.wait_for(60s), std::future_status::ready) << "send blocked past its time-out";
    EXPECT_EQ(sender.get(), "TimeoutError");
}

// The media thread held in a send that the peer does not drain (its machine vanished)
// must not hold the window with it: a send from the GUI thread gives up after its wait.
TEST(PeerSocket, GuiSendGivesUpWhileAnotherSendIsHeld) {
    Link link;  // the raw end does not read yet
    std::atomic<long long> media_bytes{0};
    std::thread media([&] {
        try {
            for (;;) {
                link.peer->send_data(QByteArray(256 * 1024, 'm'), DataPacketType::MEDIA);
                media_bytes += 256 * 1024;
            }
        } catch (const SocketError&) {
            // the connection is shut down at the end of the test
        }
    });
    struct EndMedia {
        Link& link;
        std::thread& media;
        ~EndMedia() {
            link.peer->sock->shutdown();
            media.join();
        }
    } end_media{link, media};
    // Held: the buffers are full and the count has not grown for half a second (a slow
    // machine can pause a flowing send for a few polls).
    const auto held = [&] {
        long long seen = -1;
        auto since = std::chrono::steady_clock::now();
        const auto give_up = since + 60s;
        while (std::chrono::steady_clock::now() < give_up) {
            const long long now = media_bytes;
            if (now != seen) {
                seen = now;
                since = std::chrono::steady_clock::now();
            } else if (now > 0 && std::chrono::steady_clock::now() - since >= 500ms) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    ASSERT_TRUE(held()) << "the media send is never held";

    auto chat = std::async(std::launch::async, [&]() -> std::string {
        try {
            link.peer->send_data("hello?", DataPacketType::CHAT, 200ms);
            return "sent";
        } catch (const SocketError& e) {
            return std::string(socket_error_kind_name(e.kind())) + ": " + e.what();
        }
    });
    ASSERT_EQ(chat.wait_for(60s), std::future_status::ready) << "the GUI send waited with the held one";
    EXPECT_EQ(chat.get(), "TimeoutError: timed out waiting for the connection");
}

TEST(PeerSocket, GuiSendWithAWaitDeliversWhenNothingHoldsTheConnection) {
    Link link;
    auto remote = std::make_shared<PeerSocket>(std::move(link.raw));
    remote->sock->set_timeout(10.0);
    link.peer->send_data("chat line", DataPacketType::CHAT, PeerSocket::GUI_SEND_WAIT);
    const auto [type, payload] = remote->receive_data();
    EXPECT_EQ(type, DataPacketType::CHAT);
    EXPECT_EQ(payload, "chat line");
}

TEST(PeerSocket, CloseIsHarmlessWithoutASocketAndWhenRepeated) {
    PeerSocket empty(nullptr);
    empty.close();
    empty.close();
    EXPECT_FALSE(empty.is_open());
    EXPECT_THROW(empty.send_data("x", DataPacketType::CHAT), SocketError);

    Link link;
    link.peer->close();
    link.peer->close();
    EXPECT_FALSE(link.peer->is_open());
}

TEST(PeerSocket, ConcurrentSendersNeverInterleave) {
    Link link;
    auto remote = std::make_shared<PeerSocket>(std::move(link.raw));
    remote->sock->set_timeout(20.0);

    constexpr int kMedia = 150;
    constexpr int kChat = 300;
    std::thread media([&] {
        for (int i = 0; i < kMedia; ++i) {
            link.peer->send_data(QByteArray(100000 + i, static_cast<char>('a' + i % 26)), DataPacketType::MEDIA);
        }
    });
    std::thread chat([&] {
        for (int i = 0; i < kChat; ++i) link.peer->send_data("chat " + QByteArray::number(i), DataPacketType::CHAT);
    });

    int media_seen = 0;
    int chat_seen = 0;
    for (int n = 0; n < kMedia + kChat; ++n) {
        const auto [type, payload] = remote->receive_data();
        if (type == DataPacketType::MEDIA) {
            ASSERT_EQ(payload.size(), 100000 + media_seen);
            ASSERT_EQ(payload.count(static_cast<char>('a' + media_seen % 26)), payload.size()) << "mixed media packet";
            ++media_seen;
        } else {
            ASSERT_EQ(type, DataPacketType::CHAT);
            ASSERT_EQ(payload, "chat " + QByteArray::number(chat_seen));
            ++chat_seen;
        }
    }
    media.join();
    chat.join();
    EXPECT_EQ(media_seen, kMedia);
    EXPECT_EQ(chat_seen, kChat);
}

TEST(PeerSocket, ConfigurationReportsSuccessOrTheFirstRefusedStep) {
    {
        ConsoleLog log;
        Socket listener;
        listener.bind("127.0.0.1", 0);
        listener.listen(1);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(listener.local_address().port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        auto accepted = listener.accept();
        PeerSocket peer(Socket::adopt(fd));
        EXPECT_TRUE(log.contains("PeerSocket: configured (8MB buffers, keepalive, 120 s timeout)"));
        EXPECT_EQ(peer.sock->timeout(), std::optional<double>(3600.0));
        // Keep-alive gives up on a silent peer after 30 s + 9 x 10 s; data left
        // unacknowledged (a peer that vanished while media flowed) after as long.
        const auto option = [&](int level, int name) {
            int value = -1;
            socklen_t size = sizeof value;
            return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
        };
        EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 30);
        EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
        EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 9);
        EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 120000);
        EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
    }
    {
        // A local stream socket refuses TCP_NODELAY (step 2): the time-out of step 1 stays
        // in force, the rest is not applied, and the socket is still usable.
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ConsoleLog log;
        PeerSocket peer(Socket::adopt(fds[0]));
        EXPECT_TRUE(log.has_prefix(QStringLiteral("PeerSocket: config warning — ")));
        EXPECT_FALSE(log.has_prefix(QStringLiteral("PeerSocket: configured")));
        EXPECT_EQ(peer.sock->timeout(), std::optional<double>(3600.0));

        auto other = Socket::adopt(fds[1]);
        const QByteArray packet = encode_packet(DataPacketType::CHAT, "still works");
        other->send_all(packet.constData(), static_cast<size_t>(packet.size()));
        EXPECT_EQ(peer.receive_data().second, "still works");
    }
}

}  // namespace
