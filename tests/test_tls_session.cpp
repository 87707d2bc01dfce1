// TLS between two installation keys, over memory only: the handshake and what each side
// learns of the other, records that are changed, cut, replayed or reordered on the way,
// and the clients that must be turned away (an older protocol, no certificate, another
// kind of key, an attempt to resume).

#include "net/tls_session.h"
#include "trust/identity.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace {

using Step = TlsSession::Step;
using Opened = TlsSession::Opened;

// Two sessions whose only link is the byte arrays the test carries between them. The identities
// are declared before the sessions because members are initialised in declaration order and
// create() is given them.
struct Pair {
    std::shared_ptr<const Identity> client_id = Identity::generate();
    std::shared_ptr<const Identity> server_id = Identity::generate();
    std::unique_ptr<TlsSession> client = TlsSession::create(TlsSession::Role::Client, client_id, nullptr);
    std::unique_ptr<TlsSession> server = TlsSession::create(TlsSession::Role::Server, server_id, nullptr);

    // Passes the flights back and forth until neither side has more to say.
    bool shake() {
        QByteArray to_server;
        QByteArray to_client;
        // The client speaks first: with nothing received yet, this call yields its opening flight.
        // The round limit below turns a handshake that never settles into a failure instead of an
        // endless loop.
        if (client->handshake({}, to_server) == Step::Failed) return false;
        for (int round = 0; round < 10; ++round) {
            to_client.clear();
            const Step s = server->handshake(to_server, to_client);
            to_server.clear();
            if (s == Step::Failed) return false;
            const Step c = client->handshake(to_client, to_server);
            if (c == Step::Failed) return false;
            // Both being done is not enough: bytes still in to_server have not reached the server.
            // In a TLS 1.3 exchange the client is done in the first round while its Finished waits
            // there, so a second round delivers it, and handshake() must go on answering Done to a
            // client with nothing left to do.
            if (s == Step::Done && c == Step::Done && to_server.isEmpty()) return true;
        }
        return false;
    }
};

// Bytes climb from the seed in steps of 7 and wrap at 256, so seed 1 gives 1, 8, 15 and so on. As
// 7 is odd, 256 bytes pass before the pattern repeats.
QByteArray packet_of(qsizetype size, char seed) {
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) data[i] = static_cast<char>(seed + i * 7);
    return data;
}

// The lengths of the records in `wire`, from their headers.
std::vector<qsizetype> record_sizes(const QByteArray& wire) {
    std::vector<qsizetype> sizes;
    // A header is five bytes, the last two being the big-endian length of what follows. For a full
    // record they read 0x40 0x11, that is 16401, and 5 more makes 16406. The unsigned casts keep a
    // byte of 0x80 or above from being sign-extended. A tail shorter than a header is not counted.
    for (qsizetype at = 0; at + 5 <= wire.size();) {
        const qsizetype length =
            5 + ((static_cast<unsigned char>(wire[at + 3]) << 8) | static_cast<unsigned char>(wire[at + 4]));
        sizes.push_back(length);
        at += length;
    }
    return sizes;
}

TEST(TlsSession, BothSidesLearnTheOthersKeyAndPacketsCrossWhole) {
    Pair p;
    ASSERT_TRUE(p.client && p.server);
    ASSERT_TRUE(p.shake()) << p.client->failure().toStdString() << " / " << p.server->failure().toStdString();
    EXPECT_EQ(p.client->peer_key_hash(), p.server_id->key_hash());
    EXPECT_EQ(p.client->peer_public_key(), p.server_id->public_key());
    EXPECT_EQ(p.server->peer_key_hash(), p.client_id->key_hash());
    EXPECT_EQ(p.server->peer_public_key(), p.client_id->public_key());

    // The sizes sit on both sides of the record limit: 16384 bytes fill one record, 16385 need a
    // second one for a single byte, and 300 KiB take 19.
    for (const qsizetype size :
         {qsizetype(1), qsizetype(5), qsizetype(16 * 1024), qsizetype(16 * 1024 + 1), qsizetype(300 * 1024)}) {
        SCOPED_TRACE(size);
        const QByteArray packet = packet_of(size, static_cast<char>(size));
        for (TlsSession* from : {p.client.get(), p.server.get()}) {
            TlsSession* to = from == p.client.get() ? p.server.get() : p.client.get();
            QByteArray wire;
            ASSERT_TRUE(from->seal(packet, wire));
            // One packet, its own records: at most 16 KiB of it in each, 22 bytes of overhead.
            const std::vector<qsizetype> sizes = record_sizes(wire);
            // The division rounds up: 307200 bytes give 19 records, and so 307200 + 19 * 22 =
            // 307618 bytes on the wire. The 22 are the 5-byte header, the inner content type byte
            // and the 16-byte tag.
            EXPECT_EQ(sizes.size(), static_cast<size_t>((size + 16 * 1024 - 1) / (16 * 1024)));
            EXPECT_EQ(wire.size(), size + 22 * static_cast<qsizetype>(sizes.size()));
            QByteArray got;
            // Arriving in pieces, as TCP hands them over.
            for (qsizetype at = 0; at < wire.size(); at += 1000) {
                // Pieces of 1000 bytes do not line up with records, so open() has to keep an
                // unfinished record and still answer Ok. Nothing clears `got` between calls, so
                // the packet is whole only if each call adds to it.
                ASSERT_EQ(to->open(wire.mid(at, 1000), got), Opened::Ok);
            }
            EXPECT_EQ(got, packet);
        }
    }
}

