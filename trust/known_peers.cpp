/*
 * Keeps a list of peers pinned by key hash, in memory and in one JSON file. load() fills the list
 * through peer_of(). Changes go through the methods that edit an entry and then call save(), which
 * writes the whole list back through json_of(). Changes are made in memory first, so they stay
 * there even when save() returns false. load() and save() share keep_file_, which stops a file
 * that could not be read or moved aside from being overwritten. Lookups are linear scans and hand
 * out copies, except for the private find_mutable().
 */
#include "trust/known_peers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>

namespace {

// load() treats any other version as damage and moves the file aside, so raising this number makes
// existing lists unreadable without code that accepts both.
constexpr int FORMAT_VERSION = 1;
constexpr qint64 MOST_FILE_BYTES = 16 * 1024 * 1024;
constexpr qsizetype MOST_NAME_CHARS = 200;

// Trims before measuring, so surrounding blanks do not use up the 200 UTF-16 units. Text that is
// only blanks comes back empty, which callers use as their test for "no name given".
QString clipped(QString text) {
    text = text.trimmed();
    if (text.size() > MOST_NAME_CHARS) text.truncate(MOST_NAME_CHARS);
    return text;
}

QJsonObject json_of(const KnownPeer& peer) {
    QJsonObject o;
    o[QStringLiteral("key_hash")] = QString::fromLatin1(peer.key_hash.toHex());
    o[QStringLiteral("public_key")] = QString::fromLatin1(peer.public_key.toBase64());
    o[QStringLiteral("name")] = peer.name;
    o[QStringLiteral("nickname")] = peer.nickname;
    o[QStringLiteral("addresses")] = QJsonArray::fromStringList(peer.addresses);
    o[QStringLiteral("verified")] = peer.verified;
    // An invalid date is left out; peer_of() then parses an empty string and gets an invalid date
    // again. The format has whole seconds, so milliseconds are lost on reload.
    if (peer.last_call.isValid()) o[QStringLiteral("last_call")] = peer.last_call.toUTC().toString(Qt::ISODate);
    // Fields the first version of the file did not have: its reader passes them over.
    if (peer.listen_port > 0) o[QStringLiteral("listen_port")] = peer.listen_port;
    if (!peer.previous_keys.empty()) {
        QJsonArray previous;
        for (const KnownPeer::PreviousKey& key : peer.previous_keys) {
            QJsonObject k;
            k[QStringLiteral("key_hash")] = QString::fromLatin1(key.key_hash.toHex());
            k[QStringLiteral("public_key")] = QString::fromLatin1(key.public_key.toBase64());
            if (key.replaced.isValid()) k[QStringLiteral("replaced")] = key.replaced.toUTC().toString(Qt::ISODate);
            previous.append(k);
        }
        o[QStringLiteral("previous_keys")] = previous;
    }
    return o;
}

// Returns nullopt only for a bad key hash or public key, which makes load() reject the whole file.
// Other fields that are missing or of the wrong type fall back to empty, false or 0.
std::optional<KnownPeer> peer_of(const QJsonObject& o) {
    KnownPeer peer;
    peer.key_hash = QByteArray::fromHex(o.value(QStringLiteral("key_hash")).toString().toLatin1());
    peer.public_key = QByteArray::fromBase64(o.value(QStringLiteral("public_key")).toString().toLatin1());
    // The sizes are those of the decoded bytes: a hash takes 64 hex digits in the file to give 32
    // bytes here.
    if (peer.key_hash.size() != 32 || peer.public_key.size() != 32) return std::nullopt;
    peer.name = clipped(o.value(QStringLiteral("name")).toString());
    peer.nickname = clipped(o.value(QStringLiteral("nickname")).toString());
    for (const QJsonValue& a : o.value(QStringLiteral("addresses")).toArray()) {
        // Addresses are stored newest first, so stopping at the limit drops the oldest ones.
        if (a.isString() && !a.toString().isEmpty() && peer.addresses.size() < KnownPeers::MOST_ADDRESSES)
            peer.addresses << a.toString();
    }
    peer.verified = o.value(QStringLiteral("verified")).toBool(false);
    peer.last_call = QDateTime::fromString(o.value(QStringLiteral("last_call")).toString(), Qt::ISODate);
    // Absent in a file of the first version; a port out of range counts as unknown.
    const int port = o.value(QStringLiteral("listen_port")).toInt(0);
    peer.listen_port = port > 0 && port <= 65535 ? port : 0;
    // Only history: an entry of it that cannot be read is passed over, not the whole file.
    for (const QJsonValue& v : o.value(QStringLiteral("previous_keys")).toArray()) {
        const QJsonObject k = v.toObject();
        KnownPeer::PreviousKey key;
        key.key_hash = QByteArray::fromHex(k.value(QStringLiteral("key_hash")).toString().toLatin1());
        key.public_key = QByteArray::fromBase64(k.value(QStringLiteral("public_key")).toString().toLatin1());
        key.replaced = QDateTime::fromString(k.value(QStringLiteral("replaced")).toString(), Qt::ISODate);
        if (key.key_hash.size() == 32 && key.public_key.size() == 32 &&
            static_cast<int>(peer.previous_keys.size()) < KnownPeers::MOST_PREVIOUS_KEYS) {
            peer.previous_keys.push_back(key);
        }
    }
    return peer;
}

}  // namespace

