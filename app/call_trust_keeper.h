#pragma once

// Trust in the calls of one window: this installation's key, the peers met before and
// their keys (kept in the known peers), and the judgement of every call's key against
// them: a dialled callee's before anything is sent, a caller's before it rings, this
// installation's own key (a call to itself), a changed key and the one the user accepted
// in its place, keeping a key once its call goes ahead, and how the current call is
// protected (the security line and its safety numbers). It decides and describes; the
// call's owner applies what it says (goes on, asks, refuses). GUI thread only.

#include "app/call_texts.h"
#include "trust/call_trust.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class Call;
class Identity;
class KnownPeers;
class PeerSocket;

// How the current call is protected, as the Meeting Room and the ring's prompt show it.
struct CallSecurity {
    bool shown = false;  // a call is dialled, rings or is active; nothing below is set without
    CallTrust trust = CallTrust::NotEncrypted;
    QString line;           // trust_line(): "🔒  Encrypted · …" or "🔓  Not encrypted"
    QString peer_name;      // the name kept for the peer, else the nickname it gave
    QString safety_number;  // 60 digits for an encrypted call; empty otherwise
    // The old number beside the new one when the key changed (the pinned key's).
    QString pinned_safety_number;
    bool can_verify = false;  // encrypted, its key kept, not yet marked as compared
};

class CallTrustKeeper : public QObject {
    Q_OBJECT

public:
    explicit CallTrustKeeper(QObject* parent = nullptr);
    ~CallTrustKeeper() override;

    // This installation's key; without one calls go in the original format.
    void set_identity(std::shared_ptr<const Identity> identity);
    const std::shared_ptr<const Identity>& identity() const { return identity_; }
    // The peers met before; an absent one stands for an empty store kept nowhere.
    void set_known_peers(std::unique_ptr<KnownPeers> peers);
    const KnownPeers& known_peers() const { return *known_peers_; }
    // Calls in the original format are refused both ways.
    bool only_encrypted() const { return only_encrypted_; }
    void set_only_encrypted(bool on) { only_encrypted_ = on; }
    // The current call's protection (shown = false when there is none).
    const CallSecurity& security() const { return security_; }
    // How the last call went, for the Diagnostics tab; empty before the first call.
    const QString& last_call_security() const { return last_call_security_; }
    void set_last_call_security(const QString& text) { last_call_security_ = text; }

    // The key is this installation's own: a call to itself.
    bool is_own_key(const QByteArray& key_hash) const;

    // --- before a call ------------------------------------------------------------------
    // A call dialled in the original format (no key of ours, or a callee without encryption).
    TrustVerdict judge_plaintext_dial(const QString& peer_addr) const;
    // A caller, by its key (or its lack of one) at its calling host; kept for what follows.
    const TrustVerdict& judge_caller(const PeerSocket& peer_socket, const QString& peer_addr);
    // The name the judged caller is kept under, when its key is a known one's.
    std::optional<QString> kept_caller_name() const;
    // The ring prompt's security line for the judged caller, `shown_name` being how it is
    // named there.
    QString ring_security(const Call& call, const QString& shown_name) const;
    // The judged caller is answered (it is the current call now): its verdict becomes the
    // call's, a changed key taken as a new one. `sent_name`: the nickname it gave.
    void accept_caller(const Call& call, const QString& sent_name);

    enum class KeyOutcome {
        OwnKey,   // this installation answered: nothing is sent, nothing kept
        GoAhead,  // the call may go on
        Changed,  // another key than the one kept: the user decides (question_text)
    };
    struct KeyCheck {
        KeyOutcome outcome = KeyOutcome::GoAhead;
        QString question_text;  // Changed: the question, with both safety numbers
    };
    // A dialled callee's key, before anything is sent. A changed key is remembered for
    // accept_changed_key(); a key the user accepted so is taken as new once.
    KeyCheck judge_callee(const Call& call);
    // The user takes the changed key: the next dial may go on with it.
    void accept_changed_key();
    void drop_changed_key();
    // A new dial: the key accepted for the last one counts no more.
    void forget_accepted_key();

    // --- the current call --------------------------------------------------------------
    // Shows `trust` for `call` (safety numbers from its key), the peer named `name`.
    void set_security(const Call* call, CallTrust trust, const QString& name);
    // The call is gone: its verdict, its kept key and what is shown.
    void clear_security();
    // Shows `security` again after the call it was judged on is let go of.
    void restore_security(const CallSecurity& security);
    // The call went ahead and is active: its key is kept with the address it was met at
    // and the name it gave (a new peer that gave none yet is named when it does).
    // `dialled`: this side called, at `dialled_port`.
    void pin(const Call& call, const QString& nickname, bool dialled, int dialled_port);
    // A caller's announced listening port is kept for calling it back.
    void note_peer_port(const Call& call, bool dialled);
    // The current call's peer as kept, when its key is a known one's (Known or Verified).
    std::optional<KnownPeer> known_peer() const {
        if (verdict_.trust != CallTrust::Known && verdict_.trust != CallTrust::Verified) return std::nullopt;
        return verdict_.peer;
    }
    // The current call's peer: the name kept for a known peer, else `nickname`, else
    // `peer_addr`.
    QString display_name(const QString& nickname, const QString& peer_addr) const;

    // --- the known peers ---------------------------------------------------------------
    // `current`: the current call (its shown name follows a rename; its key a forget).
    bool rename_peer(const QByteArray& key_hash, const QString& name, const Call* current);
    bool forget_peer(const QByteArray& key_hash, const Call* current);
    // The user compared `current`'s safety number with the peer's.
    void mark_verified(const Call* current);

signals:
    void security_changed(const CallSecurity& security);
    void known_peers_changed();
    void history_line(const CallHistoryLine& line);

private:
    void _forget_own_key();
    void _save_failed();

    std::shared_ptr<const Identity> identity_;
    std::unique_ptr<KnownPeers> known_peers_;
    bool only_encrypted_ = false;
    QByteArray changed_key_;   // the changed key the open question is about
    QByteArray accepted_key_;  // the changed key the user accepted, for the next dial
    // The kept key the current call's accepted changed key takes the place of: its entry
    // becomes the new key's, so that the person stays one entry.
    QByteArray replaces_key_;
    // The current call's verdict on its key, and the last caller's (taken on accept).
    TrustVerdict verdict_;
    TrustVerdict caller_verdict_;
    bool pinned_ = false;  // the current call's key is kept
    CallSecurity security_;
    QString last_call_security_;
};
