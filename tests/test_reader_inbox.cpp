// The reader's inbox: order kept across threads, one wake per drain however many events
// arrive, slices that give the event loop its turn, nothing after close, and no event
// left behind without a wake while readers push and the owner drains.

#include "call/reader_inbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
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

// Several readers push while the owner drains only when woken, in short slices. A wake
// that is lost in the middle of a stream is made up for by the next push; the one that
// counts is the last, after which nothing pushes any more. So the readers push in many
// short bursts, and after each the owner must get to the end of what was pushed without
// anyone pushing again. Every event arrives, each reader's in its order, and at no moment
// are two wakes on their way.
TEST(ReaderInbox, NoEventIsLeftWithoutAWakeWhileReadersPushAndTheOwnerDrains) {
    constexpr int READERS = 3;
    constexpr int BURSTS = 1500;
    constexpr int EACH = 24;  // per reader and burst
    std::mutex mutex;
    std::condition_variable woken;     // the owner waits here
    std::condition_variable progress;  // the test waits here
    int wakes_on_their_way = 0;        // guarded by mutex
    int most_on_their_way = 0;         // guarded by mutex
    int handled = 0;                   // guarded by mutex
    bool finished = false;             // guarded by mutex
    ReaderInbox inbox([&] {
        std::lock_guard guard(mutex);
        most_on_their_way = std::max(most_on_their_way, ++wakes_on_their_way);
        woken.notify_one();
    });

    std::vector<int> next_of(READERS, 0);  // owner's thread only
    bool in_order = true;                  // owner's thread only
    std::thread owner([&] {
        for (;;) {
            {
                std::unique_lock lock(mutex);
                woken.wait(lock, [&] { return wakes_on_their_way > 0 || finished; });
                if (wakes_on_their_way == 0) return;
                --wakes_on_their_way;
            }
            int now_handled = 0;
            inbox.drain(
                [&](ReaderEvent& e) {
                    const int reader = e.payload.left(1).toInt();
                    const int n = e.payload.mid(2).toInt();
                    in_order = in_order && n == next_of[reader];
                    next_of[reader] = n + 1;
                    ++now_handled;
                },
                std::chrono::microseconds(20));
            std::lock_guard guard(mutex);
            handled += now_handled;
            progress.notify_one();
        }
    });

    int burst = 0;
    for (; burst < BURSTS; ++burst) {
        std::vector<std::thread> readers;
        for (int r = 0; r < READERS; ++r) {
            readers.emplace_back([&inbox, r, burst] {
                for (int n = burst * EACH; n < (burst + 1) * EACH; ++n) {
                    inbox.push({ReaderEvent::Kind::Chat, QByteArray::number(r) + ':' + QByteArray::number(n), {}});
                }
            });
        }
        for (std::thread& t : readers) t.join();
        // Generous: a lost wake leaves the rest of the burst in the inbox for good.
        std::unique_lock lock(mutex);
        if (!progress.wait_for(lock, std::chrono::seconds(10),
                               [&] { return handled == (burst + 1) * READERS * EACH; })) {
            break;
        }
    }
    {
        std::lock_guard guard(mutex);
        finished = true;
        woken.notify_one();
    }
    owner.join();

    EXPECT_EQ(burst, BURSTS) << "after burst " << burst << ", left in the inbox with no drain coming: " << inbox.size();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(most_on_their_way, 1);
}
