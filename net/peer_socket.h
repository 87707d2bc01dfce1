#pragma once

// The connection of one call: a configured TCP socket that writes and reads whole
// packets. Shared by the window (GUI thread: nickname, chat, close), the call's
// SocketListener (the only reader) and its PacketSender (everything sent once the call is up).
//
// Encrypted once start_tls() has been given a session whose handshake is done: each
// packet then goes as TLS records of its own, sealed and sent in one step under the send
// lock so that records leave in the order they were made, and the reader opens records
// without that lock (the session serialises OpenSSL itself). The packet layer above, its
// caps included, reads the same packets either way.

#include "net/wire_protocol.h"
#include "platform/socket_api.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

class TlsSession;

class PeerSocket {
public:
    // raw_socket: a connected TCP socket, or none. Configures it when given; never
    // fails because of the configuration.
    explicit PeerSocket(std::unique_ptr<Socket> raw_socket);
    ~PeerSocket();

    PeerSocket(const PeerSocket&) = delete;
    PeerSocket& operator=(const PeerSocket&) = delete;

    // Builds the header and sends header and payload as one buffer under lock_.
    // Throws SocketError on failure (the caller reports it in its own words).
    void send_data(const QByteArray& data, DataPacketType packet_type);

    // The same for the GUI thread (chat, nickname): waits at most `max_wait` for a send
    // of another thread to finish and throws a SocketError of kind TimedOut ("timed out
    // waiting for the connection") if it does not. The media thread can be held in a send
    // for as long as the connection takes to fail when the peer's machine vanishes; the
    // window must not wait with it.
    void send_data(const QByteArray& data, DataPacketType packet_type, std::chrono::milliseconds max_wait);
    static constexpr std::chrono::milliseconds GUI_SEND_WAIT{2000};

    // Exactly n bytes; SocketError PeerClosed "Connection closed by peer" when a
    // receive returns nothing (what was gathered is dropped). The system tells only the
    // first thread that asks why a connection died; when that was a send (reset, TCP
    // time-out), the receive that then finds no bytes throws that failure instead, so
    // the reader reports how the connection really ended.
    QByteArray recv_all(qsizetype n);

    // One whole packet. Reader thread only.
    std::pair<DataPacketType, QByteArray> receive_data();

    // Shutdown in both directions and release. Wakes a receive blocked in another
    // thread. Harmless when there is no socket or it was closed before.
    void close();

    bool is_open() const { return sock && sock->is_open(); }

    // Bytes received from the connection so far, counted as they come rather than per
    // whole packet: on a slow link a large picture takes seconds to complete, and its
    // bytes coming in are still a link that lives (any thread).
    int64_t bytes_received() const { return bytes_received_.load(std::memory_order_relaxed); }

    // From now on packets go and come as TLS records of `session`, whose handshake is
    // done. `plaintext` is what the session already opened beyond the handshake (read by
    // whoever ran it), handed to the reader first. Before any reader or sender uses it.
    void start_tls(std::unique_ptr<TlsSession> session, QByteArray plaintext = {});
    bool encrypted() const { return tls_ != nullptr; }
    // The session (its peer key), or null for a plaintext connection.
    const TlsSession* tls() const { return tls_.get(); }

    // The socket itself (for the time-outs and peeks of call set-up). Never released
    // before the PeerSocket is destroyed; after close() every call on it fails at once.
    std::unique_ptr<Socket> sock;
    std::mutex lock_;

    // How long a receive that found the stream ended waits for a send still in progress,
    // which may be about to learn why.
    static constexpr std::chrono::milliseconds SEND_SETTLE_WAIT{500};

private:
    void _configure();
    void _send_locked(const QByteArray& packet);
    [[noreturn]] void _throw_stream_end();

    // The system error code of a send that found the connection dead; 0 while none has.
    std::atomic<int> send_failure_{0};
    std::atomic<int64_t> bytes_received_{0};
    std::unique_ptr<TlsSession> tls_;
    QByteArray rx_plain_;     // reader only: opened but not yet taken
    qsizetype rx_taken_ = 0;  // how much of rx_plain_ has been taken
};

// Runs the client's or the server's side of a TLS handshake on a connected, blocking
// socket, within `seconds`. On success returns nothing, and `plaintext` holds what came
// after the handshake already. Otherwise the reason: the session's failure, the peer's
// close, or "no answer" when the time ran out (a peer that does not speak TLS waits for
// the rest of what it takes for a packet, and says nothing).
std::optional<QString> run_tls_handshake(Socket& sock, TlsSession& session, double seconds, QByteArray& plaintext);
inline const QString NO_TLS_ANSWER = QStringLiteral("no answer");
// What run_tls_handshake() says when the peer's first bytes are a packet of the original
// format (one that answers a call at once sends its NICKNAME unasked).
inline const QString PLAINTEXT_TLS_ANSWER = QStringLiteral("it answered without encryption");
