// Trust in the calls of one window; see call_trust_keeper.h.

#include "app/call_trust_keeper.h"

#include "call/call.h"
#include "net/peer_socket.h"
#include "net/tls_session.h"
#include "platform/console.h"
#include "trust/identity.h"
#include "trust/known_peers.h"
#include "trust/safety_number.h"

#include <QDateTime>

#include <utility>

namespace texts = call_texts;

namespace {

bool is_encrypted(CallTrust trust) { return trust != CallTrust::NotEncrypted; }

bool is_kept(CallTrust trust) { return trust == CallTrust::Known || trust == CallTrust::Verified; }

}  // namespace

CallTrustKeeper::CallTrustKeeper(QObject* parent)
    : QObject(parent), known_peers_(std::make_unique<KnownPeers>(QString())) {}

CallTrustKeeper::~CallTrustKeeper() = default;

void CallTrustKeeper::set_identity(std::shared_ptr<const Identity> identity) {
    identity_ = std::move(identity);
    _forget_own_key();
}

void CallTrustKeeper::set_known_peers(std::unique_ptr<KnownPeers> peers) {
    known_peers_ = peers ? std::move(peers) : std::make_unique<KnownPeers>(QString());
    _forget_own_key();
    emit known_peers_changed();
}

bool CallTrustKeeper::is_own_key(const QByteArray& key_hash) const {
    return identity_ && !key_hash.isEmpty() && key_hash == identity_->key_hash();
}

// A self-call of an older version may have kept this installation's own key as a peer;
// any call from a real peer at that address would then show a changed key.
void CallTrustKeeper::_forget_own_key() {
    if (!identity_ || !known_peers_->find(identity_->key_hash())) return;
    if (known_peers_->forget(identity_->key_hash())) {
        console_line(texts::own_key_forgotten_console());
    } else {
        _save_failed();
    }
}

void CallTrustKeeper::_save_failed() { console_line(texts::known_peers_not_saved_console(known_peers_->path())); }

// --- before a call --------------------------------------------------------------------------

TrustVerdict CallTrustKeeper::judge_plaintext_dial(const QString& peer_addr) const {
    return judge_plaintext_call(*known_peers_, peer_addr, only_encrypted_, peer_addr);
}

const TrustVerdict& CallTrustKeeper::judge_caller(const PeerSocket& peer_socket, const QString& peer_addr) {
    const QString host = calling_host(peer_addr);
    if (const TlsSession* tls = peer_socket.tls()) {
        caller_verdict_ = judge_encrypted_call(*known_peers_, tls->peer_key_hash(), host);
    } else {
        caller_verdict_ = judge_plaintext_call(*known_peers_, host, only_encrypted_, peer_addr);
    }
    return caller_verdict_;
}

std::optional<QString> CallTrustKeeper::kept_caller_name() const {
    // A peer whose key is kept goes by the name kept for it, not by the one it sends.
    if (caller_verdict_.peer && is_kept(caller_verdict_.trust)) return caller_verdict_.peer->name;
    return std::nullopt;
}

QString CallTrustKeeper::ring_security(const Call& call, const QString& shown_name) const {
    const TrustVerdict& verdict = caller_verdict_;
    switch (verdict.trust) {
        case CallTrust::KeyChanged: {
            const QString kept = verdict.peer ? verdict.peer->name : call.peer_addr();
            std::optional<std::pair<QString, QString>> numbers;
            if (identity_ && verdict.peer) {
                numbers = std::pair(
                    safety_number::grouped(safety_number::of(identity_->public_key(), verdict.peer->public_key)),
                    safety_number::grouped(safety_number::of(identity_->public_key(), call.peer_public_key())));
            }
            return texts::ring_key_changed_security(trust_line(CallTrust::KeyChanged, kept), kept, numbers);
        }
        case CallTrust::NotEncrypted:
            return texts::ring_plaintext_security(
                trust_line(CallTrust::NotEncrypted, shown_name),
                verdict.peer ? std::optional<QString>(verdict.peer->name) : std::nullopt);
        default: return trust_line(verdict.trust, shown_name);
    }
}

