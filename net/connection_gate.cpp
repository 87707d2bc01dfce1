#include "net/connection_gate.h"

#include "net/peer_address.h"
#include "net/peer_socket.h"
#include "net/server_listener.h"
#include "net/tls_session.h"
#include "net/wire_protocol.h"
#include "platform/console.h"
#include "platform/socket_api.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// While a NICKNAME is incomplete its bytes keep the socket readable, so it is looked at
// again on this tick instead of waking the loop at once.
constexpr std::chrono::milliseconds PARTIAL_RECHECK{10};
// Without a waker (its sockets could not be made), new connections are noticed on this tick.
constexpr std::chrono::milliseconds IDLE_TICK_WITHOUT_WAKER{50};
constexpr std::chrono::seconds IDLE_WAIT{60};
constexpr double HANDSHAKE_SEND_S = 0.2;

QString error_text(const std::exception& e) { return QString::fromLocal8Bit(e.what()); }

}  // namespace

// Wakes the gate's wait from another thread: a datagram to itself over loopback (a
// socket, so that one poll covers it on every platform). It only sends; whether a
// datagram is needed is decided under the queue's lock (see ConnectionGate::wake()), and the gate
// reads whatever has arrived when the socket is readable.
class ConnectionGate::Waker {
public:
    Waker() {
        receiver_.bind("127.0.0.1", 0);
        receiver_.set_timeout(0.0);
        sender_.connect("127.0.0.1", receiver_.local_address().port);
    }

    Socket& socket() { return receiver_; }

    // False when the datagram could not be sent.
    bool wake() {
        try {
            const char c = 1;
            sender_.send_all(&c, 1);
            return true;
        } catch (const SocketError&) {
            return false;
        }
    }

    // Gate thread, when the socket is readable.
    void drain() {
        char buffer[64];
        try {
            for (;;) receiver_.recv(buffer, sizeof buffer);
        } catch (const SocketError&) {
            // nothing more to read
        }
    }

private:
    Socket receiver_{Socket::Type::Udp};
    Socket sender_{Socket::Type::Udp};
};

struct ConnectionGate::Waiting {
    std::shared_ptr<PeerSocket> peer_socket;
    QString peer_addr;
    QString peer_ip;  // the address, or its /64 for IPv6: what the per-machine cap counts
    Clock::time_point first_bytes_by;
    // Set once the first bytes of a NICKNAME have come and the rest has not.
    std::optional<Clock::time_point> packet_by;
    // An encrypted caller: its session, and what its records have said so far.
    std::unique_ptr<TlsSession> tls;
    QByteArray plain;
};

ConnectionGate::ConnectionGate(QObject* parent) : WorkerThread(parent) {
    try {
        waker_ = std::make_unique<Waker>();
    } catch (const std::exception& e) {
        console_line(QStringLiteral("Connection gate: no waker (%1), polling instead").arg(error_text(e)));
    }
}

ConnectionGate::~ConnectionGate() {
    stop_and_wait();
    std::lock_guard guard(queue_mutex_);
    queue_.clear();  // closes what was never looked at
}

void ConnectionGate::submit(std::shared_ptr<PeerSocket> peer_socket) {
    if (!peer_socket) return;
    {
        // Checked under the lock the thread empties the queue under once it has stopped:
        // a connection either comes before that or is closed here.
        std::lock_guard guard(queue_mutex_);
        if (stop_requested()) {
            peer_socket->close();
            return;
        }
        queue_.push_back(std::move(peer_socket));
    }
    wake();
}

// Invariant: while wake_sent_ is true, a datagram sent after the gate last took its
// queue is either still in the waker's socket (so the gate's wait returns at once) or
// has been read, and then the gate takes its queue again before it waits. The flag is
// only read and written under queue_mutex_, together with the queue itself, so no
// submission can fall between the gate's look at the queue and the flag's reset.
void ConnectionGate::wake() {
    if (!waker_) return;
    {
        std::lock_guard guard(queue_mutex_);
        if (wake_sent_) return;
        wake_sent_ = true;
    }
    if (!waker_->wake()) {
        // Nothing is on its way: the next submission must try again.
        std::lock_guard guard(queue_mutex_);
        wake_sent_ = false;
    }
}

