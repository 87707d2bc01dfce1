// PeerSocket once encrypted, over real loopback connections: packets both ways, many
// senders at once, the packet caps after decryption, a relay that changes, replays or cuts
// records, a handshake that meets silence, and a close under a blocked reader.

#include "net/peer_socket.h"
#include "net/tls_session.h"
#include "tests/support/test_support.h"
#include "trust/identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using testing_support::connected_pair;

namespace {

// Upper limit for the handshakes that are expected to succeed; the test of a silent peer passes
// shorter ones of its own.
constexpr double HANDSHAKE_S = 4.0;

// Runs both handshakes at once and makes both ends encrypted; the failures, if any.
std::string encrypt_both(PeerSocket& client, PeerSocket& server, const std::shared_ptr<const Identity>& client_id,
                         const std::shared_ptr<const Identity>& server_id) {
    auto client_session = TlsSession::create(TlsSession::Role::Client, client_id, nullptr);
    auto server_session = TlsSession::create(TlsSession::Role::Server, server_id, nullptr);
    QByteArray server_plain;
    // Each side waits for records from the other, so the two handshakes need two threads. Run one
    // after the other, the first would sit there until its deadline.
    auto server_side = std::async(std::launch::async, [&] {
        return run_tls_handshake(*server.sock, *server_session, HANDSHAKE_S, server_plain);
    });
    QByteArray client_plain;
    const auto client_failure = run_tls_handshake(*client.sock, *client_session, HANDSHAKE_S, client_plain);
    // Waits for the other thread before its session and buffer are touched here. The lambda holds
    // both by reference, so this must also come before the early return below.
    const auto server_failure = server_side.get();
    // One failed side is enough to report both, and the side that succeeded shows as empty text: a
    // client failing with "x" gives "client: x server: ". An empty result therefore means success,
    // which is why callers compare with "".
    if (client_failure || server_failure) {
        return "client: " + client_failure.value_or(QString()).toStdString() +
               " server: " + server_failure.value_or(QString()).toStdString();
    }
    // Reached only when both handshakes succeeded, so a failure leaves neither PeerSocket switched
    // over. Whatever the handshake left in the plaintext buffer is handed on together with the
    // session.
    client.start_tls(std::move(client_session), client_plain);
    server.start_tls(std::move(server_session), server_plain);
    return {};
}

// Two connected PeerSockets and a separate key for each end. The link is still unencrypted after
// construction; a test has to call encrypt_both before it sends.
struct EncryptedLink {
    std::shared_ptr<const Identity> client_id = Identity::generate();
    std::shared_ptr<const Identity> server_id = Identity::generate();
    std::shared_ptr<PeerSocket> client;
    std::shared_ptr<PeerSocket> server;

