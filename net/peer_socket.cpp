#include "net/peer_socket.h"

#include "net/tls_session.h"
#include "platform/console.h"

#include <algorithm>
#include <thread>
#include <utility>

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

// What the configuration holds that the user may meet: a silent peer is given up by
// keep-alive, data left unacknowledged by the user time-out where the system has one.
QString configured_line() {
#ifdef TCP_USER_TIMEOUT
    return QStringLiteral("PeerSocket: configured (8MB buffers, keepalive, %1 s timeout)")
        .arg(UNACKNOWLEDGED_LIMIT_MS / 1000);
#else
    return QStringLiteral("PeerSocket: configured (8MB buffers, keepalive)");
#endif
}

// Takes the lock within `limit`, trying again every millisecond. (std::timed_mutex would
// do it in one call, but its timed wait is one that ThreadSanitizer cannot follow, and
// every send after it would look unlocked.)
bool lock_within(std::unique_lock<std::mutex>& guard, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!guard.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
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
        console_line(configured_line());
    } catch (const SocketError& e) {
        console_line(QStringLiteral("PeerSocket: config warning — %1").arg(QString::fromLocal8Bit(e.what())));
    }
}

void PeerSocket::send_data(const QByteArray& data, DataPacketType packet_type) {
    const QByteArray packet = encode_packet(packet_type, data);
    std::lock_guard guard(lock_);
    _send_locked(packet);
}

void PeerSocket::send_data(const QByteArray& data, DataPacketType packet_type, std::chrono::milliseconds max_wait) {
    const QByteArray packet = encode_packet(packet_type, data);
    std::unique_lock guard(lock_, std::defer_lock);
    if (!lock_within(guard, max_wait)) {
        throw SocketError(SocketErrorKind::TimedOut, 0, "timed out waiting for the connection");
    }
    _send_locked(packet);
}

void PeerSocket::start_tls(std::unique_ptr<TlsSession> session, QByteArray plaintext) {
    tls_ = std::move(session);
    rx_plain_ = std::move(plaintext);
    rx_taken_ = 0;
}

void PeerSocket::_send_locked(const QByteArray& packet) {
    if (!sock) throw SocketError::closed();
    QByteArray records;
    if (tls_ && !tls_->seal(packet, records)) {
        throw SocketError(SocketErrorKind::Other, 0, "encryption failed: " + tls_->failure().toStdString());
    }
    const QByteArray& wire = tls_ ? records : packet;
    try {
        sock->send_all(wire.constData(), static_cast<size_t>(wire.size()));
    } catch (const SocketError& e) {
        if (e.ends_connection()) {
            int none = 0;
            send_failure_.compare_exchange_strong(none, e.code());
        }
        throw;
    }
}

void PeerSocket::_throw_stream_end() {
    // A send that is still inside the socket may have taken the reason the connection
    // died; it records it before it lets go of the lock.
    if (send_failure_.load() == 0) {
        std::unique_lock settle(lock_, std::defer_lock);
        (void)lock_within(settle, SEND_SETTLE_WAIT);
    }
    if (const int code = send_failure_.load(); code != 0) throw SocketError::from_code(code);
    throw SocketError(SocketErrorKind::PeerClosed, 0, "Connection closed by peer");
}

QByteArray PeerSocket::recv_all(qsizetype n) {
    if (!sock) throw SocketError::closed();
    if (tls_) {
        // Records are opened as they come; what a packet needs is taken from the opened
        // bytes. A record that does not open ends the connection: nothing of it is used.
        char raw[MAX_RECV_BYTES];
        while (rx_plain_.size() - rx_taken_ < n) {
            const size_t got = sock->recv(raw, sizeof raw);
            if (got == 0) _throw_stream_end();
            bytes_received_.fetch_add(static_cast<int64_t>(got), std::memory_order_relaxed);
            const TlsSession::Opened opened = tls_->open(QByteArrayView(raw, static_cast<qsizetype>(got)), rx_plain_);
            if (opened == TlsSession::Opened::Closed) _throw_stream_end();
            if (opened == TlsSession::Opened::Failed) {
                throw SocketError(SocketErrorKind::Other, 0,
                                  "the connection was tampered with (" + tls_->failure().toStdString() + ")");
            }
        }
        QByteArray out = rx_plain_.mid(rx_taken_, n);
        rx_taken_ += n;
        if (rx_taken_ == rx_plain_.size() || rx_taken_ > MAX_RECV_BYTES) {
            rx_plain_.remove(0, rx_taken_);
            rx_taken_ = 0;
            // remove() keeps the room: after a packet the peer made large (up to 16 MiB)
            // it would stay with the call to its end.
            if (rx_plain_.capacity() > 4 * MAX_RECV_BYTES) rx_plain_.squeeze();
        }
        return out;
    }
    QByteArray buffer;
    while (buffer.size() < n) {
        const qsizetype want = std::min(MAX_RECV_BYTES, n - buffer.size());
        const qsizetype have = buffer.size();
        // Grows with what arrives: an announced length is never reserved up front.
        buffer.resize(have + want);
        const size_t got = sock->recv(buffer.data() + have, static_cast<size_t>(want));
        if (got == 0) _throw_stream_end();
        bytes_received_.fetch_add(static_cast<int64_t>(got), std::memory_order_relaxed);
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

std::optional<QString> run_tls_handshake(Socket& sock, TlsSession& session, double seconds, QByteArray& plaintext) {
    using Clock = std::chrono::steady_clock;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    QByteArray incoming;
    bool heard = false;  // something came from the peer
    std::vector<bool> ready;
    char raw[MAX_RECV_BYTES];
    for (;;) {
        QByteArray out;
        const TlsSession::Step step = session.handshake(incoming, out);
        incoming.clear();
        try {
            if (!out.isEmpty()) sock.send_all(out.constData(), static_cast<size_t>(out.size()));
        } catch (const SocketError& e) {
            if (step == TlsSession::Step::Failed) return session.failure();
            return QString::fromLocal8Bit(e.what());
        }
        if (step == TlsSession::Step::Failed) return session.failure();
        if (step == TlsSession::Step::Done) {
            // Records that came with the last flight are opened now, for the reader.
            if (session.open({}, plaintext) == TlsSession::Opened::Failed) return session.failure();
            return std::nullopt;
        }
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0) return NO_TLS_ANSWER;
        try {
            if (Socket::wait_readable({&sock}, ready, left) == 0) return NO_TLS_ANSWER;
            const size_t got = sock.recv(raw, sizeof raw);
            if (got == 0) return QStringLiteral("the peer closed the connection during the handshake");
            incoming = QByteArray(raw, static_cast<qsizetype>(got));
            // A TLS record starts with its content type (0x14–0x17); a packet of the
            // original format with its type (1–3).
            const auto first = static_cast<unsigned char>(incoming[0]);
            if (!std::exchange(heard, true) && first >= 1 && first <= 3) return PLAINTEXT_TLS_ANSWER;
        } catch (const SocketError& e) {
            return QString::fromLocal8Bit(e.what());
        }
    }
}
