#pragma once

// The peers this installation has called or been called by, each pinned by its key (the
// hash of its public key) with the addresses it was met at, like ssh's known_hosts. It is
// also the user's list of people: a name of the user's choosing, the last address, whether
// the safety number was compared, and when the last call was.
//
// A key is looked up by an address: the caller by the address it dialled ("host:port"),
// the callee by the address that calls (the host alone: a caller's port changes with each
// call). A known key at a new address is the same peer at a new address; only a key that
// differs from the one pinned at that very address is a changed key.
//
// Kept as JSON in the user's data directory, replaced whole on each change. A damaged
// file is moved aside (never overwritten) and the list starts empty, with a sentence that
// says so.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

enum class PeerTrust {
    New,         // no key pinned at this address and the key is unknown
    Known,       // the key is pinned (at this address or another)
    Verified,    // the key is pinned and the user has compared the safety number
    KeyChanged,  // another key is pinned at this address
};

struct KnownPeer {
    QByteArray key_hash;    // SHA-256 of the peer's SubjectPublicKeyInfo
    QByteArray public_key;  // its raw Ed25519 key, for the safety number
    QString name;           // what the user sees: the nickname it had when pinned, or the user's own
    QString nickname;       // the last nickname it gave
    QStringList addresses;  // where it was met, newest first
    bool verified = false;
    QDateTime last_call;  // UTC; invalid when never
    // The port it listens on: the one it was dialled at, or the one it announced when it
    // called; 0 when unknown (it only called, in the original format).
    int listen_port = 0;
    // Keys it had before, replaced when the user accepted a changed key: the history of
    // the one person this entry is.
    struct PreviousKey {
        QByteArray key_hash;
        QByteArray public_key;
        QDateTime replaced;  // UTC
    };
    std::vector<PreviousKey> previous_keys;

    QString last_address() const { return addresses.value(0); }
    // Where calling it back goes: the host of the last address, and the port of that
    // address (dialled there last) or else the one it listens on; nullopt when no port is
    // known, and calling it back takes a guess.
    QString call_host() const;
    std::optional<int> call_port() const;
};

// "host:port" or "[v6]:port" split in two; a host alone (a bare IPv6 address or a name
// without a port) has no port.
std::pair<QString, std::optional<int>> split_peer_address(const QString& address);

struct TrustCheck {
    PeerTrust trust = PeerTrust::New;
    // New: nothing. Known / Verified: the peer with this key. KeyChanged: the peer pinned
    // at the address, whose key differs.
    std::optional<KnownPeer> peer;
};

class KnownPeers {
public:
    static constexpr const char* FILE_NAME = "known_peers.json";
    static constexpr int MOST_PEERS = 10000;
    static constexpr int MOST_ADDRESSES = 16;     // per peer, the newest kept
    static constexpr int MOST_PREVIOUS_KEYS = 8;  // per peer, the newest kept

    // The file in the application's data directory.
    static QString default_path();

    // An empty path keeps the list in memory only.
    explicit KnownPeers(QString path);
    // Reads the file (a missing file is an empty list). False when it was damaged: it is
    // then moved aside and problem() says where.
    bool load();
    const QString& problem() const { return problem_; }
    const QString& path() const { return path_; }

    TrustCheck check(const QByteArray& key_hash, const QString& address) const;

    // A call with this key at this address went ahead: pins the key (a new peer is named
    // after its nickname, or the address when it gave none), puts the address first,
    // notes the nickname and the time. A key the user accepted in place of a changed one
    // takes the address from the peer that had it; with `replaces`, the key of that peer,
    // the old entry becomes this one (its name, addresses and port, its key kept as
    // history, not verified), so that one person stays one entry. Saves; false when saving
    // failed.
    bool remember(const QByteArray& key_hash, const QByteArray& public_key, const QString& address,
                  const QString& nickname, const QDateTime& when, const QByteArray& replaces = {});
    // The port the peer listens on (0 or out of range: nothing changes). Saves when it
    // changed; false when saving failed.
    bool set_listen_port(const QByteArray& key_hash, int port);
    bool set_verified(const QByteArray& key_hash, bool verified);
    bool rename(const QByteArray& key_hash, const QString& name);
    bool forget(const QByteArray& key_hash);

    // Newest call first.
    std::vector<KnownPeer> peers() const;
    std::optional<KnownPeer> find(const QByteArray& key_hash) const;

private:
    bool save();
    KnownPeer* find_mutable(const QByteArray& key_hash);

    QString path_;
    QString problem_;
    bool keep_file_ = false;  // the file that could not be read is still at path_
    std::vector<KnownPeer> peers_;
};