void ConnectionGate::set_identity(std::shared_ptr<const Identity> identity) {
    std::lock_guard guard(identity_mutex_);
    identity_ = std::move(identity);
}

std::shared_ptr<const Identity> ConnectionGate::identity() const {
    std::lock_guard guard(identity_mutex_);
    return identity_;
}

void ConnectionGate::watch(ServerListener* listener) {
    connect(
        listener, &ServerListener::new_connection, this,
        [this](std::shared_ptr<PeerSocket> peer_socket) { submit(std::move(peer_socket)); }, Qt::DirectConnection);
}

void ConnectionGate::admit(std::deque<std::shared_ptr<PeerSocket>>& incoming, std::vector<Waiting>& waiting) {
    const Clock::time_point now = Clock::now();
    for (std::shared_ptr<PeerSocket>& peer_socket : incoming) {
        if (!peer_socket->sock) continue;
        QString peer_addr = QStringLiteral("unknown");
        QString peer_ip = peer_addr;
        try {
            const SocketAddress remote = peer_socket->sock->remote_address();
            peer_addr = peer_address_text(remote);
            // One IPv6 machine holds a whole /64: a scanner must not get past the cap by
            // taking a new address inside it for every connection.
            peer_ip = address_group(QString::fromStdString(remote.ip));
        } catch (const std::exception&) {
        }
        const auto from_ip =
            std::count_if(waiting.begin(), waiting.end(), [&](const Waiting& w) { return w.peer_ip == peer_ip; });
        if (from_ip >= MAX_WAITING_PER_ADDRESS) {
            console_line(QStringLiteral("Too many waiting connections from %1 — %2 closed").arg(peer_ip, peer_addr));
            peer_socket->close();
            continue;
        }
        if (waiting.size() >= static_cast<size_t>(MAX_WAITING)) {
            console_line(
                QStringLiteral("Too many waiting connections (%1 in all) — %2 closed").arg(MAX_WAITING).arg(peer_addr));
            peer_socket->close();
            continue;
        }
        // Every look at it must return at once: the gate waits on all of them in one poll.
        peer_socket->sock->set_timeout(0.0);
        waiting.push_back(
            {std::move(peer_socket), peer_addr, peer_ip, now + FIRST_BYTES_WAIT, std::nullopt, nullptr, {}});
    }
    incoming.clear();
}

void ConnectionGate::pass(Waiting& w, std::optional<QByteArray> first_nickname) {
    // The call's reader waits as long as the connection allows, as it always has for
    // accepted connections.
    w.peer_socket->sock->set_timeout(std::nullopt);
    console_line(QStringLiteral("✓ Real connection from %1").arg(w.peer_addr));
    emit caller_ready(std::move(w.peer_socket), w.peer_addr, first_nickname);
}

