// The list of known peers: how a key met at an address is judged (new, known, verified,
// changed), the name shown, where calling a peer back goes, one entry per person when a
// changed key is accepted, and the file on disk (kept private, read back, readable by the
// first version and from it, a damaged one moved aside and never written over).

#include "trust/known_peers.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// A stand-alone 32-byte key made of one repeated letter, so a test can name a peer by a single
// character and tell keys apart on failure.
QByteArray key(char fill) { return QByteArray(32, fill); }
// Flipping the letter's bits with 0x5a gives each key its own hash that differs from the key: 'a'
// (0x61) becomes 32 bytes of 0x3b. It is no digest of the key, so these tests rest on the store
// taking hash and key as a pair without recomputing one from the other.
QByteArray hash(char fill) { return QByteArray(32, static_cast<char>(fill ^ 0x5a)); }
// A fixed UTC time in whole seconds, so it comes back equal after being written to the file as ISO
// text.
const QDateTime T0 = QDateTime::fromString(QStringLiteral("2026-12-01T10:00:00Z"), Qt::ISODate);

// GoogleTest builds a new fixture object for each test, so each one starts with an empty directory
// of its own, which QTemporaryDir removes at the end.
class KnownPeersFile : public ::testing::Test {
protected:
    QTemporaryDir home;
    // The "data" directory does not exist at first. Tests that call remember() without creating it
    // therefore also need the store to make the directory itself.
    QString path() const { return home.path() + QStringLiteral("/data/known_peers.json"); }
};

// The key decides first: a hash on the list is recognised even at an address where it was never
// met. An unknown hash is then looked up by address, and an entry pinned there turns the verdict
// from New into KeyChanged.
TEST_F(KnownPeersFile, AKeyIsJudgedByTheAddressItIsMetAt) {
    KnownPeers peers(path());
    ASSERT_TRUE(peers.load());
    const QString alice_dialled = QStringLiteral("100.64.0.2:8765");
    ASSERT_TRUE(peers.remember(hash('a'), key('a'), alice_dialled, QStringLiteral("Alice"), T0));

    const struct {
        const char* name;
        char key;
        QString address;
        PeerTrust trust;
        char peer;  // whose entry comes back; 0: none
    } cases[] = {
        {"first call from an unknown key", 'b', QStringLiteral("100.64.0.3"), PeerTrust::New, 0},
        {"the pinned key where it was met", 'a', alice_dialled, PeerTrust::Known, 'a'},
        {"the pinned key at a new address", 'a', QStringLiteral("100.64.0.9"), PeerTrust::Known, 'a'},
        {"another key where a pinned peer was met", 'b', alice_dialled, PeerTrust::KeyChanged, 'a'},
        {"another key at the same host but another port", 'b', QStringLiteral("100.64.0.2:9000"), PeerTrust::New, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TrustCheck check = peers.check(hash(c.key), c.address);
        EXPECT_EQ(check.trust, c.trust);
        // Stops the test before the dereference below when no entry came back. For a changed key
        // the entry is that of the peer pinned at the address, 'a', not of the key just met, 'b'.
        ASSERT_EQ(check.peer.has_value(), c.peer != 0);
        if (c.peer) {
            EXPECT_EQ(check.peer->key_hash, hash(c.peer));
        }
    }

    // Verification belongs to the key, not to the address: 'a' counts as verified at an address it
    // was never met at, while 'b' at Alice's own address is still a changed key.
    ASSERT_TRUE(peers.set_verified(hash('a'), true));
    EXPECT_EQ(peers.check(hash('a'), QStringLiteral("100.64.0.9")).trust, PeerTrust::Verified);
    EXPECT_EQ(peers.check(hash('b'), alice_dialled).trust, PeerTrust::KeyChanged);
}

TEST_F(KnownPeersFile, TheNameShownIsTheStoresNotWhatThePeerSends) {
    KnownPeers peers(path());
    ASSERT_TRUE(peers.remember(hash('a'), key('a'), QStringLiteral("10.0.0.2"), QStringLiteral("  Alice "), T0));
    // Same key, later call, other nickname. The name taken at the first call has to survive this,
    // or a peer could relabel itself in the user's list; the nickname, the address list and the
    // call time do follow the new call.
    ASSERT_TRUE(
        peers.remember(hash('a'), key('a'), QStringLiteral("10.0.0.7"), QStringLiteral("Your Bank"), T0.addDays(1)));
    std::optional<KnownPeer> alice = peers.find(hash('a'));
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->name, QStringLiteral("Alice"));
    EXPECT_EQ(alice->nickname, QStringLiteral("Your Bank"));
    // The address of the latest call goes to the front and the earlier one is kept behind it;
    // calling back relies on this order.
    EXPECT_EQ(alice->addresses, (QStringList{QStringLiteral("10.0.0.7"), QStringLiteral("10.0.0.2")}));
    EXPECT_EQ(alice->last_call, T0.addDays(1));

    ASSERT_TRUE(peers.rename(hash('a'), QStringLiteral("Alice (work)")));
    // A name of nothing but spaces is refused and the earlier one stays, so an entry can't end up
    // without a visible name.
    EXPECT_FALSE(peers.rename(hash('a'), QStringLiteral("   ")));
    EXPECT_EQ(peers.find(hash('a'))->name, QStringLiteral("Alice (work)"));

    // A peer that gave no name is named after where it was met.
    ASSERT_TRUE(peers.remember(hash('c'), key('c'), QStringLiteral("[fd7a::5]:8765"), QString(), T0));
    EXPECT_EQ(peers.find(hash('c'))->name, QStringLiteral("[fd7a::5]:8765"));
}

