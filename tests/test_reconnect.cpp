// The reconnect's logic without a socket: the states a call passes through in simulated
// time, the proof that a new connection belongs to the call (over real TLS sessions in
// memory), and what a resumed connection carries: no stale media, and every chat line
// once and in order.

#include "call/reconnect.h"
#include "net/tls_session.h"
#include "trust/identity.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace std::chrono_literals;
using Clock = Reconnect::Clock;
using State = Reconnect::State;
using Verdict = CallProof::Verdict;

namespace {

const Clock::time_point T0{};

// Ticks every 100 ms from `from` to `until`; the times at which a try was due.
std::vector<Clock::duration> tries_between(Reconnect& r, Clock::duration from, Clock::duration until) {
    std::vector<Clock::duration> due;
    for (Clock::duration t = from; t < until; t += 100ms) {
        if (r.tick(T0 + t)) due.push_back(t);
    }
    return due;
}

// A call's first connection: a TLS session pair between two installation keys.
struct Connection {
    std::shared_ptr<const Identity> caller_id;
    std::shared_ptr<const Identity> callee_id;
    std::unique_ptr<TlsSession> caller;
    std::unique_ptr<TlsSession> callee;

    Connection(std::shared_ptr<const Identity> a, std::shared_ptr<const Identity> b)
        : caller_id(std::move(a)),
          callee_id(std::move(b)),
          caller(TlsSession::create(TlsSession::Role::Client, caller_id, nullptr)),
          callee(TlsSession::create(TlsSession::Role::Server, callee_id, nullptr)) {}

    bool shake() {
        QByteArray to_callee, to_caller;
        if (caller->handshake({}, to_callee) == TlsSession::Step::Failed) return false;
        for (int round = 0; round < 10; ++round) {
            to_caller.clear();
            const auto s = callee->handshake(to_callee, to_caller);
            to_callee.clear();
            const auto c = caller->handshake(to_caller, to_callee);
            if (s == TlsSession::Step::Failed || c == TlsSession::Step::Failed) return false;
            if (s == TlsSession::Step::Done && c == TlsSession::Step::Done && to_callee.isEmpty()) return true;
        }
        return false;
    }
};

}  // namespace

// The caller of a Vostrel: a try at once, then one a second (late ticks keep the rhythm),
// back to Connected when a path is found, and a new outage starts its tries afresh.
TEST(Reconnect, TheCallerTriesAtOnceThenEverySecondUntilAPathIsFound) {
    Reconnect r(Reconnect::Role::Caller, true);
    EXPECT_FALSE(r.tick(T0));
    EXPECT_EQ(r.state(), State::Connected);

    r.interrupted(T0 + 10s);
    EXPECT_EQ(r.state(), State::Reconnecting);
    EXPECT_EQ(tries_between(r, 10s, 13s + 50ms), (std::vector<Clock::duration>{10s, 11s, 12s, 13s}));
    r.interrupted(T0 + 13s + 500ms);  // the outage still runs: its start stays
    EXPECT_EQ(r.outage(T0 + 14s), 4s);
    EXPECT_FALSE(r.tick(T0 + 13s + 900ms));
    EXPECT_TRUE(r.tick(T0 + 15s + 300ms));  // a late tick: one try, not two
    EXPECT_FALSE(r.tick(T0 + 15s + 900ms));
    EXPECT_TRUE(r.tick(T0 + 16s));
    EXPECT_EQ(r.tries(), 6);

    r.restored(T0 + 16s + 200ms);
    EXPECT_EQ(r.state(), State::Connected);
    EXPECT_EQ(r.outage(T0 + 17s), Clock::duration::zero());
    EXPECT_TRUE(tries_between(r, 16s + 200ms, 30s).empty());

    r.interrupted(T0 + 30s);
    EXPECT_EQ(tries_between(r, 30s, 31s + 50ms), (std::vector<Clock::duration>{30s, 31s}));
}