bool ConnectionGate::inspect(Waiting& w, Clock::time_point now) {
    if (w.tls) return inspect_tls(w, now);
    Socket& sock = *w.peer_socket->sock;
    QByteArray head(PACKET_HEADER_SIZE + MAX_FIRST_NICKNAME_BYTES, Qt::Uninitialized);
    size_t got = 0;
    try {
        got = sock.peek(head.data(), static_cast<size_t>(head.size()));
    } catch (const SocketError& e) {
        if (e.kind() == SocketErrorKind::TimedOut) return false;  // woken without data after all
        console_line(QStringLiteral("Peek error from %1: %2 — ignored").arg(w.peer_addr, error_text(e)));
        w.peer_socket->close();
        return true;
    }
    if (got == 0) {
        console_line(QStringLiteral("Probe / empty connection from %1 — ignored").arg(w.peer_addr));
        w.peer_socket->close();
        return true;
    }

    if (classify_first_byte(static_cast<unsigned char>(head[0])) == FirstByte::Tls) {
        QString problem;
        w.tls = TlsSession::create(TlsSession::Role::Server, identity(), &problem);
        if (!w.tls) {
            console_line(QStringLiteral("Encrypted call from %1 refused: %2").arg(w.peer_addr, problem));
            w.peer_socket->close();
            return true;
        }
        w.first_bytes_by = now + HANDSHAKE_WAIT;
        return inspect_tls(w, now);
    }

    const FirstPacketCheck check =
        check_first_packet(head.constData(), static_cast<qsizetype>(got), MAX_FIRST_NICKNAME_BYTES);
    switch (check.kind) {
        case FirstPacketCheck::Kind::LeaveForReader: pass(w, std::nullopt); return true;
        case FirstPacketCheck::Kind::NeedMore:
            if (!w.packet_by) {
                w.packet_by = now + FIRST_BYTES_WAIT;
                return false;
            }
            if (now < *w.packet_by) return false;
            // A caller all the same: its reader gets the bytes as they are.
            pass(w, std::nullopt);
            return true;
        case FirstPacketCheck::Kind::WholeNickname: break;
    }

    // The whole packet is in the socket: take exactly it, nothing after it.
    qsizetype taken = 0;
    try {
        while (taken < check.packet_size) {
            const size_t n = sock.recv(head.data() + taken, static_cast<size_t>(check.packet_size - taken));
            if (n == 0) throw SocketError(SocketErrorKind::PeerClosed, 0, "Connection closed by peer");
            taken += static_cast<qsizetype>(n);
        }
    } catch (const SocketError& e) {
        console_line(QStringLiteral("Peek error from %1: %2 — ignored").arg(w.peer_addr, error_text(e)));
        w.peer_socket->close();
        return true;
    }
    pass(w, head.mid(PACKET_HEADER_SIZE, check.packet_size - PACKET_HEADER_SIZE));
    return true;
}

bool ConnectionGate::inspect_tls(Waiting& w, Clock::time_point /*now*/) {
    Socket& sock = *w.peer_socket->sock;
    char raw[16 * 1024];
    size_t got = 0;
    try {
        got = sock.recv(raw, sizeof raw);
    } catch (const SocketError& e) {
        if (e.kind() == SocketErrorKind::TimedOut) return false;  // woken without data after all
        console_line(
            QStringLiteral("Encrypted connection from %1 failed: %2 — closed").arg(w.peer_addr, error_text(e)));
        w.peer_socket->close();
        return true;
    }
    if (got == 0) {
        console_line(QStringLiteral("Encrypted connection from %1 closed before its first packet").arg(w.peer_addr));
        w.peer_socket->close();
        return true;
    }
    const QByteArrayView bytes(raw, static_cast<qsizetype>(got));
    bool failed = false;
    if (!w.tls->handshake_done()) {
        QByteArray out;
        const TlsSession::Step step = w.tls->handshake(bytes, out);
        try {
            // A flight is a kilobyte or two: it goes into the socket's buffer at once. The
            // bound is for a buffer that is somehow full (a send with no time at all fails).
            if (!out.isEmpty()) {
                sock.set_timeout(HANDSHAKE_SEND_S);
                sock.send_all(out.constData(), static_cast<size_t>(out.size()));
                sock.set_timeout(0.0);
            }
        } catch (const SocketError&) {
            failed = true;
        }
        if (step == TlsSession::Step::NeedMore && !failed) return false;
        failed = failed || step == TlsSession::Step::Failed ||
                 w.tls->open({}, w.plain) != TlsSession::Opened::Ok;  // what came with its last flight
    } else {
        failed = w.tls->open(bytes, w.plain) != TlsSession::Opened::Ok;
    }
    if (failed) {
        console_line(
            QStringLiteral("TLS handshake with %1 failed: %2 — closed")
                .arg(w.peer_addr, w.tls->failure().isEmpty() ? QStringLiteral("connection lost") : w.tls->failure()));
        w.peer_socket->close();
        return true;
    }
    const FirstPacketCheck check = check_first_packet(w.plain.constData(), w.plain.size(), MAX_FIRST_NICKNAME_BYTES);
    if (w.plain.isEmpty() || check.kind == FirstPacketCheck::Kind::NeedMore) return false;
    std::optional<QByteArray> nickname;
    qsizetype taken = 0;
    if (check.kind == FirstPacketCheck::Kind::WholeNickname) {
        nickname = w.plain.mid(PACKET_HEADER_SIZE, check.packet_size - PACKET_HEADER_SIZE);
        taken = check.packet_size;
    }
    w.peer_socket->start_tls(std::move(w.tls), w.plain.mid(taken));
    pass(w, std::move(nickname));
    return true;
}

