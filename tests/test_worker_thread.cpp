// The base of every worker thread: a stop requested at any moment, from any thread and any
// number of times, ends the thread; the idle sleep wakes on it; a subclass's wake hook
// reaches what the thread waits on of its own.

#include "platform/socket_api.h"
#include "platform/worker_thread.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Bounds for a thread that should end; a thread that sleeps through its stop fails the
// test instead of hanging it. Not a measure of speed.
constexpr unsigned long END_WAIT_MS = 30000;

// Loops until stopped, counting its rounds in a plain int: read by the test only after
// stop_and_wait(), which the fence orders after the thread's last write. Or, with `loop`
// lowered, ends by itself at once.
class Looping : public WorkerThread {
public:
    ~Looping() override { stop_and_wait(); }

    std::atomic<bool> loop{true};
    std::atomic<bool> saw_stop_at_first_look{false};
    std::atomic<bool> in_loop{false};
    std::atomic<int> wakes{0};
    int rounds = 0;

protected:
    void work() override {
        saw_stop_at_first_look = stop_requested();
        if (!loop) return;
        while (!stop_requested()) {
            ++rounds;
            in_loop = true;
        }
    }
    void wake_for_stop() override { wakes.fetch_add(1); }
};

enum class When { BeforeStart, WhileRunning, AfterItEnded };

