// The trust keeper without a call: what it does with the known peers when nothing is
// dialled or rings (renaming, forgetting, marking as compared), and what it shows as the
// call's protection and the peer's name before any key is judged.

#include "app/call_trust_keeper.h"
#include "trust/identity.h"
#include "trust/known_peers.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

// Has to be global for the same lookup reason, and inline lets several test sources define it
// identically within one program.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// Records what the keeper emits from the moment of construction on. Signals emitted earlier are
// not counted, so where a test creates it decides what is measured.
struct Signals {
    // The lambdas hold this object's address and are tied to context, so they run directly when
    // the keeper emits in the test's thread, and the counts are up to date once the call returns.
    explicit Signals(CallTrustKeeper& keeper) {
        QObject::connect(&keeper, &CallTrustKeeper::known_peers_changed, &context, [this] { ++peers_changed; });
        QObject::connect(&keeper, &CallTrustKeeper::security_changed, &context,
                         [this](const CallSecurity& s) { security.push_back(s); });
        QObject::connect(&keeper, &CallTrustKeeper::history_line, &context, [this] { ++history; });
    }
    int peers_changed = 0;
    // Whole values are kept, not just a count, so tests can check both how many were emitted and
    // what the last one said.
    std::vector<CallSecurity> security;
    int history = 0;
    // Declared last and so destroyed first: its connections are gone before the counters the
    // lambdas write to.
    QObject context;
};

// GoogleTest builds a new fixture for each test, so every test starts with its own directory, key
// and keeper, and with Alice as the one known peer.
class CallTrustKeeperTest : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running without a usable directory.
        ASSERT_TRUE(home.isValid());
        path = home.path() + QStringLiteral("/known_peers.json");
        auto peers = std::make_unique<KnownPeers>(path);
        // Alice is stored with name and address before the keeper takes the store over. The
        // plaintext dial test relies on this address.
        ASSERT_TRUE(peers->remember(alice->key_hash(), alice->public_key(), QStringLiteral("10.0.0.2:8765"),
                                    QStringLiteral("Alice"), QDateTime::currentDateTimeUtc()));
        // Ownership passes to the keeper; from here on the tests look at the peers through it or
        // through the file.
        keeper.set_known_peers(std::move(peers));
    }
    // Reads the file with a second store, so it proves a change was saved and not merely held in
    // the keeper's memory. The results in parentheses tell an unreadable file from a missing peer.
    QString name_on_disk() const {
        KnownPeers on_disk(path);
        if (!on_disk.load()) return QStringLiteral("(unreadable)");
        const std::optional<KnownPeer> peer = on_disk.find(alice->key_hash());
        return peer ? peer->name : QStringLiteral("(gone)");
    }

    // Declared before the keeper, so the directory is removed only after the keeper is destroyed.
    QTemporaryDir home;
    QString path;
    const std::shared_ptr<const Identity> alice = Identity::generate();
    CallTrustKeeper keeper;
};