TEST_F(KnownPeersFile, AcceptingAChangedKeyMovesTheAddressAndForgettingDropsThePeer) {
    KnownPeers peers(path());
    const QString addr = QStringLiteral("10.0.0.2:8765");
    ASSERT_TRUE(peers.remember(hash('a'), key('a'), addr, QStringLiteral("Alice"), T0));
    // The second address shows later that 'a' loses just the contested one and keeps its entry.
    ASSERT_TRUE(peers.remember(hash('a'), key('a'), QStringLiteral("10.0.0.3"), QStringLiteral("Alice"), T0));
    // The user accepted the new key at that address.
    ASSERT_TRUE(peers.remember(hash('b'), key('b'), addr, QStringLiteral("Alice"), T0.addSecs(60)));
    // No replaced key was passed to remember(), so 'a' and 'b' stay two entries and the address
    // alone moves. An address must have one owner: if both kept it, a third key met there could be
    // compared with the wrong peer, which the check of 'c' below rules out.
    EXPECT_EQ(peers.check(hash('b'), addr).trust, PeerTrust::Known);
    EXPECT_EQ(peers.find(hash('a'))->addresses, QStringList{QStringLiteral("10.0.0.3")});
    EXPECT_EQ(peers.check(hash('c'), addr).peer->key_hash, hash('b'));

    ASSERT_TRUE(peers.forget(hash('b')));
    EXPECT_FALSE(peers.forget(hash('b')));
    // With 'b' gone the address is pinned to nobody. It does not fall back to 'a', so a stranger
    // there is new again.
    EXPECT_EQ(peers.check(hash('c'), addr).trust, PeerTrust::New);
    ASSERT_EQ(peers.peers().size(), 1u);
}

TEST_F(KnownPeersFile, TheListIsKeptPrivateAndReadBackNewestFirst) {
    {
        // The inner scope ends this store's life before the file is examined, so what follows can
        // come from the disk alone.
        KnownPeers peers(path());
        ASSERT_TRUE(peers.remember(hash('a'), key('a'), QStringLiteral("10.0.0.2"), QStringLiteral("Alice"), T0));
        ASSERT_TRUE(
            peers.remember(hash('b'), key('b'), QStringLiteral("10.0.0.4"), QStringLiteral("Bob"), T0.addDays(2)));
        ASSERT_TRUE(peers.set_verified(hash('a'), true));
    }
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &info), 0);
    // The mask drops the file type bits that st_mode also carries and leaves the permissions: read
    // and write for the owner, nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    KnownPeers again(path());
    ASSERT_TRUE(again.load()) << again.problem().toStdString();
    const std::vector<KnownPeer> list = again.peers();
    ASSERT_EQ(list.size(), 2u);
    // Bob's last call is two days after Alice's, so he comes first. Verifying Alice was the latest
    // edit, yet it does not move her up: an edit is not a call.
    EXPECT_EQ(list[0].name, QStringLiteral("Bob"));
    EXPECT_EQ(list[1].name, QStringLiteral("Alice"));
    EXPECT_TRUE(list[1].verified);
    EXPECT_EQ(list[1].public_key, key('a'));
    EXPECT_EQ(list[1].last_call, T0);
    EXPECT_EQ(again.check(hash('a'), QStringLiteral("10.0.0.2")).trust, PeerTrust::Verified);
}

