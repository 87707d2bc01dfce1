#include "net/peer_socket.h"

#include "platform/console.h"

#include <algorithm>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace {
constexpr double ONE_HOUR_S = 3600.0;
constexpr int BUFFER_BYTES = 8 * 1024 * 1024;
constexpr int UNACKNOWLEDGED_LIMIT_MS = (30 + 9 * 10) * 1000;
constexpr qsizetype MAX_RECV_BYTES = 65536;
}  // namespace

PeerSocket::PeerSocket(std::unique_ptr<Socket> raw_socket) : sock(std::move(raw_socket)) {
    if (sock) _configure();
}

PeerSocket::~PeerSocket() { close(); }

void PeerSocket::_configure() {
    try {
        sock->set_timeout(ONE_HOUR_S);
        sock->set_option(IPPROTO_TCP, TCP_NODELAY, 1);
        sock->set_option(SOL_SOCKET, SO_SNDBUF, BUFFER_BYTES);
        sock->set_option(SOL_SOCKET, SO_RCVBUF, BUFFER_BYTES);
        sock->set_option(SOL_SOCKET, SO_KEEPALIVE, 1);
#ifdef TCP_KEEPIDLE
        sock->set_option(IPPROTO_TCP, TCP_KEEPIDLE, 30);
#endif
#ifdef TCP_KEEPINTVL
        sock->set_option(IPPROTO_TCP, TCP_KEEPINTVL, 10);
#endif
#ifdef TCP_KEEPCNT
        sock->set_option(IPPROTO_TCP, TCP_KEEPCNT, 9);
#endif
#ifdef TCP_USER_TIMEOUT
        // Data the peer leaves unacknowledged for as long as keep-alive takes to give up
        // on a silent peer (30 s + 9 x 10 s) ends the connection too. Keep-alive never
        // probes while data waits for an acknowledgement, so without this a peer whose
        // machine vanished in the middle of a call with media is noticed only when TCP
        // stops retransmitting, about a quarter of an hour later.
        sock->set_option(IPPROTO_TCP, TCP_USER_TIMEOUT, UNACKNOWLEDGED_LIMIT_MS);
#endif
#ifdef _WIN32
        sock->set_keepalive_vals(1, 30000, 10000);
#endif
        console_line(QStringLiteral("PeerSocket: configured (8MB buffers, keepalive, 1hr timeout)"));
    } catch (const SocketError& e) {
        console_line(QStringLiteral("PeerSocket: config warning — %1").arg(QString::fromLocal8Bit(e.what())));
    }
}

void PeerSocket::send_data(const QByteArray& data, DataPacketType packet_type) {
    const QByteArray packet = encode_packet(packet_type, data);
    std::lock_guard guard(_lock);
    if (!sock) throw SocketError::closed();
    sock->send_all(packet.constData(), static_cast<size_t>(packet.size()));
}

void PeerSocket::send_data(const QByteArray& data, DataPacketType packet_type, std::chrono::milliseconds max_wait) {
    const QByteArray packet = encode_packet(packet_type, data);
    std::unique_lock guard(_lock, std::defer_lock);
    if (!guard.try_lock_for(max_wait)) {
        throw SocketError(SocketErrorKind::TimedOut, 0, "timed out waiting for the connection");
    }
    if (!sock) throw SocketError::closed();
    sock->send_all(packet.constData(), static_cast<size_t>(packet.size()));
}

QByteArray PeerSocket::recv_all(qsizetype n) {
    if (!sock) throw SocketError::closed();
    QByteArray buffer;
    while (buffer.size() < n) {
        const qsizetype want = std::min(MAX_RECV_BYTES, n - buffer.size());
        const qsizetype have = buffer.size();
        // Grows with what arrives: an announced length is never reserved up front.
        buffer.resize(have + want);
        const size_t got = sock->recv(buffer.data() + have, static_cast<size_t>(want));
        if (got == 0) {
            throw SocketError(SocketErrorKind::PeerClosed, 0, "Connection closed by peer");
        }
        buffer.resize(have + static_cast<qsizetype>(got));
    }
    return buffer;
}

std::pair<DataPacketType, QByteArray> PeerSocket::receive_data() {
    const QByteArray header_bytes = recv_all(PACKET_HEADER_SIZE);
    const PacketHeader header = decode_header(header_bytes.constData());
    check_payload_length(header.length);
    QByteArray payload;
    if (header.length > 0) payload = recv_all(static_cast<qsizetype>(header.length));
    // The type is looked at only once the payload is consumed, so the stream stays in step.
    return {to_packet_type(header.type), payload};
}

void PeerSocket::close() {
    if (sock) sock->close();
}
