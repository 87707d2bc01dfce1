// The list of known peers: how a key met at an address is judged (new, known, verified,
// changed), the name shown, and the file on disk (kept private, read back, a damaged one
// moved aside and never written over).

#include "trust/known_peers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

QByteArray key(char fill) { return QByteArray(32, fill); }
QByteArray hash(char fill) { return QByteArray(32, static_cast<char>(fill ^ 0x5a)); }
const QDateTime T0 = QDateTime::fromString(QStringLiteral("2026-12-01T10:00:00Z"), Qt::ISODate);

class KnownPeersFile : public ::testing::Test {
protected:
    QTemporaryDir home;
    QString path() const { return home.path() + QStringLiteral("/data/known_peers.json"); }
};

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
        ASSERT_EQ(check.peer.has_value(), c.peer != 0);
        if (c.peer) {
            EXPECT_EQ(check.peer->key_hash, hash(c.peer));
        }
    }

    ASSERT_TRUE(peers.set_verified(hash('a'), true));
    EXPECT_EQ(peers.check(hash('a'), QStringLiteral("100.64.0.9")).trust, PeerTrust::Verified);
    EXPECT_EQ(peers.check(hash('b'), alice_dialled).trust, PeerTrust::KeyChanged);
}

TEST_F(KnownPeersFile, TheNameShownIsTheStoresNotWhatThePeerSends) {
    KnownPeers peers(path());
    ASSERT_TRUE(peers.remember(hash('a'), key('a'), QStringLiteral("10.0.0.2"), QStringLiteral("  Alice "), T0));
    ASSERT_TRUE(
        peers.remember(hash('a'), key('a'), QStringLiteral("10.0.0.7"), QStringLiteral("Your Bank"), T0.addDays(1)));
    std::optional<KnownPeer> alice = peers.find(hash('a'));
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->name, QStringLiteral("Alice"));
    EXPECT_EQ(alice->nickname, QStringLiteral("Your Bank"));
    EXPECT_EQ(alice->addresses, (QStringList{QStringLiteral("10.0.0.7"), QStringLiteral("10.0.0.2")}));
    EXPECT_EQ(alice->last_call, T0.addDays(1));

    ASSERT_TRUE(peers.rename(hash('a'), QStringLiteral("Alice (work)")));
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
    ASSERT_TRUE(peers.remember(hash('a'), key('a'), QStringLiteral("10.0.0.3"), QStringLiteral("Alice"), T0));
    // The user accepted the new key at that address.
    ASSERT_TRUE(peers.remember(hash('b'), key('b'), addr, QStringLiteral("Alice"), T0.addSecs(60)));
    EXPECT_EQ(peers.check(hash('b'), addr).trust, PeerTrust::Known);
    EXPECT_EQ(peers.find(hash('a'))->addresses, QStringList{QStringLiteral("10.0.0.3")});
    EXPECT_EQ(peers.check(hash('c'), addr).peer->key_hash, hash('b'));

    ASSERT_TRUE(peers.forget(hash('b')));
    EXPECT_FALSE(peers.forget(hash('b')));
    EXPECT_EQ(peers.check(hash('c'), addr).trust, PeerTrust::New);
    ASSERT_EQ(peers.peers().size(), 1u);
}

TEST_F(KnownPeersFile, TheListIsKeptPrivateAndReadBackNewestFirst) {
    {
        KnownPeers peers(path());
        ASSERT_TRUE(peers.remember(hash('a'), key('a'), QStringLiteral("10.0.0.2"), QStringLiteral("Alice"), T0));
        ASSERT_TRUE(
            peers.remember(hash('b'), key('b'), QStringLiteral("10.0.0.4"), QStringLiteral("Bob"), T0.addDays(2)));
        ASSERT_TRUE(peers.set_verified(hash('a'), true));
    }
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    KnownPeers again(path());
    ASSERT_TRUE(again.load()) << again.problem().toStdString();
    const std::vector<KnownPeer> list = again.peers();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, QStringLiteral("Bob"));
    EXPECT_EQ(list[1].name, QStringLiteral("Alice"));
    EXPECT_TRUE(list[1].verified);
    EXPECT_EQ(list[1].public_key, key('a'));
    EXPECT_EQ(list[1].last_call, T0);
    EXPECT_EQ(again.check(hash('a'), QStringLiteral("10.0.0.2")).trust, PeerTrust::Verified);
}

TEST_F(KnownPeersFile, ADamagedListIsMovedAsideNeverWrittenOver) {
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
        QDir(home.path()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path()).absolutePath()));
        {
            QFile file(path());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.data);
        }
        KnownPeers peers(path());
        EXPECT_FALSE(peers.load());
        EXPECT_TRUE(peers.problem().contains(QLatin1String("damaged"))) << peers.problem().toStdString();
        EXPECT_TRUE(peers.peers().empty());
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
    EXPECT_FALSE(peers.remember(hash('a'), key('a'), QStringLiteral("10.0.0.2"), QStringLiteral("Alice"), T0));
    EXPECT_TRUE(QFileInfo(path()).isDir());
}

}  // namespace