TEST_F(KnownPeersFile, ADamagedListIsMovedAsideNeverWrittenOver) {
    // Each sample fails at a different depth: the parser, the version number, the fields of an
    // entry, and the type of the root, which is valid JSON but not an object.
    const struct {
        const char* name;
        QByteArray data;
    } cases[] = {
        {"not JSON", QByteArray("{\"version\": 1, \"peers\": [")},
        {"another format", QByteArray("{\"version\": 7, \"peers\": []}")},
        {"an entry without a key",
         QByteArray("{\"version\": 1, \"peers\": [{\"name\": \"x\", \"key_hash\": \"00\"}]}")},
        {"an array", QByteArray("[]")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left. Its moved-aside file would otherwise still be there
        // and the count of exactly one below would fail.
        QDir(home.path()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path()).absolutePath()));
        {
            // The file has to be closed, and so flushed, before the store reads it; the scope does
            // that.
            QFile file(path());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.data);
        }
        KnownPeers peers(path());
        EXPECT_FALSE(peers.load());
        EXPECT_TRUE(peers.problem().contains(QLatin1String("damaged"))) << peers.problem().toStdString();
        EXPECT_TRUE(peers.peers().empty());
        // The name's ending varies, so the file is found by pattern. Exactly one match means the
        // damaged list was moved once and not lost.
        const QStringList aside =
            QDir(QFileInfo(path()).absolutePath()).entryList({QStringLiteral("known_peers.json.damaged-*")});
        ASSERT_EQ(aside.size(), 1);
        QFile kept(QFileInfo(path()).absolutePath() + QLatin1Char('/') + aside[0]);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), c.data);
        // The list goes on in a new file, and every later change is saved to it too.
        EXPECT_TRUE(peers.remember(hash('a'), key('a'), QStringLiteral("10.0.0.2"), QStringLiteral("Alice"), T0));
        EXPECT_TRUE(peers.set_verified(hash('a'), true));
        EXPECT_TRUE(peers.rename(hash('a'), QStringLiteral("Alice (work)")));
        // Read while the first store is still alive, so the three changes must have reached the
        // disk when they were made, not when the store is destroyed.
        KnownPeers again(path());
        EXPECT_TRUE(again.load());
        ASSERT_EQ(again.peers().size(), 1u);
        EXPECT_TRUE(again.peers()[0].verified);
        EXPECT_EQ(again.peers()[0].name, QStringLiteral("Alice (work)"));
    }
}

// What cannot be opened stays where it is: nothing is saved over it.
TEST_F(KnownPeersFile, AnUnreadableListIsNeverWrittenOver) {
    ASSERT_TRUE(QDir().mkpath(path()));  // a directory in its place cannot be read, even by root
    KnownPeers peers(path());
    EXPECT_FALSE(peers.load());
    EXPECT_TRUE(peers.problem().startsWith(QLatin1String("Cannot read the list of known peers")))
        << peers.problem().toStdString();
    // After a load that failed this way, remember() must report failure rather than start a new
    // list, unlike the damaged case, where the old content has been moved aside first.
    EXPECT_FALSE(peers.remember(hash('a'), key('a'), QStringLiteral("10.0.0.2"), QStringLiteral("Alice"), T0));
    EXPECT_TRUE(QFileInfo(path()).isDir());
}