// An encrypted caller whose time is up: one that has finished its handshake and begun a
// packet goes on as a caller (its reader gets the rest); any other is closed.
void ConnectionGate::expire_tls(Waiting& w) {
    if (w.tls->handshake_done() && !w.plain.isEmpty()) {
        w.peer_socket->start_tls(std::move(w.tls), std::move(w.plain));
        pass(w, std::nullopt);
        return;
    }
    console_line(QStringLiteral("Encrypted connection from %1 did not finish within %2 s — closed")
                     .arg(w.peer_addr)
                     .arg(HANDSHAKE_WAIT.count() / 1000));
    w.peer_socket->close();
}

void ConnectionGate::work() {
    std::vector<Waiting> waiting;
    std::deque<std::shared_ptr<PeerSocket>> incoming;
    std::vector<Socket*> watched;
    std::vector<size_t> watched_index;  // index in `waiting` of each watched socket after the waker
    std::vector<bool> ready;

    while (!stop_requested()) {
        {
            std::lock_guard guard(queue_mutex_);
            incoming.swap(queue_);
            wake_sent_ = false;  // what comes after this look needs a datagram of its own
        }
        admit(incoming, waiting);
        waiting_count_ = static_cast<int>(waiting.size());

        Clock::time_point now = Clock::now();
        Clock::time_point wake_at =
            now + (waker_ ? std::chrono::milliseconds(IDLE_WAIT) : std::chrono::milliseconds(IDLE_TICK_WITHOUT_WAKER));
        watched.clear();
        watched_index.clear();
        if (waker_) watched.push_back(&waker_->socket());
        for (size_t i = 0; i < waiting.size(); ++i) {
            const Waiting& w = waiting[i];
            if (w.packet_by) {
                wake_at = std::min({wake_at, *w.packet_by, now + PARTIAL_RECHECK});
            } else {
                watched.push_back(w.peer_socket->sock.get());
                watched_index.push_back(i);
                wake_at = std::min(wake_at, w.first_bytes_by);
            }
        }
        const double seconds = std::max(0.0, std::chrono::duration<double>(wake_at - now).count());
        try {
            Socket::wait_readable(watched, ready, seconds);
        } catch (const SocketError& e) {
            // Not expected from poll on open handles; keep going rather than spin.
            console_line(QStringLiteral("Connection gate: wait failed: %1").arg(error_text(e)));
            sleep_until_stop(PARTIAL_RECHECK);
            continue;
        }
        const size_t first_peer = waker_ ? 1 : 0;
        if (waker_ && ready[0]) waker_->drain();

        now = Clock::now();
        std::vector<bool> done(waiting.size(), false);
        std::vector<bool> partial(waiting.size(), false);  // before this round's looks
        for (size_t i = 0; i < waiting.size(); ++i) partial[i] = waiting[i].packet_by.has_value();
        for (size_t k = 0; k < watched_index.size(); ++k) {
            const size_t i = watched_index[k];
            Waiting& w = waiting[i];
            if (ready[first_peer + k]) {
                done[i] = inspect(w, now);
            } else if (now >= w.first_bytes_by) {
                if (w.tls) {
                    expire_tls(w);
                } else {
                    console_line(QStringLiteral("No data from %1 within 2 s — probe ignored").arg(w.peer_addr));
                    w.peer_socket->close();
                }
                done[i] = true;
            }
        }
        for (size_t i = 0; i < waiting.size(); ++i) {
            if (partial[i]) done[i] = inspect(waiting[i], now);
        }
        size_t kept = 0;
        for (size_t i = 0; i < waiting.size(); ++i) {
            if (!done[i]) {
                if (kept != i) waiting[kept] = std::move(waiting[i]);
                ++kept;
            }
        }
        waiting.resize(kept);
        waiting_count_ = static_cast<int>(waiting.size());
    }

    // Stopped: nobody will take these any more.
    for (Waiting& w : waiting) w.peer_socket->close();
    waiting.clear();
    waiting_count_ = 0;
    std::lock_guard guard(queue_mutex_);
    for (auto& peer_socket : queue_) peer_socket->close();
    queue_.clear();
}
