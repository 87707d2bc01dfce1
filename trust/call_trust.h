#pragma once

// What a call's encryption and the known peers say about going on with it: the state the
// call shows, and whether media and chat may flow without asking the user. Plain logic:
// the owner of the calls applies it and shows the state.
//
// The address a key is looked up by: the caller's is the address it dialled
// ("host:port"), the callee's is the calling host alone (its port changes with every call).

#include "trust/known_peers.h"

#include <QByteArray>
#include <QString>

#include <optional>

enum class CallTrust {
    New,           // encrypted, a key never met: compare the safety numbers
    Known,         // encrypted, the pinned key
    Verified,      // encrypted, the pinned key whose number the user confirmed
    KeyChanged,    // encrypted, but another key is pinned at this address: stopped
    NotEncrypted,  // the original format
};

struct TrustVerdict {
    CallTrust trust = CallTrust::NotEncrypted;
    // Known / Verified: this key's entry. KeyChanged: the entry pinned at the address.
    // NotEncrypted: an entry pinned at the address, if any.
    std::optional<KnownPeer> peer;
    // The call may go on without asking: false for a changed key, for a plaintext call
    // the setting forbids, and for a plaintext call at an address where a key is pinned
    // (which needs the user's explicit consent).
    bool go_ahead = false;
    // Set when the call must not go on at all (the setting forbids plaintext calls):
    // the status line's text, without "Status: ".
    QString refusal;
};

// An encrypted call whose peer has this key, met at `address`.
TrustVerdict judge_encrypted_call(const KnownPeers& peers, const QByteArray& key_hash, const QString& address);
// A call in the original format at `address`; `only_encrypted` is the user's setting.
TrustVerdict judge_plaintext_call(const KnownPeers& peers, const QString& address, bool only_encrypted,
                                  const QString& peer_addr);

// The address a callee looks a caller's key up by: the host of "host:port" or
// "[v6]:port", without the port.
QString calling_host(const QString& peer_addr);

// One line for the Meeting Room and the call question: "🔒  Encrypted · …" or
// "🔓  Not encrypted". `name` is the store's name, or the peer's nickname for a new peer.
QString trust_line(CallTrust trust, const QString& name);