struct StopCase {
    const char* name;
    When when;
    bool waiting_stop;  // stop_and_wait() rather than request_stop()
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class WorkerThreadStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(WorkerThreadStop, EndsTheThreadAndCallsTheHookOncePerRequest) {
    const StopCase& c = GetParam();
    Looping w;
    const auto stop = [&] {
        if (c.waiting_stop) {
            w.stop_and_wait();
        } else {
            w.request_stop();
        }
    };
    switch (c.when) {
        case When::BeforeStart:
            stop();
            EXPECT_FALSE(w.isRunning()) << "a stop before start() starts nothing";
            w.start();
            break;
        case When::WhileRunning:
            w.start();
            ASSERT_TRUE(testing_support::wait_until([&] { return w.in_loop.load(); }, int(END_WAIT_MS)));
            stop();
            break;
        case When::AfterItEnded:
            w.loop = false;
            w.start();
            ASSERT_TRUE(w.wait(END_WAIT_MS));
            stop();
            break;
    }
    ASSERT_TRUE(w.wait(END_WAIT_MS)) << "the thread slept through its stop";
    EXPECT_TRUE(w.stop_requested());
    w.stop_and_wait();  // a second stop, of the waiting kind, after all that
    EXPECT_EQ(w.wakes.load(), 2);
    EXPECT_EQ(w.saw_stop_at_first_look.load(), c.when == When::BeforeStart)
        << "a stop before start() holds; one after the start is not there yet";
    if (c.when == When::WhileRunning) {
        EXPECT_GT(w.rounds, 0);
    } else {
        EXPECT_EQ(w.rounds, 0) << "the loop ran although the thread was not to";
    }
}

INSTANTIATE_TEST_SUITE_P(AnyMoment, WorkerThreadStop,
                         ::testing::Values(StopCase{"requested before start", When::BeforeStart, false},
                                           StopCase{"waited for before start", When::BeforeStart, true},
                                           StopCase{"requested while running", When::WhileRunning, false},
                                           StopCase{"waited for while running", When::WhileRunning, true},
                                           StopCase{"requested after it ended", When::AfterItEnded, false},
                                           StopCase{"waited for after it ended", When::AfterItEnded, true}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

TEST(WorkerThread, NeverStartedStopsAndWaitsAtOnce) {
    Looping w;
    w.stop_and_wait();
    EXPECT_TRUE(w.stop_requested());
    EXPECT_EQ(w.wakes.load(), 1);
}

// Sleeps in the base's idle wait; says why it came back.
class Sleeper : public WorkerThread {
public:
    explicit Sleeper(std::chrono::milliseconds timeout) : timeout_(timeout) {}
    ~Sleeper() override { stop_and_wait(); }

    std::atomic<bool> asleep{false};
    std::atomic<int> woken_by_stop{-1};  // -1: not back yet

protected:
    void work() override {
        asleep = true;
        woken_by_stop = sleep_until_stop(timeout_) ? 1 : 0;
    }

private:
    std::chrono::milliseconds timeout_;
};

// With an hour to sleep, a thread that ends at all was woken by the stop.
TEST(WorkerThread, TheIdleSleepReturnsOnAStopAndSaysSo) {
    Sleeper w(1h);
    w.start();
    ASSERT_TRUE(testing_support::wait_until([&] { return w.asleep.load(); }, int(END_WAIT_MS)));
    EXPECT_EQ(w.woken_by_stop.load(), -1);
    w.request_stop();
    ASSERT_TRUE(w.wait(END_WAIT_MS)) << "the idle sleep slept through the stop";
    EXPECT_EQ(w.woken_by_stop.load(), 1);
}

TEST(WorkerThread, TheIdleSleepEndsAtItsTimeOutWithoutAStop) {
    Sleeper w(1ms);
    w.start();
    ASSERT_TRUE(w.wait(END_WAIT_MS));
    EXPECT_EQ(w.woken_by_stop.load(), 0);
    EXPECT_FALSE(w.stop_requested());
}

// The stop that falls between the thread's look at the flag and its sleep must not be
// lost: the sleep here is an hour, and the stops come at spread moments after the start.
TEST(WorkerThread, AStopAtAnyMomentEndsTheIdleSleep) {
    class Idle : public WorkerThread {
    public:
        ~Idle() override { stop_and_wait(); }

    protected:
        void work() override {
            while (!stop_requested()) sleep_until_stop(1h);
        }
    };
    for (int round = 0; round < 300; ++round) {
        Idle w;
        w.start();
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 150);
        while (std::chrono::steady_clock::now() < until) {
        }
        w.request_stop();
        if (!w.wait(END_WAIT_MS)) {
            ADD_FAILURE() << "the thread slept through its stop (round " << round << ")";
            return;  // the destructor's stop then wakes it
        }
    }
}

// Many threads ask for the stop at once, each twice, while the worker sleeps without a
// time-out: it ends, and the hook ran for every request.
TEST(WorkerThread, StopsFromManyThreadsAtOnceEachReachTheHook) {
    class Counted : public WorkerThread {
    public:
        ~Counted() override { stop_and_wait(); }
        std::atomic<bool> asleep{false};
        std::atomic<int> wakes{0};

    protected:
        void work() override {
            asleep = true;
            sleep_until_stop();
        }
        void wake_for_stop() override { wakes.fetch_add(1); }
    };
    constexpr int STOPPERS = 8;
    Counted w;
    w.start();
    ASSERT_TRUE(testing_support::wait_until([&] { return w.asleep.load(); }, int(END_WAIT_MS)));
    std::atomic<bool> go{false};
    std::vector<std::thread> stoppers;
    for (int i = 0; i < STOPPERS; ++i) {
        stoppers.emplace_back([&] {
            while (!go) {
            }
            w.request_stop();
            w.request_stop();
        });
    }
    go = true;
    for (std::thread& t : stoppers) t.join();
    ASSERT_TRUE(w.wait(END_WAIT_MS));
    EXPECT_EQ(w.wakes.load(), 2 * STOPPERS);
}

// A thread blocked in a read of its own (no time-out) ends when the hook closes its
// socket; stop_and_wait() comes to its wait only after the stop was requested.
TEST(WorkerThread, TheHookEndsABlockingReadAndTheWaitComesAfterTheRequest) {
    class Reader : public WorkerThread {
    public:
        explicit Reader(std::unique_ptr<Socket> sock) : sock_(std::move(sock)) {}
        ~Reader() override { stop_and_wait(); }

        std::atomic<bool> reading{false};
        std::atomic<bool> read_failed{false};
        std::atomic<int> waits_after_request{0};
        std::atomic<int> waits_before_request{0};

    protected:
        void work() override {
            char byte = 0;
            reading = true;
            try {
                if (sock_->recv(&byte, 1) == 0) read_failed = true;  // shut down under it
            } catch (const SocketError&) {
                read_failed = true;
            }
        }
        void wake_for_stop() override { sock_->close(); }
        void wait_until_ended() override {
            (stop_requested() ? waits_after_request : waits_before_request).fetch_add(1);
            wait();
        }

    private:
        std::unique_ptr<Socket> sock_;
    };
    auto [client, accepted] = testing_support::connected_pair();
    Reader w(std::move(client));
    w.start();
    ASSERT_TRUE(testing_support::wait_until([&] { return w.reading.load(); }, int(END_WAIT_MS)));
    w.stop_and_wait();  // returns only once the read has given up
    EXPECT_TRUE(w.isFinished());
    EXPECT_TRUE(w.read_failed.load()) << "the read ended without the socket being closed under it";
    EXPECT_EQ(w.waits_after_request.load(), 1);
    EXPECT_EQ(w.waits_before_request.load(), 0);
}

}  // namespace