TEST(TlsSession, ARecordChangedCutReplayedOrReorderedEndsTheSession) {
    // Each case turns two genuine records into the stream the server receives. Cutting 4 bytes off
    // the first leaves its header asking for more than is there, so the start of the second is
    // swallowed in their place and the tag cannot match.
    const struct {
        const char* name;
        std::function<QByteArray(const QByteArray& first, const QByteArray& second)> tamper;
    } cases[] = {
        {"a flipped bit",
         [](const QByteArray& a, const QByteArray& b) {
             QByteArray bad = a;
             // A sealed "hello" is 27 bytes (5 + 5 + 1 + 16), so the flipped bit is in byte 13,
             // inside the tag. The header stays intact: the record is still framed correctly and
             // has to fail on authentication.
             bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0x10);
             return bad + b;
         }},
        {"a record cut short, the next after it",
         [](const QByteArray& a, const QByteArray& b) { return a.left(a.size() - 4) + b; }},
        {"a record played twice", [](const QByteArray& a, const QByteArray& b) { return a + a + b; }},
        {"records swapped", [](const QByteArray& a, const QByteArray& b) { return b + a; }},
        {"a record dropped", [](const QByteArray&, const QByteArray& b) { return b; }},
        {"a changed length",
         [](const QByteArray& a, const QByteArray& b) {
             QByteArray bad = a;
             // Byte 4 is the low byte of the length, 22 here. At 23 the record takes in the first
             // byte of the next one, and the header, which TLS 1.3 authenticates too, no longer
             // matches.
             bad[4] = static_cast<char>(bad[4] + 1);
             return bad + b;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pair for each case: a failed session stays failed, and the record numbers that
        // both ends count must start from zero.
        Pair p;
        ASSERT_TRUE(p.shake());
        QByteArray first;
        QByteArray second;
        ASSERT_TRUE(p.client->seal(QByteArray("hello"), first));
        ASSERT_TRUE(p.client->seal(QByteArray("world"), second));
        QByteArray got;
        Opened result = p.server->open(c.tamper(first, second), got);
        // Nothing that was tampered with is handed on as if it were whole.
        EXPECT_EQ(result, Opened::Failed);
        EXPECT_FALSE(p.server->failure().isEmpty());
        // "hello" may come out when a record is played twice, because the first copy is genuine.
        // The second is checked against record number 1 and fails. Swapped or dropped, "world" was
        // sealed as number 1 but is opened as number 0, so nothing comes out.
        EXPECT_TRUE(got.isEmpty() || got == "hello") << got.toStdString();
        // And the session stays failed.
        ASSERT_TRUE(p.client->seal(QByteArray("again"), first));
        EXPECT_EQ(p.server->open(first, got), Opened::Failed);
    }
}

// A client made with OpenSSL directly, to try what a Vostrel never offers.
struct RawClient {
    // Exists before begin(), so that a test can set the certificate, the versions and the
    // extensions on it first. SSL_new takes over the settings as they stand at that moment; later
    // changes to the context's certificate would not reach `ssl`.
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = nullptr;
    BIO* in = nullptr;
    BIO* out = nullptr;

    void begin() {
        ssl = SSL_new(context);
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        // An empty memory BIO then reports "try again" instead of end of file. Without this the
        // handshake would take a pause between flights for a closed connection.
        BIO_set_mem_eof_return(in, -1);
        BIO_set_mem_eof_return(out, -1);
        // The SSL object owns both BIOs from here on, so the destructor frees them through
        // SSL_free alone. If begin() never ran, SSL_free gets null and does nothing.
        SSL_set_bio(ssl, in, out);
        SSL_set_connect_state(ssl);
    }
    ~RawClient() {
        SSL_free(ssl);
        SSL_CTX_free(context);
    }
    // Reading drains the BIO, so each byte the client writes is handed to the server once.
    QByteArray pending() {
        QByteArray data(static_cast<qsizetype>(BIO_ctrl_pending(out)), Qt::Uninitialized);
        if (!data.isEmpty()) BIO_read(out, data.data(), static_cast<int>(data.size()));
        return data;
    }
    // Runs the handshake against `server`; the server's last step.
    Step against(TlsSession& server) {
        Step last = Step::NeedMore;
        for (int round = 0; round < 10; ++round) {
            SSL_do_handshake(ssl);
            QByteArray reply;
            last = server.handshake(pending(), reply);
            if (!reply.isEmpty()) BIO_write(in, reply.constData(), static_cast<int>(reply.size()));
            if (last != Step::NeedMore) {
                // The server's last reply is already in `in`, but the client has not looked at it.
                // This step and the read below let it do so; their results are ignored, as the
                // verdict wanted is the server's.
                SSL_do_handshake(ssl);
                // Whatever the server sends after, the client reads (tickets, alerts).
                char byte;
                SSL_read(ssl, &byte, 1);
                return last;
            }
        }
        return last;
    }
};

// To be called before begin(). The context takes references of its own, so the identity keeps what
// it owns. The certificate goes in first, and OpenSSL then checks the private key against it.
void use_key(RawClient& client, const Identity& identity) {
    SSL_CTX_use_certificate(client.context, identity.certificate());
    SSL_CTX_use_PrivateKey(client.context, identity.key());
}

TEST(TlsSession, TheServerTurnsAwayWhatAVostrelNeverOffers) {
    const auto server_id = Identity::generate();
    const auto client_id = Identity::generate();
    const struct {
        const char* name;
        std::function<void(RawClient&)> setup;
    } cases[] = {
        {"TLS 1.2 only",
         [&](RawClient& c) {
             // The key is set as for an acceptable client, so the protocol version is the one
             // thing left to refuse.
             SSL_CTX_set_max_proto_version(c.context, TLS1_2_VERSION);
             use_key(c, *client_id);
         }},
        {"no certificate", [&](RawClient&) {}},
        {"a certificate of another kind of key",
         [&](RawClient& c) {
             EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
             X509* cert = X509_new();
             // The field counts from zero: 2 means X.509 version 3. The certificate is signed with
             // its own key and valid for an hour, so that the kind of key is what sets it apart.
             X509_set_version(cert, 2);
             ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
             X509_gmtime_adj(X509_getm_notBefore(cert), 0);
             X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
             X509_set_pubkey(cert, key);
             X509_sign(cert, key, EVP_sha256());
             SSL_CTX_use_certificate(c.context, cert);
             SSL_CTX_use_PrivateKey(c.context, key);
             // The context holds its own references by now, so dropping these leaks nothing and
             // leaves the client usable.
             X509_free(cert);
             EVP_PKEY_free(key);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client;
        c.setup(client);
        client.begin();
        auto server = TlsSession::create(TlsSession::Role::Server, server_id, nullptr);
        ASSERT_TRUE(server);
        EXPECT_EQ(client.against(*server), Step::Failed);
        EXPECT_FALSE(server->failure().isEmpty());
        // One client did present a certificate; a refused peer must still leave no key hash that a
        // caller could take for an identity.
        EXPECT_TRUE(server->peer_key_hash().isEmpty());
        QByteArray got;
        // A correctly framed application data record with a one-byte body: a session that failed
        // its handshake must not open anything. The size is passed because the literal contains a
        // zero byte, where the array would otherwise end.
        EXPECT_EQ(server->open(QByteArray("\x17\x03\x03\x00\x01x", 6), got), Opened::Failed);
        // OpenSSL's error queue belongs to the thread, not to the session. Errors left here could
        // be taken for the next case's own.
        ERR_clear_error();
    }
}

TEST(TlsSession, NothingIsGivenToResumeFromAndEveryHandshakeIsFull) {
    const auto server_id = Identity::generate();
    const auto client_id = Identity::generate();
    RawClient first;
    use_key(first, *client_id);
    SSL_CTX_set_session_cache_mode(first.context, SSL_SESS_CACHE_CLIENT);
    first.begin();
    auto server = TlsSession::create(TlsSession::Role::Server, server_id, nullptr);
    ASSERT_EQ(first.against(*server), Step::Done) << server->failure().toStdString();
    // SSL_get1_session adds a reference, released at the end of the test. against() has already
    // made the client read once after the handshake, so a ticket sent along with the server's last
    // reply would have been taken in by now.
    SSL_SESSION* session = SSL_get1_session(first.ssl);
    ASSERT_NE(session, nullptr);
    // No ticket came: the session cannot be resumed.
    EXPECT_EQ(SSL_SESSION_is_resumable(session), 0);

    RawClient second;
    use_key(second, *client_id);
    second.begin();
    // Offered regardless, after begin() has made `ssl` and before the first handshake step writes
    // the ClientHello.
    SSL_set_session(second.ssl, session);
    auto again = TlsSession::create(TlsSession::Role::Server, server_id, nullptr);
    ASSERT_EQ(second.against(*again), Step::Done);
    EXPECT_EQ(SSL_session_reused(second.ssl), 0);
    // A full handshake carries the client's certificate again, which is where the second server
    // session gets this hash from.
    EXPECT_EQ(again->peer_key_hash(), client_id->key_hash());
    SSL_SESSION_free(session);
}

// A ClientHello as large as its fields allow (cipher suites and extensions each up to
// 64 KiB: about 128 KiB in all), in records of 16 KiB.
QByteArray huge_client_hello(qsizetype cipher_suite_bytes, qsizetype padding_bytes) {
    // Two bytes, high one first: 2004 becomes 0x07 0xD4. It holds values up to 65535, which bounds
    // both arguments; the padding needs 4 bytes less, for its own extension header.
    const auto be16 = [](qsizetype v) {
        QByteArray out(1, char((v >> 8) & 0xFF));
        return out + char(v & 0xFF);
    };
    QByteArray body = QByteArray("\x03\x03", 2) + QByteArray(32, 'r') + QByteArray(1, '\0');
    body += be16(cipher_suite_bytes);
    // The same suite over and over, two bytes each, so the byte count has to be even to match the
    // length written before it.
    for (qsizetype i = 0; i < cipher_suite_bytes / 2; ++i) body += QByteArray("\x13\x01", 2);
    body += QByteArray("\x01\x00", 2);
    const QByteArray padding = QByteArray("\x00\x15", 2) + be16(padding_bytes) + QByteArray(padding_bytes, '\0');
    body += be16(padding.size()) + padding;
    const qsizetype n = body.size();
    QByteArray message(1, char(1));  // ClientHello, then its 24-bit length
    // The top byte of the length; be16 masks off the lower two. With 64000 and 2000 the body is
    // 66045 bytes, 0x0101FD, written as 01 01 FD. With its 4-byte header the message fills four
    // records and puts 513 bytes in a fifth, 66074 bytes in all.
    message += char((n >> 16) & 0xFF);
    message += be16(n) + body;
    QByteArray records;
    for (qsizetype at = 0; at < message.size(); at += 16384) {
        const QByteArray fragment = message.mid(at, 16384);
        records += QByteArray("\x16\x03\x01", 3) + be16(fragment.size()) + fragment;
    }
    return records;
}

// The limit counts every byte the peer sent before the handshake is done, however it
// arrives: OpenSSL takes each record as it comes and gathers a ClientHello of up to
// 128 KiB by itself. Here in pieces of 16 KiB, as the gate reads them.
TEST(TlsSession, AHandshakeOverItsLimitFailsWhateverThePiecesItComesIn) {
    const auto server_id = Identity::generate();
    static constexpr qsizetype PIECE = 16 * 1024;
    // Feeds `flight` in pieces; the step after the last piece fed, and how much was fed.
    const auto feed = [](TlsSession& server, const QByteArray& flight, QByteArray& reply, qsizetype& fed) {
        Step last = Step::NeedMore;
        // Stops at the first answer other than NeedMore, so `fed` shows how far the server let the
        // peer go. It is added to, not reset, which lets a caller total several flights.
        for (qsizetype at = 0; at < flight.size() && last == Step::NeedMore; at += PIECE) {
            last = server.handshake(flight.mid(at, PIECE), reply);
            fed += std::min(PIECE, flight.size() - at);
        }
        return last;
    };
    {
        SCOPED_TRACE("a real client whose ClientHello carries 56 KiB of an extension the server passes over");
        const auto client_id = Identity::generate();
        RawClient client;
        use_key(client, *client_id);
        // Static, so that the callback can use it without a capture: a lambda that captures cannot
        // become the plain function pointer OpenSSL wants. Nothing is allocated per call, hence no
        // free callback.
        static const QByteArray body(56 * 1024, 'e');
        const auto add = [](SSL*, unsigned, unsigned, const unsigned char** out, size_t* outlen, X509*, size_t, int*,
                            void*) {
            *out = reinterpret_cast<const unsigned char*>(body.constData());
            *outlen = size_t(body.size());
            return 1;
        };
        ASSERT_EQ(SSL_CTX_add_custom_ext(client.context, 65290, SSL_EXT_CLIENT_HELLO, add, nullptr, nullptr, nullptr,
                                         nullptr),
                  1);
        client.begin();
        auto server = TlsSession::create(TlsSession::Role::Server, server_id, nullptr);
        Step last = Step::NeedMore;
        qsizetype fed = 0;
        for (int round = 0; round < 10 && last == Step::NeedMore; ++round) {
            SSL_do_handshake(client.ssl);
            QByteArray reply;
            last = feed(*server, client.pending(), reply, fed);
            if (!reply.isEmpty()) BIO_write(client.in, reply.constData(), static_cast<int>(reply.size()));
        }
        // Proves that the large extension really was sent; without it the handshake could succeed
        // while testing nothing about size.
        EXPECT_GT(fed, 56 * 1024);
        EXPECT_EQ(last, Step::Done) << server->failure().toStdString();
        EXPECT_EQ(server->peer_key_hash(), client_id->key_hash());
    }
    const struct {
        const char* name;
        QByteArray hello;
    } cases[] = {
        {"a ClientHello just over 64 KiB", huge_client_hello(64000, 2000)},
        {"a ClientHello of 100 KiB", huge_client_hello(60000, 42000)},
        {"a ClientHello of 128 KiB", huge_client_hello(65534, 65000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Guards the case itself: a hello within the limit would say nothing about it.
        ASSERT_GT(c.hello.size(), TlsSession::MOST_HANDSHAKE_BYTES);
        auto server = TlsSession::create(TlsSession::Role::Server, server_id, nullptr);
        QByteArray reply;
        qsizetype fed = 0;
        EXPECT_EQ(feed(*server, c.hello, reply, fed), Step::Failed);
        // The exact text matters, since OpenSSL could also refuse such a hello for reasons of its
        // own and the step would be Failed just the same.
        EXPECT_EQ(server->failure(), QStringLiteral("the handshake is far too large"));
        // Refused at the piece that went over, before OpenSSL saw the rest.
        EXPECT_GT(fed, TlsSession::MOST_HANDSHAKE_BYTES);
        // Every piece before the last left the total within the limit, so the overshoot is one
        // piece at most.
        EXPECT_LE(fed, TlsSession::MOST_HANDSHAKE_BYTES + PIECE);
        ERR_clear_error();
    }
}

TEST(TlsSession, AHandshakeOfGarbageOrOfEndlessBytesFails) {
    const auto server_id = Identity::generate();
    const struct {
        const char* name;
        // Sizes are given explicitly because of the zero bytes inside: the first is 5 header bytes
        // and 3 letters, 8 in all. Its literal is split before "Bob" because B is a hex digit and
        // would be read as part of the \x03 escape.
        QByteArray bytes;
    } cases[] = {
        {"a plaintext NICKNAME", QByteArray("\x01\x00\x00\x00\x03"
                                            "Bob",
                                            8)},
        {"a record header of nonsense", QByteArray("\x16\x03\x01\x00\x05hello", 10)},
        {"a handshake record far too long", QByteArray("\x16\x03\x01\xff\xff", 5) + QByteArray(70 * 1024, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = TlsSession::create(TlsSession::Role::Server, server_id, nullptr);
        QByteArray reply;
        Step step = Step::NeedMore;
        // The two short inputs fit in one piece, so they must be refused on that single call;
        // waiting for more would leave NeedMore and fail the test. The long one claims 65535
        // bytes, far above what a TLS record may hold, and may be refused at any piece.
        for (qsizetype at = 0; at < c.bytes.size() && step == Step::NeedMore; at += 4096) {
            step = server->handshake(c.bytes.mid(at, 4096), reply);
        }
        EXPECT_EQ(step, Step::Failed);
        ERR_clear_error();
    }
}

}  // namespace