TEST_F(KnownPeersFile, AcceptingAChangedKeyKeepsOnePersonOneEntry) {
    KnownPeers peers(path());
    const QString addr = QStringLiteral("10.0.0.2:8765");
    ASSERT_TRUE(peers.remember(hash('a'), key('a'), QStringLiteral("10.0.0.3"), QStringLiteral("Bob"), T0));
    ASSERT_TRUE(peers.remember(hash('a'), key('a'), addr, QStringLiteral("Bob"), T0));
    ASSERT_TRUE(peers.rename(hash('a'), QStringLiteral("Bob (home)")));
    ASSERT_TRUE(peers.set_verified(hash('a'), true));
    ASSERT_TRUE(peers.set_listen_port(hash('a'), 8765));
    // An unrelated entry, there to show that replacing Bob's key leaves others alone.
    ASSERT_TRUE(peers.remember(hash('z'), key('z'), QStringLiteral("10.0.0.9"), QStringLiteral("Zoe"), T0));

    // Bob reinstalled; the user accepted his new key at the address where the old was pinned.
    const QDateTime t1 = T0.addDays(3);
    // The last argument names the key being replaced. With it the old entry is carried over to the
    // new key instead of staying beside it, so the list holds Bob and Zoe, not three entries.
    ASSERT_TRUE(peers.remember(hash('b'), key('b'), addr, QStringLiteral("Bobby"), t1, hash('a')));
    ASSERT_EQ(peers.peers().size(), 2u);
    EXPECT_FALSE(peers.find(hash('a')));
    std::optional<KnownPeer> bob = peers.find(hash('b'));
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->name, QStringLiteral("Bob (home)"));  // the user's name for the person stays
    EXPECT_EQ(bob->nickname, QStringLiteral("Bobby"));
    EXPECT_FALSE(bob->verified) << "the comparison was of the old key";
    // The address of this call leads and the other one is inherited. The address was already on
    // Bob's list, and it must not appear twice.
    EXPECT_EQ(bob->addresses, (QStringList{addr, QStringLiteral("10.0.0.3")}));
    EXPECT_EQ(bob->listen_port, 8765);
    ASSERT_EQ(bob->previous_keys.size(), 1u);
    EXPECT_EQ(bob->previous_keys[0].key_hash, hash('a'));
    EXPECT_EQ(bob->previous_keys[0].public_key, key('a'));
    EXPECT_EQ(bob->previous_keys[0].replaced, t1);
    // The old key is nobody's now: met where Bob was, it is a changed key.
    EXPECT_EQ(peers.check(hash('a'), addr).trust, PeerTrust::KeyChanged);
    // Met at an inherited address the new key is recognised, but as Known: the old key's Verified
    // does not pass on to it.
    EXPECT_EQ(peers.check(hash('b'), QStringLiteral("10.0.0.3")).trust, PeerTrust::Known);

    // A second change: the history grows, newest first, and survives the file.
    ASSERT_TRUE(peers.remember(hash('c'), key('c'), addr, QString(), t1.addDays(1), hash('b')));
    KnownPeers again(path());
    ASSERT_TRUE(again.load()) << again.problem().toStdString();
    ASSERT_EQ(again.peers().size(), 2u);
    bob = again.find(hash('c'));
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->name, QStringLiteral("Bob (home)"));
    EXPECT_EQ(bob->listen_port, 8765);
    ASSERT_EQ(bob->previous_keys.size(), 2u);
    EXPECT_EQ(bob->previous_keys[0].key_hash, hash('b'));
    EXPECT_EQ(bob->previous_keys[1].key_hash, hash('a'));
    EXPECT_EQ(again.find(hash('z'))->name, QStringLiteral("Zoe"));  // nobody else is touched

    // Replacing a key that is not kept (forgotten meanwhile) makes a fresh entry.
    ASSERT_TRUE(again.remember(hash('d'), key('d'), QStringLiteral("10.0.0.7"), QStringLiteral("Dan"), t1, hash('q')));
    EXPECT_EQ(again.find(hash('d'))->name, QStringLiteral("Dan"));
    EXPECT_TRUE(again.find(hash('d'))->previous_keys.empty());
}

// The newest address decides. A port written in it wins; without one the port the peer announced
// is used, and with neither (listen_port 0) the result is empty, so the caller of call_port() can
// tell a known port from a missing one.
TEST_F(KnownPeersFile, CallingBackGoesToWhereThePeerListens) {
    const struct {
        const char* name;
        QStringList addresses;  // newest first
        int listen_port;
        QString host;
        std::optional<int> port;
    } cases[] = {
        {"dialled there", {QStringLiteral("10.0.0.2:8766")}, 8766, QStringLiteral("10.0.0.2"), 8766},
        {"it called and said its port", {QStringLiteral("10.0.0.2")}, 9000, QStringLiteral("10.0.0.2"), 9000},
        {"it called and never said", {QStringLiteral("10.0.0.2")}, 0, QStringLiteral("10.0.0.2"), std::nullopt},
        {"dialled last: that port, not the one it said",
         {QStringLiteral("10.0.0.2:8766"), QStringLiteral("10.0.0.2")},
         9000,
         QStringLiteral("10.0.0.2"),
         8766},
        {"IPv6, dialled", {QStringLiteral("[fd7a::5]:8765")}, 0, QStringLiteral("fd7a::5"), 8765},
        {"IPv6, it called and said", {QStringLiteral("fd7a::5")}, 8770, QStringLiteral("fd7a::5"), 8770},
        {"a name, dialled",
         {QStringLiteral("laptop.example.ts.net:8765")},
         0,
         QStringLiteral("laptop.example.ts.net"),
         8765},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built by hand without a store, since call_host() and call_port() need nothing but these
        // two fields. The IPv6 cases matter for the split: in "[fd7a::5]:8765" the brackets mark
        // off the port, while the colons of a bare "fd7a::5" are all part of the host.
        KnownPeer peer;
        peer.addresses = c.addresses;
        peer.listen_port = c.listen_port;
        EXPECT_EQ(peer.call_host(), c.host);
        EXPECT_EQ(peer.call_port(), c.port);
    }

    // A port out of range changes nothing.
    KnownPeers peers(path());
    ASSERT_TRUE(peers.remember(hash('a'), key('a'), QStringLiteral("10.0.0.2"), QStringLiteral("Alice"), T0));
    // The call still returns true for these values; what must hold is that the port stays unknown.
    // 65536 is one above the highest port.
    for (int bad : {0, -1, 65536}) ASSERT_TRUE(peers.set_listen_port(hash('a'), bad));
    EXPECT_EQ(peers.find(hash('a'))->call_port(), std::nullopt);
}