// Who gives up after a minute without a path, and who never tries.
TEST(Reconnect, SixtySecondsWithoutAPathIsLostBetweenVostrelsOnly) {
    struct Case {
        const char* name;
        Reconnect::Role role;
        bool peer_reconnects;
        State while_out;
        bool tries;
        bool lost_after_a_minute;
    };
    for (const Case& c : {
             Case{"caller of a Vostrel", Reconnect::Role::Caller, true, State::Reconnecting, true, true},
             Case{"callee of a Vostrel", Reconnect::Role::Callee, true, State::Interrupted, false, true},
             Case{"caller of the original format", Reconnect::Role::Caller, false, State::Interrupted, false, false},
             Case{"callee of the original format", Reconnect::Role::Callee, false, State::Interrupted, false, false},
         }) {
        SCOPED_TRACE(c.name);
        Reconnect r(c.role, c.peer_reconnects);
        r.interrupted(T0 + 5s);
        EXPECT_EQ(r.state(), c.while_out);
        EXPECT_EQ(!tries_between(r, 5s, 65s).empty(), c.tries);
        EXPECT_EQ(r.state(), c.while_out) << "59.9 s into the outage";
        r.tick(T0 + 65s);
        EXPECT_EQ(r.state(), c.lost_after_a_minute ? State::Lost : c.while_out);
        r.tick(T0 + 600s);
        EXPECT_EQ(r.state(), c.lost_after_a_minute ? State::Lost : c.while_out);
        EXPECT_FALSE(r.tick(T0 + 601s));
        // A path found after the end brings nothing back; before it, the call goes on.
        r.restored(T0 + 602s);
        EXPECT_EQ(r.state(), c.lost_after_a_minute ? State::Lost : State::Connected);
    }
}

// Both ends derive the same call id from the first TLS session; the caller's tokens are
// taken by the callee once each, in rising order, and only from the call's pinned key.
TEST(CallProof, TheCallersTokenIsTakenOnceAndOnlyFromThePinnedKey) {
    Connection first(Identity::generate(), Identity::generate());
    ASSERT_TRUE(first.caller && first.callee && first.shake());
    std::optional<CallProof> caller = CallProof::from_session(*first.caller, first.caller->peer_public_key());
    std::optional<CallProof> callee = CallProof::from_session(*first.callee, first.callee->peer_public_key());
    ASSERT_TRUE(caller && callee);
    EXPECT_EQ(caller->call_id(), callee->call_id());
    EXPECT_EQ(caller->call_id().size(), CallProof::ID_BYTES);

    const QByteArray caller_key = first.caller_id->public_key();
    const QByteArray one = caller->next_token();
    const QByteArray two = caller->next_token();
    const QByteArray three = caller->next_token();
    ASSERT_EQ(one.size(), CallProof::TOKEN_BYTES);
    EXPECT_NE(one, two);
    EXPECT_EQ(CallProof::call_id_of(two), callee->call_id());

    EXPECT_EQ(callee->check(two, caller_key), Verdict::Accepted);
    EXPECT_EQ(callee->check(two, caller_key), Verdict::Replayed);
    EXPECT_EQ(callee->check(one, caller_key), Verdict::Replayed) << "an older try that arrived late";
    // The right token on a connection with another key (a stranger who saw it) is refused,
    // and does not use the counter up for the caller.
    EXPECT_EQ(callee->check(three, Identity::generate()->public_key()), Verdict::OtherKey);
    EXPECT_EQ(callee->check(three, caller_key), Verdict::Accepted);
}

