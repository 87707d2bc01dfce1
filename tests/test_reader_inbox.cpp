// The reader's inbox: order kept across threads, one wake per drain however many events
// arrive, slices that give the event loop its turn, nothing after close.

#include "call/reader_inbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

namespace {

ReaderEvent chat(int n) { return {ReaderEvent::Kind::Chat, QByteArray::number(n), {}}; }

}  // namespace

TEST(ReaderInbox, ManyPushesWakeOnceAndDrainInOrder) {
    int wakes = 0;
    ReaderInbox inbox([&] { ++wakes; });
    std::thread reader([&] {
        for (int n = 0; n < 10000; ++n) inbox.push(chat(n));
        inbox.push({ReaderEvent::Kind::Lost, {}, QStringLiteral("Connection lost: ConnectionError")});
    });
    reader.join();
    EXPECT_EQ(wakes, 1);

    std::vector<int> seen;
    QString lost;
    inbox.drain(
        [&](ReaderEvent& e) {
            if (e.kind == ReaderEvent::Kind::Lost) {
                lost = e.reason;
            } else {
                seen.push_back(e.payload.toInt());
            }
        },
        std::chrono::seconds(60));
    ASSERT_EQ(seen.size(), 10000u);
    for (int n = 0; n < 10000; ++n) ASSERT_EQ(seen[n], n);
    EXPECT_EQ(lost, QStringLiteral("Connection lost: ConnectionError"));  // after every line
    // Emptied: the next push wakes again.
    inbox.push(chat(1));
    EXPECT_EQ(wakes, 2);
}

TEST(ReaderInbox, ASliceThatRunsOutWakesForTheRest) {
    int wakes = 0;
    ReaderInbox inbox([&] { ++wakes; });
    for (int n = 0; n < 50; ++n) inbox.push(chat(n));
    int handled = 0;
    // Each event takes longer than the whole slice: one event per drain, and a wake for
    // the next turn after each. A slice already over when the drain starts (a busy or slow
    // machine) still handles one, or the drain would wake itself for ever.
    const auto slow = [&](ReaderEvent&) {
        ++handled;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    inbox.drain(slow, std::chrono::microseconds(0));
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(inbox.size(), 49u);
    while (inbox.size() > 0) inbox.drain(slow, std::chrono::microseconds(0));
    EXPECT_EQ(handled, 50);
    // The drain that found the inbox empty leaves no wake pending: a push wakes again.
    inbox.drain(slow, std::chrono::microseconds(0));
    const int before = wakes;
    inbox.push(chat(0));
    EXPECT_EQ(wakes, before + 1);
}

TEST(ReaderInbox, NothingArrivesOrWakesAfterClose) {
    std::atomic<int> wakes{0};
    ReaderInbox inbox([&] { ++wakes; });
    inbox.push(chat(1));
    int handled = 0;
    // A handler that ends the call closes the inbox: what waited behind it comes back
    // unhandled, and later pushes are refused.
    inbox.push(chat(2));
    std::deque<ReaderEvent> left;
    inbox.drain(
        [&](ReaderEvent&) {
            ++handled;
            left = inbox.close();
        },
        std::chrono::seconds(1));
    EXPECT_EQ(handled, 1);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.front().payload, QByteArray("2"));
    const int before = wakes;
    EXPECT_FALSE(inbox.push(chat(3)));
    EXPECT_EQ(wakes, before);
    EXPECT_EQ(inbox.size(), 0u);
}
