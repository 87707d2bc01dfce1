// Letting go of a thread object without waiting for it: the object is deleted once its
// thread has ended, whatever the thread was doing when it was let go: already ended,
// still running, or between its finished signal and the moment wait() calls it ended.

#include "platform/thread_release.h"
#include "tests/support/test_support.h"

#include <QPointer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <vector>

namespace {

// A thread that runs until let go, and whose finished signal can be held: a direct
// connection to finished runs on the thread itself, after the signal and before wait()
// reports that the thread has ended.
class GatedThread : public QThread {
public:
    std::atomic<bool> let_run_end{false};
    std::atomic<bool> hold_finish{false};
    std::atomic<bool> in_finish{false};

    GatedThread() {
        connect(
            this, &QThread::finished, this,
            [this] {
                in_finish = true;
                hold_finish.wait(true);
            },
            Qt::DirectConnection);
    }

    void end_run() {
        let_run_end = true;
        let_run_end.notify_all();
    }
    void end_finish() {
        hold_finish = false;
        hold_finish.notify_all();
    }

protected:
    void run() override { let_run_end.wait(false); }
};

enum class Stage { Ended, Running, Finishing };

struct ReleaseCase {
    const char* name;
    Stage stage;  // what the thread is doing when it is let go
};
void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class ReleaseWhenFinished : public ::testing::TestWithParam<ReleaseCase> {
protected:
    // Nothing is left behind, even by a case that failed.
    void TearDown() override { collect_released_threads(5000); }
};

TEST_P(ReleaseWhenFinished, DeletesTheObjectOnceItsThreadHasEnded) {
    auto* thread = new GatedThread;
    const QPointer<QThread> watch(thread);
    thread->hold_finish = GetParam().stage == Stage::Finishing;
    thread->start();

    switch (GetParam().stage) {
        case Stage::Ended:
            thread->end_run();
            ASSERT_TRUE(thread->wait(10000));
            release_when_finished(thread);
            EXPECT_TRUE(watch.isNull()) << "an ended thread is deleted at once";
            return;
        case Stage::Running:
            release_when_finished(thread);
            ASSERT_FALSE(watch.isNull()) << "a running thread must not be deleted";
            thread->end_run();
            break;
        case Stage::Finishing:
            thread->end_run();
            // Held inside its finished signal: the signal has gone out before the object
            // was handed over, and wait(0) still says the thread runs.
            ASSERT_TRUE(testing_support::wait_until([&] { return thread->in_finish.load(); }, 10000));
            ASSERT_FALSE(thread->wait(0));
            release_when_finished(thread);
            thread->end_finish();
            break;
    }
    EXPECT_TRUE(testing_support::wait_until([&] { return watch.isNull(); }, 10000))
        << "the thread has ended, and its object is still there";
}

INSTANTIATE_TEST_SUITE_P(Stages, ReleaseWhenFinished,
                         ::testing::Values(ReleaseCase{"AlreadyEnded", Stage::Ended},
                                           ReleaseCase{"StillRunning", Stage::Running},
                                           ReleaseCase{"PastItsFinishedSignal", Stage::Finishing}),
                         [](const ::testing::TestParamInfo<ReleaseCase>& info) { return info.param.name; });

// A worker whose object, when deleted, lets go of other running threads, as a media sender
// lets go of the call's packet sender when it held the last share of it.
class OwningThread : public GatedThread {
public:
    std::vector<GatedThread*> owned;
    ~OwningThread() override {
        for (GatedThread* thread : owned) {
            release_when_finished(thread);
            thread->end_run();
        }
    }
};

// At the window's end: the threads let go while the released ones are being collected are
// collected too, and the list is never changed under the collection's feet (which crashed
// here at random).
TEST(CollectReleasedThreads, CollectsTheThreadsLetGoWhileCollecting) {
    // Two owners in the list: the first one's deletion grows the list while the
    // collection still has the second to visit.
    std::vector<QPointer<QThread>> owners;
    std::vector<QPointer<QThread>> owned;
    for (int o = 0; o < 2; ++o) {
        auto* owner = new OwningThread;
        for (int i = 0; i < 3; ++i) {
            auto* thread = new GatedThread;
            thread->start();
            owner->owned.push_back(thread);
            owned.emplace_back(thread);
        }
        owners.emplace_back(owner);
        owner->start();
        release_when_finished(owner);
        ASSERT_FALSE(owners.back().isNull());
        owner->end_run();
    }

    collect_released_threads(10000);  // no event loop runs: nothing is deleted later
    for (const QPointer<QThread>& owner : owners) EXPECT_TRUE(owner.isNull());
    for (const QPointer<QThread>& thread : owned) EXPECT_TRUE(thread.isNull()) << "a thread let go meanwhile stayed";
}

// A thread that does not end in time is left alone, and is collected by a later call.
TEST(CollectReleasedThreads, LeavesARunningThreadForALaterCollection) {
    auto* thread = new GatedThread;
    const QPointer<QThread> watch(thread);
    thread->start();
    release_when_finished(thread);
    collect_released_threads(50);
    ASSERT_FALSE(watch.isNull()) << "a running thread must not be deleted";
    thread->end_run();
    collect_released_threads(10000);
    EXPECT_TRUE(watch.isNull());
}

}  // namespace
