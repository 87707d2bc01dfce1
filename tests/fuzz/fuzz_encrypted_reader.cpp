// The listener's first-byte decision and the packet reader of an encrypted connection.
// After a real handshake (in memory), the input's bytes reach the reader either sealed
// as records whose plaintext the input chooses (the packet caps must hold after
// decryption), or raw, as records of its own making (which must fail cleanly). Either
// way receive_data returns whole packets, never more than went in, or fails with a socket
// or protocol error.

#include "net/first_packet.h"
#include "net/peer_socket.h"
#include "net/tls_session.h"
#include "trust/identity.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

namespace {

// Made once: key generation is not what is being tested.
const std::shared_ptr<const Identity>& client_key() {
    static const auto key = Identity::generate();
    return key;
}
const std::shared_ptr<const Identity>& server_key() {
    static const auto key = Identity::generate();
    return key;
}

bool shake(TlsSession& client, TlsSession& server) {
    QByteArray to_server;
    QByteArray to_client;
    if (client.handshake({}, to_server) == TlsSession::Step::Failed) return false;
    for (int round = 0; round < 10; ++round) {
        to_client.clear();
        const TlsSession::Step s = server.handshake(to_server, to_client);
        to_server.clear();
        const TlsSession::Step c = client.handshake(to_client, to_server);
        if (s == TlsSession::Step::Failed || c == TlsSession::Step::Failed) return false;
        if (s == TlsSession::Step::Done && c == TlsSession::Step::Done && to_server.isEmpty()) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The gate's first look: every byte is one of the three kinds, and only 0x16 is TLS.
    const FirstByte kind = classify_first_byte(data[0]);
    if ((kind == FirstByte::Tls) != (data[0] == 0x16)) __builtin_trap();
    (void)check_first_packet(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size), 1024);

    auto client = TlsSession::create(TlsSession::Role::Client, client_key(), nullptr);
    auto server = TlsSession::create(TlsSession::Role::Server, server_key(), nullptr);
    if (!client || !server || !shake(*client, *server)) __builtin_trap();

    // Second byte: bit 0 chooses sealed or raw; the rest the size of the pieces (1-128).
    const bool raw = (data[1] & 1) != 0;
    const size_t piece = static_cast<size_t>(data[1] >> 1) + 1;
    const uint8_t* stream = data + 2;
    const size_t stream_size = size - 2;

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    PeerSocket reader(Socket::adopt(fds[0]));
    reader.sock->set_timeout(5.0);
    reader.start_tls(std::move(server));
    std::thread writer([&] {
        for (size_t at = 0; at < stream_size; at += piece) {
            const size_t n = std::min(piece, stream_size - at);
            QByteArray wire;
            if (raw) {
                wire = QByteArray(reinterpret_cast<const char*>(stream + at), static_cast<qsizetype>(n));
            } else if (!client->seal(
                           QByteArrayView(reinterpret_cast<const char*>(stream + at), static_cast<qsizetype>(n)),
                           wire)) {
                break;
            }
            if (::send(fds[1], wire.constData(), static_cast<size_t>(wire.size()), MSG_NOSIGNAL) < 0) break;
        }
        ::shutdown(fds[1], SHUT_WR);
    });

    size_t consumed = 0;
    for (;;) {
        try {
            const auto [type, payload] = reader.receive_data();
            consumed += PACKET_HEADER_SIZE + static_cast<size_t>(payload.size());
            // More plaintext out than went in, or anything out of bytes that were never sealed.
            if (consumed > stream_size || raw) __builtin_trap();
            (void)type;
        } catch (const ProtocolError&) {
            if (raw) __builtin_trap();  // records of the input's making never open
        } catch (const SocketError&) {
            break;
        }
    }
    reader.close();
    writer.join();
    ::close(fds[1]);
    return 0;
}
