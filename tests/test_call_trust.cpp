// What a call's encryption and the known peers decide: the state a call shows and whether
// it may go on without asking, for encrypted and plaintext calls, with and without a key
// pinned at the address and with the setting that allows only encrypted calls.

#include "trust/call_trust.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QByteArray key(char fill) { return QByteArray(32, fill); }
// Stands in for a key's hash without computing one: the XOR changes each byte, so 'a' (0x61)
// becomes 0x52. Different letters keep different hashes, and a hash does not equal the key of its
// own letter.
QByteArray hash(char fill) { return QByteArray(32, static_cast<char>(fill ^ 0x33)); }

TEST(CallTrust, EncryptedAndPlaintextCallsAreJudgedByTheKeyPinnedAtTheirAddress) {
    QTemporaryDir dir;
    KnownPeers peers(dir.path() + QStringLiteral("/known_peers.json"));
    const QDateTime when = QDateTime::currentDateTimeUtc();
    // Alice is pinned with a port in her address and Victor without one; only Victor is verified.
    ASSERT_TRUE(peers.remember(hash('a'), key('a'), QStringLiteral("10.0.0.2:8765"), QStringLiteral("Alice"), when));
    ASSERT_TRUE(peers.remember(hash('v'), key('v'), QStringLiteral("10.0.0.5"), QStringLiteral("Victor"), when));
    ASSERT_TRUE(peers.set_verified(hash('v'), true));

    // A call may be held back without being refused: go_ahead and refused are both false for a
    // changed key and for plaintext at a pinned address. peer is the letter of the known peer the
    // verdict names, so 'm' calling from Alice's address expects 'a', the key pinned there, while
    // 'a' from a new address is still found by its key.
    const struct {
        const char* name;
        std::optional<char> key;  // nothing: a plaintext call
        QString address;
        bool only_encrypted;
        CallTrust trust;
        bool go_ahead;
        bool refused;
        std::optional<char> peer;
    } cases[] = {
        {"a new key at a new address", 'n', QStringLiteral("10.0.0.9"), false, CallTrust::New, true, false, {}},
        {"the pinned key", 'a', QStringLiteral("10.0.0.2:8765"), false, CallTrust::Known, true, false, 'a'},
        {"the pinned key elsewhere", 'a', QStringLiteral("10.0.0.77"), false, CallTrust::Known, true, false, 'a'},
        {"a verified key", 'v', QStringLiteral("10.0.0.5"), true, CallTrust::Verified, true, false, 'v'},
        {"another key where Alice was met", 'm', QStringLiteral("10.0.0.2:8765"), false, CallTrust::KeyChanged, false,
         false, 'a'},
        {"plaintext from a stranger", {}, QStringLiteral("10.0.0.9"), false, CallTrust::NotEncrypted, true, false, {}},
        {"plaintext where a key is pinned",
         {},
         QStringLiteral("10.0.0.5"),
         false,
         CallTrust::NotEncrypted,
         false,
         false,
         'v'},
        {"plaintext with only encrypted calls allowed",
         {},
         QStringLiteral("10.0.0.9"),
         true,
         CallTrust::NotEncrypted,
         false,
         true,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the plaintext branch takes only_encrypted, so the true in the verified key's row
        // does not enter its verdict.
        const TrustVerdict v = c.key ? judge_encrypted_call(peers, hash(*c.key), c.address)
                                     : judge_plaintext_call(peers, c.address, c.only_encrypted, c.address);
        EXPECT_EQ(v.trust, c.trust);
        EXPECT_EQ(v.go_ahead, c.go_ahead);
        EXPECT_EQ(!v.refusal.isEmpty(), c.refused);
        // Fatal, because the peer is dereferenced next; it also checks that a verdict expected to
        // name nobody has no peer.
        ASSERT_EQ(v.peer.has_value(), c.peer.has_value());
        if (c.peer) {
            EXPECT_EQ(v.peer->key_hash, hash(*c.peer));
        }
    }
}

// Brackets mark an IPv6 address with a port, and both go: "[fd7a:115c::1]:40000" gives
// "fd7a:115c::1". A bare "fd7a::1" has to stay whole, although its end looks like a port, and a
// scope such as %eth0 is kept.
TEST(CallTrust, TheCallingHostIsTheAddressWithoutItsPort) {
    const struct {
        const char* peer_addr;
        const char* host;
    } cases[] = {
        {"10.0.0.2:51234", "10.0.0.2"},
        {"[fd7a:115c::1]:40000", "fd7a:115c::1"},
        {"[fe80::1%eth0]:5", "fe80::1%eth0"},
        {"fd7a::1", "fd7a::1"},
        {"laptop.tail1234.ts.net:8765", "laptop.tail1234.ts.net"},
        {"unknown", "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(calling_host(QString::fromUtf8(c.peer_addr)), QString::fromUtf8(c.host)) << c.peer_addr;
    }
}

}  // namespace
