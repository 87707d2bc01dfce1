/*
 * Turns what is known about a peer into a verdict on its call, and words that verdict for the
 * user. An encrypted call is judged by its key hash and address through KnownPeers::check, a
 * plaintext one by its address alone. The functions keep no state and only read the store, so
 * acting on go_ahead and refusal is left to the caller.
 */
#include "trust/call_trust.h"

TrustVerdict judge_encrypted_call(const KnownPeers& peers, const QByteArray& key_hash, const QString& address) {
    const TrustCheck check = peers.check(key_hash, address);
    switch (check.trust) {
        case PeerTrust::New: return {CallTrust::New, std::nullopt, true, {}};
        case PeerTrust::Known: return {CallTrust::Known, check.peer, true, {}};
        case PeerTrust::Verified: return {CallTrust::Verified, check.peer, true, {}};
        case PeerTrust::KeyChanged: return {CallTrust::KeyChanged, check.peer, false, {}};
    }
    // Reached only by a value outside the enum; the default verdict does not let the call go
    // ahead.
    return {};
}

TrustVerdict judge_plaintext_call(const KnownPeers& peers, const QString& address, bool only_encrypted,
                                  const QString& peer_addr) {
    TrustVerdict verdict;
    verdict.trust = CallTrust::NotEncrypted;
    for (const KnownPeer& peer : peers.peers()) {
        if (peer.addresses.contains(address)) {
            verdict.peer = peer;
            break;
        }
    }
    if (only_encrypted) {
        verdict.refusal =
            QStringLiteral("❌  Refused a call without encryption with %1 (only encrypted calls are allowed)")
                .arg(peer_addr);
        // go_ahead is still false here, and a pinned peer found above stays in the verdict.
        return verdict;
    }
    verdict.go_ahead = !verdict.peer;
    return verdict;
}

QString calling_host(const QString& peer_addr) {
    if (peer_addr.startsWith(QLatin1Char('['))) {
        // "[v6]:80" has its bracket at 3, so mid(1, 2) gives "v6"; without a closing bracket the
        // text comes back unchanged.
        const qsizetype end = peer_addr.indexOf(QLatin1Char(']'));
        return end > 0 ? peer_addr.mid(1, end - 1) : peer_addr;
    }
    const qsizetype colon = peer_addr.lastIndexOf(QLatin1Char(':'));
    // A bare IPv6 address has several colons and no port.
    if (colon < 0 || peer_addr.indexOf(QLatin1Char(':')) != colon) return peer_addr;
    // For "host:80" the only colon is at 4, leaving "host".
    return peer_addr.left(colon);
}

QString trust_line(CallTrust trust, const QString& name) {
    switch (trust) {
        case CallTrust::New: return QStringLiteral("🔒  Encrypted · New — Compare safety numbers with %1").arg(name);
        case CallTrust::Known: return QStringLiteral("🔒  Encrypted · Known — %1").arg(name);
        case CallTrust::Verified: return QStringLiteral("🔒  Encrypted · Verified ✓ — %1").arg(name);
        case CallTrust::KeyChanged: return QStringLiteral("⚠️  Key changed! — %1").arg(name);
        case CallTrust::NotEncrypted: return QStringLiteral("🔓  Not encrypted");
    }
    return {};
}
