#pragma once

// The probe filter for accepted connections, on a thread of its own. A real caller sends
// its NICKNAME packet at once; port scanners, port tests and the self-test connect and
// send nothing. The gate watches all new connections at once, so that no silent one
// holds up a real caller, and hands on only connections that sent something.
//
// It bounds what waiting costs: at most MAX_WAITING_PER_ADDRESS connections from one
// address and MAX_WAITING in all wait at a time, so that a scanner on one machine cannot
// keep a caller on another out. More are closed at once.
//
// A first packet that is a NICKNAME of at most MAX_FIRST_NICKNAME_BYTES is read here
// whole, so that the prompt can name the caller; its payload travels with the
// connection and must be handled as if the call's reader had received it. Any other
// first packet stays unread in the socket for the reader.
//
// A connection whose first byte begins a TLS record is an encrypted call: the gate runs
// the server's side of the handshake here, among the others and within HANDSHAKE_WAIT, so
// that silent or half-finished handshakes are bounded like silent connections, then reads
// the first NICKNAME from the records as above. The connection is handed on encrypted,
// with the peer's key; whether that key may call is for the receiver to decide.

#include "net/first_packet.h"
#include "platform/worker_thread.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class PeerSocket;
class ServerListener;

class Identity;
class TlsSession;

class ConnectionGate : public WorkerThread {
    Q_OBJECT

public:
    static constexpr int MAX_WAITING_PER_ADDRESS = 4;
    static constexpr int MAX_WAITING = 64;
    static constexpr qsizetype MAX_FIRST_NICKNAME_BYTES = 1024;
    // How long a connection may stay silent, and how long a NICKNAME whose first bytes
    // have come may take to complete (it is then handed on unread).
    static constexpr std::chrono::milliseconds FIRST_BYTES_WAIT{2000};
    // How long an encrypted caller has, from its first byte, to finish the handshake and
    // send its first NICKNAME.
    static constexpr std::chrono::milliseconds HANDSHAKE_WAIT{4000};

    explicit ConnectionGate(QObject* parent = nullptr);
    // Stops the thread and waits for it; connections still waiting are closed.
    ~ConnectionGate() override;

    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    // Any thread; never blocks. Takes over an accepted connection. Connections submitted
    // before start() wait for it; after request_stop() they are closed.
    void submit(std::shared_ptr<PeerSocket> peer_socket);

    // Feeds the gate from a listener: its new_connection goes to submit() directly on
    // the accept thread, so that the GUI thread never sees a connection that sent nothing.
    void watch(ServerListener* listener);

    // Any thread. Connections now waiting for their first bytes (or the rest of their
    // NICKNAME, or their handshake).
    int waiting_count() const { return waiting_count_; }

    // Any thread: the key encrypted callers are answered with. Without one they are
    // closed (the console says why).
    void set_identity(std::shared_ptr<const Identity> identity);

signals:
    // A connection that sent its first bytes, on the gate's thread: connect it queued to
    // the GUI thread. The socket is blocking again, with no time-out. first_nickname holds
    // the payload of the NICKNAME packet read here (possibly empty), or nothing when the
    // first packet is still in the socket.
    void caller_ready(std::shared_ptr<PeerSocket> peer_socket, const QString& peer_addr,
                      const std::optional<QByteArray>& first_nickname);

protected:
    void work() override;
    // Any thread: the waker's datagram ends the thread's wait.
    void wake_for_stop() override { wake(); }

private:
    struct Waiting;
    class Waker;

    void admit(std::deque<std::shared_ptr<PeerSocket>>& incoming, std::vector<Waiting>& waiting);
    // Looks at what a waiting connection has sent; true when it is done with (handed on
    // or closed).
    bool inspect(Waiting& w, std::chrono::steady_clock::time_point now);
    void pass(Waiting& w, std::optional<QByteArray> first_nickname);
    // An encrypted caller's next bytes: the handshake, then its first packet.
    bool inspect_tls(Waiting& w, std::chrono::steady_clock::time_point now);
    void expire_tls(Waiting& w);
    std::shared_ptr<const Identity> identity() const;

    // Sends the waker's datagram unless one is already on its way (any thread).
    void wake();

    std::atomic<int> waiting_count_{0};
    std::mutex queue_mutex_;
    std::deque<std::shared_ptr<PeerSocket>> queue_;
    bool wake_sent_ = false;  // guarded by queue_mutex_; see wake()
    std::unique_ptr<Waker> waker_;
    mutable std::mutex identity_mutex_;
    std::shared_ptr<const Identity> identity_;
};