TEST_F(KnownPeersFile, TheFileStaysReadableByTheFirstVersionAndFromIt) {
    // A list the first version wrote: no ports, no earlier keys.
    const QByteArray a_hash = QByteArray(hash('a').toHex());
    const QByteArray a_key = key('a').toBase64();
    const QByteArray first_version = "{\"version\": 1, \"peers\": [{\"key_hash\": \"" + a_hash +
                                     "\", \"public_key\": \"" + a_key +
                                     "\", \"name\": \"Alice\", \"nickname\": \"Alice\", \"addresses\": [\"10.0.0.2\"], "
                                     "\"verified\": true, \"last_call\": \"2026-12-01T10:00:00Z\"}]}";
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path()).absolutePath()));
    {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(first_version);
    }
    KnownPeers peers(path());
    ASSERT_TRUE(peers.load()) << peers.problem().toStdString();
    std::optional<KnownPeer> alice = peers.find(hash('a'));
    ASSERT_TRUE(alice);
    EXPECT_TRUE(alice->verified);
    EXPECT_EQ(alice->call_port(), std::nullopt);  // met as a caller: the port is a guess
    // Fields that are absent read as "no history" and "no port" and do not make the list count as
    // damaged.
    EXPECT_TRUE(alice->previous_keys.empty());

    // Written with a port and an earlier key, it is still a file of the first version's
    // format: same version, every field it knew there with its type (it passes over the
    // new ones), so going back to it loses no peer.
    ASSERT_TRUE(peers.set_listen_port(hash('a'), 8766));
    ASSERT_TRUE(peers.remember(hash('b'), key('b'), QStringLiteral("10.0.0.2"), QString(), T0.addDays(1), hash('a')));
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    // The version has to stay 1 although fields were added: a reader that accepts no other number
    // would treat the whole list as damaged, as this one does with 7.
    EXPECT_EQ(root.value(QStringLiteral("version")).toInt(), 1);
    const QJsonArray list = root.value(QStringLiteral("peers")).toArray();
    ASSERT_EQ(list.size(), 1);
    const QJsonObject entry = list[0].toObject();
    EXPECT_EQ(QByteArray::fromHex(entry.value(QStringLiteral("key_hash")).toString().toLatin1()), hash('b'));
    EXPECT_EQ(QByteArray::fromBase64(entry.value(QStringLiteral("public_key")).toString().toLatin1()), key('b'));
    EXPECT_EQ(entry.value(QStringLiteral("name")).toString(), QStringLiteral("Alice"));
    EXPECT_TRUE(entry.value(QStringLiteral("addresses")).isArray());
    EXPECT_TRUE(entry.value(QStringLiteral("verified")).isBool());
    EXPECT_EQ(entry.value(QStringLiteral("listen_port")).toInt(), 8766);

    // An earlier key that cannot be read is history lost, not a damaged list.
    QJsonObject damaged = entry;
    // Two kinds of unreadable history: an object whose hash is one byte long and has no key, and a
    // plain number where an object belongs. The port set next is above 65535.
    damaged[QStringLiteral("previous_keys")] = QJsonArray{QJsonObject{{QStringLiteral("key_hash"), "00"}}, 7};
    damaged[QStringLiteral("listen_port")] = 70000;
    QJsonObject damaged_root = root;
    damaged_root[QStringLiteral("peers")] = QJsonArray{damaged};
    file.close();
    {
        QFile out(path());
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QJsonDocument(damaged_root).toJson());
    }
    KnownPeers again(path());
    ASSERT_TRUE(again.load()) << again.problem().toStdString();
    ASSERT_TRUE(again.find(hash('b')));
    EXPECT_TRUE(again.find(hash('b'))->previous_keys.empty());
    // The bad port falls back to 0, meaning unknown, and the entry itself survives. Rejecting it
    // would cost the user a pinned key over a field that merely helps with calling back.
    EXPECT_EQ(again.find(hash('b'))->listen_port, 0);
}

}  // namespace
