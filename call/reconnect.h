#pragma once

// What a call does when its connection stops carrying, as plain logic with the time
// passed in; the call wires it to its connections and the gate to waiting callers.
//
//   Connected ──link interrupted, or the connection failed──▶ Interrupted
//   Interrupted ──(caller, the peer a Vostrel)──▶ Reconnecting: a try at once, then one
//                 every RETRY_EVERY (each a fresh connection of its own: the next try never
//                 waits for the kernel's back-off on the last)
//   Interrupted / Reconnecting ──the link carries again, or a new connection proved──▶ Connected
//   Interrupted / Reconnecting ──GIVE_UP_AFTER without a path──▶ Lost
//
// The callee never dials: it waits for the caller's new connection at its gate. A peer of
// the original format cannot reconnect: the call waits for its one connection as it
// always has, and is never given up here (its connection's own failure ends it).
//
// A new connection proves it belongs to the call (CallProof): both ends derive a call
// id and a secret from the call's first TLS session; the caller presents, inside the new
// TLS connection, the id, a counter and an HMAC of both under the secret, and the callee
// takes it only from the key the call is pinned to, once per counter. On the new
// connection the media start from now (what was queued during the outage is not sent
// late, keep_on_resume) and the chat lines the peer has not acknowledged go again, once
// and in order (ChatLedger, ChatIntake).

#include "net/send_kind.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

class TlsSession;

class Reconnect {
public:
    using Clock = std::chrono::steady_clock;
    enum class State { Connected, Interrupted, Reconnecting, Lost };
    enum class Role { Caller, Callee };

    static constexpr std::chrono::seconds RETRY_EVERY{1};
    static constexpr std::chrono::seconds GIVE_UP_AFTER{60};

    // `peer_reconnects`: the peer is a Vostrel over TLS, so that a new connection can be
    // proved to belong to this call.
    Reconnect(Role role, bool peer_reconnects) : role_(role), peer_reconnects_(peer_reconnects) {}

    // The link carries nothing (the link watch), or the connection failed. Again while
    // interrupted, it changes nothing: the outage is counted from its start.
    void interrupted(Clock::time_point now);
    // The old connection carries again, or a new one proved and took over.
    void restored(Clock::time_point now);
    // Time passes. True when the caller is to start a try now; Lost once the outage has
    // lasted GIVE_UP_AFTER (nothing is due after that).
    bool tick(Clock::time_point now);

    State state() const { return state_; }
    // Tries started in the current outage.
    int tries() const { return tries_; }
    // How long the call has been without a path; zero while connected.
    Clock::duration outage(Clock::time_point now) const;

private:
    Role role_;
    bool peer_reconnects_;
    State state_ = State::Connected;
    Clock::time_point since_{};
    std::optional<Clock::time_point> last_try_;
    int tries_ = 0;
};

// The proof that a new connection continues a call, kept by both ends from the call's
// first TLS session.
class CallProof {
public:
    static constexpr char EXPORTER_LABEL[] = "EXPORTER-Vostrel call resume";
    static constexpr int ID_BYTES = 16;
    static constexpr int SECRET_BYTES = 32;
    static constexpr int COUNTER_BYTES = 4;
    static constexpr int MAC_BYTES = 32;
    // call id, counter (big-endian), HMAC-SHA256 under the secret of "Vostrel resume",
    // the id and the counter.
    static constexpr int TOKEN_BYTES = ID_BYTES + COUNTER_BYTES + MAC_BYTES;

    enum class Verdict {
        Accepted,
        Malformed,    // not a token's size
        NotThisCall,  // another call's id (or none of ours)
        Forged,       // this call's id, but not made with its secret
        Replayed,     // a counter already taken (or an older one)
        OtherKey,     // made with the secret, but the connection's key is not the call's
    };

    // The id and the secret both ends derive from `session` (done), and the key the call
    // is pinned to (the peer's, raw Ed25519). Nullopt when the session gives no secret.
    static std::optional<CallProof> from_session(const TlsSession& session, const QByteArray& pinned_peer_key);
    // `exported`: ID_BYTES + SECRET_BYTES from the exporter.
    CallProof(const QByteArray& exported, const QByteArray& pinned_peer_key);

    const QByteArray& call_id() const { return id_; }
    // The id a token names (empty when it is no token), for the gate to find its call.
    static QByteArray call_id_of(QByteArrayView token);

    // Caller: a token for the next try (each with a counter of its own).
    QByteArray next_token();
    // Callee: whether `token`, presented on a connection whose peer key is `peer_key`,
    // continues this call. Each counter is taken once, in rising order.
    Verdict check(QByteArrayView token, const QByteArray& peer_key);

private:
    QByteArray mac(uint32_t counter) const;

    QByteArray id_;
    QByteArray secret_;
    QByteArray pinned_key_;
    uint32_t next_counter_ = 1;
    uint32_t highest_taken_ = 0;
};

// What waits to be sent when the call moves onto a new connection: control packets
// (chat, nickname) go on it in their order; media queued before `resume_at` is old and
// is dropped, so that the sound and pictures resume from now.
bool keep_on_resume(SendKind kind, std::chrono::steady_clock::time_point queued_at,
                    std::chrono::steady_clock::time_point resume_at);

// The chat lines this side has sent, numbered from 1, kept until the peer says it has
// them, so that those the outage took go again on the new connection.
class ChatLedger {
public:
    struct Line {
        uint32_t seq = 0;
        QString text;
    };
    // A line going out now: its number.
    uint32_t add(const QString& text);
    // The peer has every line up to `seq`.
    void acknowledged(uint32_t seq);
    // The lines to send on a new connection: those not acknowledged, oldest first.
    std::vector<Line> to_resend() const { return {pending_.begin(), pending_.end()}; }

private:
    std::deque<Line> pending_;
    uint32_t next_ = 1;
};

// The chat lines this side has received: each shown once, although a resumed connection
// may bring again lines that had arrived on the old one.
class ChatIntake {
public:
    // True when line `seq` is new (show it); false for one already shown.
    bool take(uint32_t seq);
    // What to acknowledge: the highest line shown.
    uint32_t acknowledge() const { return last_; }

private:
    uint32_t last_ = 0;
};