    EncryptedLink() {
        auto [a, b] = connected_pair();
        client = std::make_shared<PeerSocket>(std::move(a));
        server = std::make_shared<PeerSocket>(std::move(b));
        // Bounds the blocking reads, so that a packet that never comes ends the test instead of
        // hanging it.
        client->sock->set_timeout(20.0);
        server->sock->set_timeout(20.0);
    }
};

TEST(EncryptedSocket, PacketsOfEveryKindCrossBothWaysAndEachSideKnowsTheOthersKey) {
    EncryptedLink link;
    ASSERT_EQ(encrypt_both(*link.client, *link.server, link.client_id, link.server_id), "");
    EXPECT_TRUE(link.client->encrypted());
    // The hashes are compared crosswise: the client must report the server's key and the server
    // the client's.
    EXPECT_EQ(link.client->tls()->peer_key_hash(), link.server_id->key_hash());
    EXPECT_EQ(link.server->tls()->peer_key_hash(), link.client_id->key_hash());

    // A TLS record carries at most 16384 bytes of plaintext, so this payload needs at least 19
    // records and has to be put together again by the reader. The fill runs through all 256 byte
    // values; index 37, for example, gives 259, stored as 3.
    QByteArray big(300000, '\0');
    for (int i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    for (auto [from, to] : {std::pair{link.client, link.server}, std::pair{link.server, link.client}}) {
        // All four packets go out before the first is read, so the reads below also check order
        // and packet boundaries. The empty one must arrive as a packet of its own and not be
        // skipped.
        from->send_data("Alice", DataPacketType::NICKNAME);
        from->send_data("hi", DataPacketType::CHAT);
        from->send_data(big, DataPacketType::MEDIA);
        from->send_data("", DataPacketType::CHAT);
        EXPECT_EQ(to->receive_data(), std::make_pair(DataPacketType::NICKNAME, QByteArray("Alice")));
        EXPECT_EQ(to->receive_data(), std::make_pair(DataPacketType::CHAT, QByteArray("hi")));
        EXPECT_EQ(to->receive_data(), std::make_pair(DataPacketType::MEDIA, big));
        EXPECT_EQ(to->receive_data(), std::make_pair(DataPacketType::CHAT, QByteArray()));
    }
}

TEST(EncryptedSocket, SendersOnManyThreadsAndOneReaderKeepEveryPacketWhole) {
    EncryptedLink link;
    ASSERT_EQ(encrypt_both(*link.client, *link.server, link.client_id, link.server_id), "");
    constexpr int kMedia = 60;
    constexpr int kChat = 200;
    std::thread media([&] {
        for (int i = 0; i < kMedia; ++i) {
            // Length and letter both follow from the index, so the reader can tell which packet it
            // holds: number 27 is 40027 bytes of 'b'.
            link.client->send_data(QByteArray(40000 + i, static_cast<char>('a' + i % 26)), DataPacketType::MEDIA);
        }
    });
    std::thread chat([&] {
        for (int i = 0; i < kChat; ++i) link.client->send_data("chat " + QByteArray::number(i), DataPacketType::CHAT);
    });
    // The other way at the same time: the reader opens records while the session seals.
    std::thread back([&] {
        for (int i = 0; i < kChat; ++i) link.server->send_data("back " + QByteArray::number(i), DataPacketType::CHAT);
    });
    // Reads on the same PeerSocket that the media and chat threads are sending through. It stops
    // with false at the first packet out of order, and the result is checked after the joins.
    auto reader = std::async(std::launch::async, [&] {
        for (int i = 0; i < kChat; ++i) {
            if (link.client->receive_data().second != "back " + QByteArray::number(i)) return false;
        }
        return true;
    });
    // Order is kept within one sending thread but not between two, so each kind has its own
    // counter and the two may interleave freely.
    int media_seen = 0;
    int chat_seen = 0;
    for (int n = 0; n < kMedia + kChat; ++n) {
        const auto [type, payload] = link.server->receive_data();
        if (type == DataPacketType::MEDIA) {
            ASSERT_EQ(payload.size(), 40000 + media_seen);
            // The count equals the size only if the whole payload is the one expected letter; a
            // stretch of another packet mixed in would lower it.
            ASSERT_EQ(payload.count(static_cast<char>('a' + media_seen % 26)), payload.size());
            ++media_seen;
        } else {
            ASSERT_EQ(payload, "chat " + QByteArray::number(chat_seen));
            ++chat_seen;
        }
    }
    media.join();
    chat.join();
    back.join();
    EXPECT_TRUE(reader.get());
}

// The client's half spoken by hand: a session on a raw socket, to send what a Vostrel
// never would.
struct HandmadeClient {
    std::unique_ptr<Socket> sock;
    // Stays here instead of going to a PeerSocket, so a test decides what plaintext goes into a
    // record.
    std::unique_ptr<TlsSession> session = TlsSession::create(TlsSession::Role::Client, Identity::generate(), nullptr);
    std::shared_ptr<PeerSocket> server;

    HandmadeClient() {
        auto [a, b] = connected_pair();
        sock = std::move(a);
        server = std::make_shared<PeerSocket>(std::move(b));
        server->sock->set_timeout(20.0);
        auto server_session = TlsSession::create(TlsSession::Role::Server, Identity::generate(), nullptr);
        QByteArray server_plain;
        auto server_side = std::async(std::launch::async, [&] {
            return run_tls_handshake(*server->sock, *server_session, HANDSHAKE_S, server_plain);
        });
        QByteArray plain;
        EXPECT_FALSE(run_tls_handshake(*sock, *session, HANDSHAKE_S, plain));
        // Must come before the server session is moved below, because the other thread uses it
        // until the handshake returns. An empty result means success.
        EXPECT_FALSE(server_side.get());
        server->start_tls(std::move(server_session), server_plain);
    }
    // Seals the bytes as they are, without the framing of send_data, so they need not form a valid
    // packet. A failed ASSERT here leaves only this method: nothing is sent, and the calling test
    // goes on.
    void send_sealed(const QByteArray& plaintext) {
        QByteArray records;
        ASSERT_TRUE(session->seal(plaintext, records));
        sock->send_all(records.constData(), static_cast<size_t>(records.size()));
    }
};

TEST(EncryptedSocket, ThePacketCapsHoldAfterDecryption) {
    HandmadeClient client;
    // Announces 4 GiB inside a record and sends none of it.
    client.send_sealed(QByteArray("\x02\xff\xff\xff\xff", 5));
    try {
        // The announced length has to be refused from the header alone. A reader that waited for
        // the payload first would get none and never report the cap.
        client.server->receive_data();
        ADD_FAILURE() << "accepted";
    } catch (const ProtocolError& e) {
        EXPECT_STREQ(e.what(), "packet of 4294967295 bytes exceeds the 16 MiB limit");
    }

    // A fresh connection, since the first server stopped in the middle of its stream.
    HandmadeClient other;
    // A packet split across records and arriving a byte at a time reads whole.
    const QByteArray packet = encode_packet(DataPacketType::CHAT, "split");
    for (char c : packet) other.send_sealed(QByteArray(1, c));
    EXPECT_EQ(other.server->receive_data(), std::make_pair(DataPacketType::CHAT, QByteArray("split")));
}

// Sits between a client and a server, passing every byte on, until it is armed: then it
// does `mode` to the first record that crosses from the client.
class Relay {
public:
    // Flip alters one bit, Replay sends the record twice, and Cut leaves off its last three bytes
    // and then ends the stream.
    enum class Mode { Flip, Replay, Cut };

    // Builds two separate connections, client to front and back to server, with the threads as the
    // only bridge. They start last because they use both sockets at once.
    Relay(Mode mode) : mode_(mode) {
        auto [client_end, relay_front] = connected_pair();
        auto [relay_back, server_end] = connected_pair();
        client = std::make_shared<PeerSocket>(std::move(client_end));
        server = std::make_shared<PeerSocket>(std::move(server_end));
        client->sock->set_timeout(20.0);
        server->sock->set_timeout(20.0);
        front_ = std::move(relay_front);
        back_ = std::move(relay_back);
        forward_ = std::thread([this] { pass(*front_, *back_, true); });
        backward_ = std::thread([this] { pass(*back_, *front_, false); });
    }
    ~Relay() {
        // Closing comes first so that threads blocked in a read wake up; joining first could wait
        // on them without end.
        front_->close();
        back_->close();
        forward_.join();
        backward_.join();
    }
    // Set by the test thread and taken by the forwarding thread, hence atomic. It must stay false
    // during the handshake, or a handshake record would be the one spoiled.
    std::atomic<bool> armed{false};
    std::shared_ptr<PeerSocket> client;
    std::shared_ptr<PeerSocket> server;

private:
    // Loops because recv may return fewer bytes than asked. False means the stream ended before n
    // bytes were in, even if some had arrived.
    static bool read_exact(Socket& from, char* into, size_t n) {
        for (size_t got = 0; got < n;) {
            const size_t k = from.recv(into + got, n - got);
            if (k == 0) return false;
            got += k;
        }
        return true;
    }
    void pass(Socket& from, Socket& to, bool client_to_server) {
        try {
            for (;;) {
                char header[5];
                if (!read_exact(from, header, 5)) break;
                // The last two bytes of a TLS record header hold the body length, high byte first:
                // 0x01 0x2c is 300, which makes a record of 305 bytes. Without the unsigned casts,
                // bytes from 0x80 up could turn negative.
                const size_t length =
                    (static_cast<unsigned char>(header[3]) << 8) | static_cast<unsigned char>(header[4]);
                QByteArray record(header, 5);
                record.resize(static_cast<qsizetype>(5 + length));
                if (!read_exact(from, record.data() + 5, length)) break;
                // The direction is tested first, so the backward thread never uses up the flag.
                // The exchange clears it in the same step, which limits the damage to one record.
                if (client_to_server && armed.exchange(false)) {
                    // The changed byte lies in the encrypted body and the header stays intact, so
                    // the receiver reads a whole record and it is the decryption that refuses it.
                    if (mode_ == Mode::Flip)
                        record[record.size() - 3] = static_cast<char>(record[record.size() - 3] ^ 1);
                    // Sends the extra copy; the ordinary send below delivers the second. TLS
                    // counts records, so the same bytes do not open twice.
                    if (mode_ == Mode::Replay) to.send_all(record.constData(), static_cast<size_t>(record.size()));
                    if (mode_ == Mode::Cut) {
                        // The header still promises the full length: of a 305 byte record 302 go
                        // out, and the receiver is left waiting for three more.
                        to.send_all(record.constData(), static_cast<size_t>(record.size() - 3));
                        break;
                    }
                }
                to.send_all(record.constData(), static_cast<size_t>(record.size()));
            }
        } catch (const SocketError&) {
        }
        // Runs however the loop ended, also after a SocketError, and passes the end of the stream
        // on. Cut depends on it to end the server's wait.
        to.shutdown();
    }

    Mode mode_;
    std::unique_ptr<Socket> front_;
    std::unique_ptr<Socket> back_;
    std::thread forward_;
    std::thread backward_;
};

TEST(EncryptedSocket, ARecordChangedReplayedOrCutOnTheWayEndsTheConnectionAndIsNeverHandedOn) {
    for (const Relay::Mode mode : {Relay::Mode::Flip, Relay::Mode::Replay, Relay::Mode::Cut}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Relay relay(mode);
        const auto client_id = Identity::generate();
        const auto server_id = Identity::generate();
        ASSERT_EQ(encrypt_both(*relay.client, *relay.server, client_id, server_id), "");
        relay.client->send_data("before", DataPacketType::CHAT);
        // Reading this packet first proves that its record has passed the relay, so arming now can
        // only hit a later one.
        EXPECT_EQ(relay.server->receive_data().second, "before");
        relay.armed = true;
        relay.client->send_data("tampered", DataPacketType::CHAT);
        relay.client->send_data("after", DataPacketType::CHAT);
        try {
            const auto packet = relay.server->receive_data();
            // A replayed record fails when its copy comes; the first copy is genuine.
            if (mode == Relay::Mode::Replay && packet.second == "tampered") {
                relay.server->receive_data();
            }
            ADD_FAILURE() << "a packet came through: " << packet.second.toStdString();
        } catch (const SocketError& e) {
            if (mode == Relay::Mode::Cut) {
                // A cut record never becomes complete, so it shows as a closed connection and not
                // as a failed check.
                EXPECT_EQ(e.kind(), SocketErrorKind::PeerClosed) << e.what();
            } else {
                EXPECT_NE(std::string(e.what()).find("tampered with"), std::string::npos) << e.what();
            }
        }
    }
}

TEST(EncryptedSocket, AHandshakeThatMeetsSilenceEndsAtItsDeadlineWithNoAnswer) {
    auto [client, silent] = connected_pair();
    auto session = TlsSession::create(TlsSession::Role::Client, Identity::generate(), nullptr);
    QByteArray plain;
    // The other end reads and says nothing, as a peer that does not speak TLS does.
    const auto failure = run_tls_handshake(*client, *session, 0.3, plain);
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, NO_TLS_ANSWER);
    char first = 0;
    // The client's opening record did arrive, so the failure comes from the missing answer and not
    // from a client that never spoke.
    ASSERT_EQ(silent->recv(&first, 1), 1u);
    EXPECT_EQ(static_cast<unsigned char>(first), TlsSession::HANDSHAKE_RECORD);

    // A peer that closes instead says so.
    auto [client2, closing] = connected_pair();
    closing->close();
    auto session2 = TlsSession::create(TlsSession::Role::Client, Identity::generate(), nullptr);
    const auto closed = run_tls_handshake(*client2, *session2, 2.0, plain);
    ASSERT_TRUE(closed);
    // Only the difference matters here: a closed connection must not be reported with the text for
    // silence.
    EXPECT_NE(*closed, NO_TLS_ANSWER);
}

TEST(EncryptedSocket, CloseWakesAReaderBlockedForRecords) {
    EncryptedLink link;
    ASSERT_EQ(encrypt_both(*link.client, *link.server, link.client_id, link.server_id), "");
    std::atomic<bool> started{false};
    auto reader = std::async(std::launch::async, [&]() -> std::string {
        started = true;
        try {
            link.server->receive_data();
            return "packet";
        } catch (const SocketError& e) {
            return socket_error_kind_name(e.kind());
        }
    });
    while (!started) std::this_thread::yield();
    // The flag only shows that the thread is running; the pause gives it time to block inside
    // receive_data, the case this test is about.
    std::this_thread::sleep_for(50ms);
    link.server->close();
    // Five seconds is well below the 20 second socket timeout, so a reader freed merely by that
    // timeout would fail here.
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_NE(reader.get(), "packet");
}

}  // namespace