// The window reloads its list of peers on known_peers_changed: only a rename that took.
TEST_F(CallTrustKeeperTest, OnlyARenameThatTookSaysTheKnownPeersChanged) {
    // The row's last field is the name expected on disk afterwards, which for a refused rename is
    // still Alice.
    const struct {
        const char* name;
        bool known_key;
        QString new_name;
        bool renamed;
        QString kept;
    } cases[] = {
        {"a new name", true, QStringLiteral("Alice at home"), true, QStringLiteral("Alice at home")},
        {"a blank name", true, QStringLiteral("   "), false, QStringLiteral("Alice")},
        {"a key never met", false, QStringLiteral("Mallory"), false, QStringLiteral("Alice")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the name back, since the first row leaves "Alice at home" behind. It also shows
        // that renaming to the name already held returns true. It comes before the recorder so
        // that its signal is not counted.
        ASSERT_TRUE(keeper.rename_peer(alice->key_hash(), QStringLiteral("Alice"), nullptr));
        Signals seen(keeper);
        // A freshly generated identity gives a key hash the store does not hold.
        const QByteArray key = c.known_key ? alice->key_hash() : Identity::generate()->key_hash();
        EXPECT_EQ(keeper.rename_peer(key, c.new_name, nullptr), c.renamed);
        EXPECT_EQ(seen.peers_changed, c.renamed ? 1 : 0);
        EXPECT_EQ(name_on_disk(), c.kept);
        EXPECT_TRUE(seen.security.empty()) << "no call, nothing shown";
    }
}

TEST_F(CallTrustKeeperTest, WithoutACallNothingIsMarkedComparedAndForgettingSaysSoOnlyOnce) {
    // One recorder spans both halves, so the single change expected at the end also proves that
    // marking emitted none.
    Signals seen(keeper);
    keeper.mark_verified(nullptr);
    EXPECT_FALSE(keeper.known_peers().find(alice->key_hash())->verified);
    EXPECT_EQ(seen.history, 0);
    EXPECT_EQ(seen.peers_changed, 0);

    EXPECT_TRUE(keeper.forget_peer(alice->key_hash(), nullptr));
    // The second call finds nothing to remove: it returns false and leaves the count at 1.
    EXPECT_FALSE(keeper.forget_peer(alice->key_hash(), nullptr)) << "already gone";
    EXPECT_EQ(seen.peers_changed, 1);
    EXPECT_EQ(name_on_disk(), QStringLiteral("(gone)"));
}

TEST_F(CallTrustKeeperTest, ThePlaintextSecurityShowsNoNumberAndClearingSaysSoOnce) {
    // With an own identity set, the empty number checked below is not down to lacking one.
    keeper.set_identity(Identity::generate());
    Signals seen(keeper);
    keeper.clear_security();
    EXPECT_TRUE(seen.security.empty()) << "nothing was shown";

    keeper.set_security(nullptr, CallTrust::NotEncrypted, QStringLiteral("Bea"));
    // Fatal because calling back() on an empty vector is undefined.
    ASSERT_EQ(seen.security.size(), 1u);
    // Refers into the vector, so it must not be used after the next clear_security(), whose
    // recorded value may move the elements.
    const CallSecurity& shown = seen.security.back();
    EXPECT_TRUE(shown.shown);
    EXPECT_EQ(shown.line, trust_line(CallTrust::NotEncrypted, QStringLiteral("Bea")));
    EXPECT_TRUE(shown.safety_number.isEmpty());
    EXPECT_FALSE(shown.can_verify) << "nothing to compare without a key";

    keeper.clear_security();
    // The repeated clear adds nothing: one value from showing and one from the first clear make
    // two.
    keeper.clear_security();
    ASSERT_EQ(seen.security.size(), 2u);
    EXPECT_FALSE(seen.security.back().shown);
    EXPECT_FALSE(keeper.security().shown);
}

// The name is trimmed before it is judged, so "  Bea " becomes "Bea", while a blank or null one
// gives way to the address.
TEST_F(CallTrustKeeperTest, BeforeAKeyIsJudgedThePeerIsNamedByWhatItSaidElseByItsAddress) {
    const QString addr = QStringLiteral("10.0.0.2:8765");
    EXPECT_EQ(keeper.display_name(QStringLiteral("  Bea "), addr), QStringLiteral("Bea"));
    EXPECT_EQ(keeper.display_name(QStringLiteral("   "), addr), addr);
    EXPECT_EQ(keeper.display_name(QString(), addr), addr);
}

// Three outcomes are told apart: go ahead, ask first (no go-ahead and an empty refusal), and
// refuse with a text.
TEST_F(CallTrustKeeperTest, ThePlaintextDialFollowsTheSettingAndTheKeyPinnedAtTheAddress) {
    const QString pinned = QStringLiteral("10.0.0.2:8765");
    const QString stranger = QStringLiteral("10.0.0.9:8765");
    EXPECT_TRUE(keeper.judge_plaintext_dial(stranger).go_ahead);
    EXPECT_FALSE(keeper.judge_plaintext_dial(pinned).go_ahead) << "Alice was met encrypted there";
    EXPECT_TRUE(keeper.judge_plaintext_dial(pinned).refusal.isEmpty()) << "asked, not refused";
    // The same stranger was let through above, so the refusal now comes from the setting alone.
    keeper.set_only_encrypted(true);
    EXPECT_FALSE(keeper.judge_plaintext_dial(stranger).refusal.isEmpty());
}

}  // namespace