std::pair<QString, std::optional<int>> split_peer_address(const QString& address) {
    // Brackets separate an IPv6 address from its port. In "[::1]:5000" the "]:" is at 4, so the
    // host is the 3 characters from 1, "::1", and the port is read from 6. "[::1]" has no "]:" and
    // gives "::1" without a port.
    if (address.startsWith(QLatin1Char('['))) {
        const qsizetype end = address.indexOf(QStringLiteral("]:"));
        if (end < 0) return {address.mid(1).chopped(address.endsWith(QLatin1Char(']')) ? 1 : 0), std::nullopt};
        bool ok = false;
        const int port = address.mid(end + 2).toInt(&ok);
        return {address.mid(1, end - 1), ok ? std::optional<int>(port) : std::nullopt};
    }
    const qsizetype colon = address.indexOf(QLatin1Char(':'));
    // Exactly one colon means host and port. "::1" has its first colon at 0 and its last at 1, so
    // it is taken whole as a host.
    if (colon < 0 || address.lastIndexOf(QLatin1Char(':')) != colon) return {address, std::nullopt};
    bool ok = false;
    const int port = address.mid(colon + 1).toInt(&ok);
    // Text after the colon that is not a number gives no port, but the host is still split off:
    // "host:abc" gives "host" and nullopt.
    return {address.left(colon), ok ? std::optional<int>(port) : std::nullopt};
}

QString KnownPeer::call_host() const { return split_peer_address(last_address()).first; }

std::optional<int> KnownPeer::call_port() const {
    if (const std::optional<int> dialled = split_peer_address(last_address()).second) return dialled;
    if (listen_port > 0) return listen_port;
    return std::nullopt;
}

QString KnownPeers::default_path() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QLatin1Char('/') +
           QLatin1String(FILE_NAME);
}

KnownPeers::KnownPeers(QString path) : path_(std::move(path)) {}