void CallTrustKeeper::accept_caller(const Call& call, const QString& sent_name) {
    verdict_ = std::exchange(caller_verdict_, TrustVerdict{});
    // A changed key the user accepted is kept in place of the old one, and is a key to
    // compare like any new one.
    if (verdict_.trust == CallTrust::KeyChanged) {
        replaces_key_ = verdict_.peer ? verdict_.peer->key_hash : QByteArray();
        verdict_.trust = CallTrust::New;
        verdict_.go_ahead = true;
    }
    set_security(&call, verdict_.trust, display_name(sent_name, call.peer_addr()));
}

// The caller's call has the callee's key: a key met before (or a new one) lets it ring;
// another key at an address where one is kept stops it, with nothing sent, until the
// user decides.
CallTrustKeeper::KeyCheck CallTrustKeeper::judge_callee(const Call& call) {
    if (is_own_key(call.peer_key_hash())) {
        // Our own listener (or another instance with this installation's key) answered:
        // nothing was sent, nothing is kept.
        console_line(texts::own_key_answered_console(call.peer_addr()));
        accepted_key_.clear();
        return {KeyOutcome::OwnKey, QString()};
    }
    verdict_ = judge_encrypted_call(*known_peers_, call.peer_key_hash(), call.peer_addr());
    // The changed key the user has just accepted: a first call with it.
    if (verdict_.trust == CallTrust::KeyChanged && !accepted_key_.isEmpty() && call.peer_key_hash() == accepted_key_) {
        replaces_key_ = verdict_.peer ? verdict_.peer->key_hash : QByteArray();
        verdict_.trust = CallTrust::New;
        verdict_.go_ahead = true;
    }
    accepted_key_.clear();
    if (verdict_.go_ahead) {
        set_security(&call, verdict_.trust, display_name(QString(), call.peer_addr()));
        return {KeyOutcome::GoAhead, QString()};
    }
    const QString peer_addr = call.peer_addr();
    const QString kept = verdict_.peer ? verdict_.peer->name : peer_addr;
    set_security(&call, CallTrust::KeyChanged, kept);
    console_line(texts::key_changed_console(peer_addr));
    std::optional<std::pair<QString, QString>> numbers;
    if (!security_.pinned_safety_number.isEmpty()) {
        numbers = std::pair(safety_number::grouped(security_.pinned_safety_number),
                            safety_number::grouped(security_.safety_number));
    }
    changed_key_ = call.peer_key_hash();
    return {KeyOutcome::Changed, texts::key_changed_question(security_.line, kept, peer_addr, numbers)};
}

void CallTrustKeeper::accept_changed_key() { accepted_key_ = std::exchange(changed_key_, QByteArray()); }

void CallTrustKeeper::drop_changed_key() { changed_key_.clear(); }

void CallTrustKeeper::forget_accepted_key() { accepted_key_.clear(); }

// --- the current call -----------------------------------------------------------------------

void CallTrustKeeper::set_security(const Call* call, CallTrust trust, const QString& name) {
    CallSecurity security;
    security.shown = true;
    security.trust = trust;
    security.peer_name = name;
    security.line = trust_line(trust, name);
    if (is_encrypted(trust) && identity_ && call && call->encrypted()) {
        security.safety_number = safety_number::of(identity_->public_key(), call->peer_public_key());
        if (trust == CallTrust::KeyChanged && verdict_.peer) {
            security.pinned_safety_number = safety_number::of(identity_->public_key(), verdict_.peer->public_key);
        }
    }
    security.can_verify = pinned_ && (trust == CallTrust::New || trust == CallTrust::Known);
    security_ = security;
    emit security_changed(security_);
}

void CallTrustKeeper::clear_security() {
    verdict_ = {};
    pinned_ = false;
    replaces_key_.clear();
    if (!security_.shown) return;
    security_ = {};
    emit security_changed(security_);
}

void CallTrustKeeper::restore_security(const CallSecurity& security) {
    security_ = security;
    emit security_changed(security_);
}