// A stranger's valid-looking tokens: another call's, this call's id under another secret,
// a token with a bit changed, and what is not a token at all.
TEST(CallProof, AStrangersTokenIsRefused) {
    const std::shared_ptr<const Identity> caller_id = Identity::generate();
    const std::shared_ptr<const Identity> callee_id = Identity::generate();
    Connection ours(caller_id, callee_id);
    Connection theirs(caller_id, callee_id);  // even the same two keys: another call
    ASSERT_TRUE(ours.shake() && theirs.shake());
    std::optional<CallProof> callee = CallProof::from_session(*ours.callee, ours.callee->peer_public_key());
    std::optional<CallProof> other_call = CallProof::from_session(*theirs.caller, theirs.caller->peer_public_key());
    std::optional<CallProof> caller = CallProof::from_session(*ours.caller, ours.caller->peer_public_key());
    ASSERT_TRUE(callee && other_call && caller);
    ASSERT_NE(other_call->call_id(), callee->call_id());

    const QByteArray key = caller_id->public_key();
    CallProof forger(callee->call_id() + QByteArray(CallProof::SECRET_BYTES, '\x5a'), key);
    QByteArray flipped = caller->next_token();
    flipped[CallProof::TOKEN_BYTES - 1] = static_cast<char>(flipped[CallProof::TOKEN_BYTES - 1] ^ 1);
    QByteArray counter_changed = caller->next_token();
    counter_changed[CallProof::ID_BYTES + 3] = static_cast<char>(counter_changed[CallProof::ID_BYTES + 3] + 7);
    struct Case {
        const char* name;
        QByteArray token;
        Verdict verdict;
    };
    for (const Case& c : {
             Case{"another call's token", other_call->next_token(), Verdict::NotThisCall},
             Case{"this call's id, another secret", forger.next_token(), Verdict::Forged},
             Case{"a bit of the MAC changed", flipped, Verdict::Forged},
             Case{"the counter changed", counter_changed, Verdict::Forged},
             Case{"empty", QByteArray(), Verdict::Malformed},
             Case{"one byte short", caller->next_token().chopped(1), Verdict::Malformed},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(callee->check(c.token, key), c.verdict);
    }
    EXPECT_EQ(callee->check(caller->next_token(), key), Verdict::Accepted) << "the caller's own still works";
}

// Media queued before the move is old and is dropped; chat and nickname are kept.
TEST(Resume, QueuedMediaFromTheOutageIsDroppedAndControlIsKept) {
    const auto resume = std::chrono::steady_clock::time_point{} + 30s;
    struct Case {
        SendKind kind;
        std::chrono::milliseconds queued_before_resume;
        bool kept;
    };
    for (const Case& c : {
             Case{SendKind::Control, 20000ms, true},
             Case{SendKind::Audio, 20000ms, false},
             Case{SendKind::Audio, 1ms, false},
             Case{SendKind::Audio, 0ms, true},
             Case{SendKind::Video, 500ms, false},
             Case{SendKind::VideoStream, 500ms, false},
             Case{SendKind::VideoStream, -5ms, true},
         }) {
        SCOPED_TRACE(testing::Message() << int(c.kind) << " queued " << c.queued_before_resume.count() << " ms before");
        EXPECT_EQ(keep_on_resume(c.kind, resume - c.queued_before_resume, resume), c.kept);
    }
}

// Lines sent before and during an outage, some of which the old connection delivered and
// some not, and an acknowledgement that the outage took: after the move each line is
// shown once, in the order typed.
TEST(Resume, ChatLinesTypedDuringTheOutageArriveOnceAndInOrder) {
    ChatLedger sent;
    ChatIntake received;
    std::vector<QString> shown;
    auto deliver = [&](const ChatLedger::Line& line) {
        if (received.take(line.seq)) shown.push_back(line.text);
    };
    for (const char* text : {"one", "two"}) deliver({sent.add(QString::fromUtf8(text)), QString::fromUtf8(text)});
    sent.acknowledged(1);               // the acknowledgement of "two" is lost in the cut
    sent.add(QStringLiteral("three"));  // typed during the outage: the old connection takes it nowhere
    sent.add(QStringLiteral("four"));

    const std::vector<ChatLedger::Line> again = sent.to_resend();
    ASSERT_EQ(again.size(), 3u);
    for (const ChatLedger::Line& line : again) deliver(line);
    EXPECT_EQ(shown, (std::vector<QString>{"one", "two", "three", "four"}));
    EXPECT_EQ(received.acknowledge(), 4u);

    sent.acknowledged(received.acknowledge());
    EXPECT_TRUE(sent.to_resend().empty());
    // A second move before the acknowledgement came would send them again: still shown once.
    for (const ChatLedger::Line& line : again) deliver(line);
    EXPECT_EQ(shown.size(), 4u);
}