bool KnownPeers::load() {
    // State from an earlier load is dropped first, so a reload does not mix two lists or keep an
    // old problem or write block.
    peers_.clear();
    problem_.clear();
    keep_file_ = false;
    QFile file(path_);
    if (!file.exists()) return true;
    QString why;
    QJsonDocument doc;
    if (!file.open(QIODevice::ReadOnly)) {
        // Unreadable is not damaged: the file stays, and nothing is written over it.
        problem_ = QStringLiteral("Cannot read the list of known peers %1: %2").arg(path_, file.errorString());
        keep_file_ = true;
        return false;
    }
    // Checked before readAll(), so an oversized file is not pulled into memory.
    if (file.size() > MOST_FILE_BYTES) {
        why = QStringLiteral("far too large");
    } else {
        QJsonParseError error{};
        doc = QJsonDocument::fromJson(file.readAll(), &error);
        if (error.error != QJsonParseError::NoError)
            why = error.errorString();
        else if (!doc.isObject() || doc.object().value(QStringLiteral("version")).toInt() != FORMAT_VERSION)
            why = QStringLiteral("not a list Vostrel wrote");
    }
    // Closed before the rename below, since Windows can refuse to rename a file that is still
    // open.
    file.close();
    if (why.isEmpty()) {
        for (const QJsonValue& v : doc.object().value(QStringLiteral("peers")).toArray()) {
            // Entries past the limit are not even parsed, so a bad one there does not count as
            // damage.
            if (static_cast<int>(peers_.size()) >= MOST_PEERS) break;
            const std::optional<KnownPeer> peer = v.isObject() ? peer_of(v.toObject()) : std::nullopt;
            if (!peer) {
                why = QStringLiteral("an entry without a valid key");
                break;
            }
            // With a duplicate key hash the first entry wins, which keeps one entry per key.
            if (!find(peer->key_hash)) peers_.push_back(*peer);
        }
    }
    if (why.isEmpty()) return true;
    // Entries read before the bad one are dropped too: the list is taken whole or not at all.
    peers_.clear();
    const QString aside = path_ + QStringLiteral(".damaged-") +
                          QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // QFile::rename() does not replace an existing file, so a name already taken counts as a
    // failure and ends in the branch that sets keep_file_.
    if (QFile::rename(path_, aside)) {
        problem_ = QStringLiteral(
                       "The list of known peers was damaged (%1). It was kept as %2; every peer counts as new "
                       "until you call it again.")
                       .arg(why, aside);
    } else {
        problem_ =
            QStringLiteral("The list of known peers %1 is damaged (%2) and could not be moved aside.").arg(path_, why);
        keep_file_ = true;
    }
    return false;
}

// The key is looked up before the address, so a known key is never reported as changed, even at an
// address pinned to another peer. Addresses match as exact strings: "host" and "host:5000" are
// different.
TrustCheck KnownPeers::check(const QByteArray& key_hash, const QString& address) const {
    if (const std::optional<KnownPeer> peer = find(key_hash)) {
        return {peer->verified ? PeerTrust::Verified : PeerTrust::Known, peer};
    }
    for (const KnownPeer& peer : peers_) {
        if (peer.addresses.contains(address)) return {PeerTrust::KeyChanged, peer};
    }
    return {PeerTrust::New, std::nullopt};
}

bool KnownPeers::remember(const QByteArray& key_hash, const QByteArray& public_key, const QString& address,
                          const QString& nickname, const QDateTime& when, const QByteArray& replaces) {
    if (key_hash.size() != 32 || public_key.size() != 32) return false;
    // The person the user accepted a changed key for: one entry, under the new key.
    std::optional<KnownPeer> replaced;
    // If the new key already has an entry, nothing is merged: the old peer keeps its entry and
    // only loses this address in the loop below.
    if (!replaces.isEmpty() && replaces != key_hash && !find(key_hash)) {
        const auto old =
            std::find_if(peers_.begin(), peers_.end(), [&](const auto& p) { return p.key_hash == replaces; });
        if (old != peers_.end()) {
            replaced = std::move(*old);
            peers_.erase(old);
        }
    }
    // An address belongs to one key: one the user accepted in place of a changed key
    // takes it from the peer that had it.
    for (KnownPeer& other : peers_) {
        if (other.key_hash != key_hash) other.addresses.removeAll(address);
    }
    KnownPeer* peer = find_mutable(key_hash);
    if (!peer) {
        // A replaced entry was erased above, so with 10000 peers the list is now at 9999 and no
        // one else is evicted.
        if (static_cast<int>(peers_.size()) >= MOST_PEERS) {
            // The peer called longest ago makes room.
            const auto oldest = std::min_element(
                peers_.begin(), peers_.end(), [](const auto& a, const auto& b) { return a.last_call < b.last_call; });
            peers_.erase(oldest);
        }
        KnownPeer fresh;
        fresh.key_hash = key_hash;
        fresh.public_key = public_key;
        fresh.name = clipped(nickname).isEmpty() ? address : clipped(nickname);
        if (replaced) {
            // The name the user knows the person by, where it was met and how to call it
            // back stay; the comparison of the safety number does not: that was of the old key.
            fresh.name = replaced->name;
            fresh.nickname = replaced->nickname;
            fresh.addresses = replaced->addresses;
            fresh.listen_port = replaced->listen_port;
            fresh.previous_keys = std::move(replaced->previous_keys);
            // The newest replaced key goes in front, so cutting to the limit drops the oldest:
            // with 8 keys already there, the insert makes 9 and the last one goes.
            fresh.previous_keys.insert(fresh.previous_keys.begin(),
                                       {replaced->key_hash, replaced->public_key, when.toUTC()});
            if (static_cast<int>(fresh.previous_keys.size()) > MOST_PREVIOUS_KEYS)
                fresh.previous_keys.resize(MOST_PREVIOUS_KEYS);
        }
        peers_.push_back(fresh);
        // Taken after push_back(), which may move the entries to new memory.
        peer = &peers_.back();
    }
    // An empty nickname leaves the last known one in place. The name is not touched here, so one
    // chosen with rename() survives later calls.
    if (!clipped(nickname).isEmpty()) peer->nickname = clipped(nickname);
    if (!address.isEmpty()) {
        // Removing before prepending moves a known address to the front without a duplicate: a, b,
        // c met again at c becomes c, a, b.
        peer->addresses.removeAll(address);
        peer->addresses.prepend(address);
        while (peer->addresses.size() > MOST_ADDRESSES) peer->addresses.removeLast();
    }
    peer->last_call = when.toUTC();
    return save();
}