void CallTrustKeeper::pin(const Call& call, const QString& nickname, bool dialled, int dialled_port) {
    if (!call.encrypted() || !call.is_active() || !verdict_.go_ahead) return;
    const QByteArray key_hash = call.peer_key_hash();
    if (is_own_key(key_hash)) return;  // refused before it came this far; never kept
    // The caller looks the callee's key up by the address it dialled; the callee by the
    // calling host (a caller's port changes with every call).
    const QString address = dialled ? call.peer_addr() : calling_host(call.peer_addr());
    const QString name = nickname.trimmed();
    if (!known_peers_->remember(key_hash, call.peer_public_key(), address, name, QDateTime::currentDateTimeUtc(),
                                std::exchange(replaces_key_, QByteArray()))) {
        _save_failed();
    }
    // A callee listens where it was dialled; a caller says where in its announcement.
    if (dialled && !known_peers_->set_listen_port(key_hash, dialled_port)) _save_failed();
    std::optional<KnownPeer> kept = known_peers_->find(key_hash);
    // Named after its address for want of a name: the name it gives now is better.
    if (kept && !name.isEmpty() && kept->name == address && verdict_.trust == CallTrust::New) {
        known_peers_->rename(key_hash, name);
        kept = known_peers_->find(key_hash);
    }
    const bool first = !std::exchange(pinned_, true);
    if (verdict_.trust == CallTrust::New || first) {
        // A new peer is shown by the name it gives; a kept one keeps its name.
        verdict_.peer = kept;
        const QString shown = verdict_.trust == CallTrust::New
                                  ? display_name(name.isEmpty() ? security_.peer_name : name, call.peer_addr())
                                  : (kept ? kept->name : security_.peer_name);
        set_security(&call, verdict_.trust, shown);
    }
    emit known_peers_changed();
}

// A caller's announcement says which port it listens on: kept, so that calling it back
// goes there rather than to whatever the Port field holds. A callee's port is the one
// it was dialled at, proven by the call itself; what it announces is not taken over it.
void CallTrustKeeper::note_peer_port(const Call& call, bool dialled) {
    if (dialled || !pinned_ || !call.encrypted()) return;
    const std::optional<int> port = call.peer_listen_port();
    if (!port) return;
    const std::optional<KnownPeer> kept = known_peers_->find(call.peer_key_hash());
    if (!kept || kept->listen_port == *port) return;
    if (!known_peers_->set_listen_port(call.peer_key_hash(), *port)) _save_failed();
    emit known_peers_changed();
}

QString CallTrustKeeper::display_name(const QString& nickname, const QString& peer_addr) const {
    if (verdict_.peer && is_kept(verdict_.trust)) return verdict_.peer->name;
    const QString name = nickname.trimmed();
    return name.isEmpty() ? peer_addr : name;
}

// --- the known peers ------------------------------------------------------------------------

bool CallTrustKeeper::rename_peer(const QByteArray& key_hash, const QString& name, const Call* current) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || !known_peers_->rename(key_hash, trimmed)) return false;
    if (current && current->peer_key_hash() == key_hash && verdict_.peer) {
        verdict_.peer = known_peers_->find(key_hash);
        if (is_kept(verdict_.trust)) set_security(current, verdict_.trust, trimmed);
    }
    emit known_peers_changed();
    return true;
}

bool CallTrustKeeper::forget_peer(const QByteArray& key_hash, const Call* current) {
    if (!known_peers_->forget(key_hash)) return false;
    if (current && current->peer_key_hash() == key_hash) pinned_ = false;
    emit known_peers_changed();
    return true;
}

void CallTrustKeeper::mark_verified(const Call* current) {
    if (!current || !current->encrypted() || !pinned_) return;
    const QByteArray key_hash = current->peer_key_hash();
    if (!known_peers_->set_verified(key_hash, true)) _save_failed();
    verdict_.trust = CallTrust::Verified;
    verdict_.peer = known_peers_->find(key_hash);
    const QString name = verdict_.peer ? verdict_.peer->name : current->peer_addr();
    set_security(current, CallTrust::Verified, name);
    emit history_line({texts::safety_number_compared_line(name), texts::GREEN});
    emit known_peers_changed();
}