bool KnownPeers::set_listen_port(const QByteArray& key_hash, int port) {
    KnownPeer* peer = find_mutable(key_hash);
    // An unknown key returns true here, unlike in set_verified() and rename(): nothing changed, so
    // no save failed. An unchanged port skips the file write.
    if (!peer || port <= 0 || port > 65535 || peer->listen_port == port) return true;
    peer->listen_port = port;
    return save();
}

bool KnownPeers::set_verified(const QByteArray& key_hash, bool verified) {
    KnownPeer* peer = find_mutable(key_hash);
    if (!peer) return false;
    peer->verified = verified;
    return save();
}

bool KnownPeers::rename(const QByteArray& key_hash, const QString& name) {
    KnownPeer* peer = find_mutable(key_hash);
    // A blank name is refused and the old one stays.
    if (!peer || clipped(name).isEmpty()) return false;
    peer->name = clipped(name);
    return save();
}

// The addresses and previous keys go with the entry, so check() no longer recognises this key.
bool KnownPeers::forget(const QByteArray& key_hash) {
    const auto it = std::find_if(peers_.begin(), peers_.end(), [&](const auto& p) { return p.key_hash == key_hash; });
    if (it == peers_.end()) return false;
    peers_.erase(it);
    return save();
}

std::vector<KnownPeer> KnownPeers::peers() const {
    std::vector<KnownPeer> sorted = peers_;
    // Sorts a copy, so the stored order is unchanged; peers with equal times keep that stored
    // order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.last_call > b.last_call; });
    return sorted;
}

std::optional<KnownPeer> KnownPeers::find(const QByteArray& key_hash) const {
    for (const KnownPeer& peer : peers_) {
        if (peer.key_hash == key_hash) return peer;
    }
    return std::nullopt;
}

// The pointer leads into peers_ and is valid only until an entry is added or erased.
KnownPeer* KnownPeers::find_mutable(const QByteArray& key_hash) {
    for (KnownPeer& peer : peers_) {
        if (peer.key_hash == key_hash) return &peer;
    }
    return nullptr;
}

bool KnownPeers::save() {
    if (path_.isEmpty()) return true;  // a list kept in memory only
    // A file that could not be read, and is still where it was, is never written over:
    // what it holds may be all there is. One moved aside is safe, and the list goes on in
    // a new file.
    if (keep_file_ && QFile::exists(path_)) return false;
    if (!QDir().mkpath(QFileInfo(path_).absolutePath())) return false;
    QJsonArray list;
    for (const KnownPeer& peer : peers_) list.append(json_of(peer));
    QJsonObject root;
    root[QStringLiteral("version")] = FORMAT_VERSION;
    root[QStringLiteral("peers")] = list;
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly)) return false;
    // Who the user talks to is private: the list is the user's alone.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Permissions are narrowed before any content is written. The result of write() needs no
    // check, because QSaveFile remembers a write error and commit() then returns false, leaving
    // the old file in place.
    file.write(QJsonDocument(root).toJson(QJsonDocument::Indented));
    return file.commit();
}
