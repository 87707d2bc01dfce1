// Many calls in a row between two windows in one process: each set up, checked and hung
// up, by either side in turn. Afterwards no thread and no file descriptor of those calls
// is left, and resident memory is within 16 MiB of where it was after the first call.

#include "devices/hardware_manager.h"
#include "tests/call_fixture.h"
#include "tests/support/process_stats.h"

#include <QTimer>

#include <chrono>
#include <iostream>

using namespace call_fixture;
using testing_support::ConsoleLog;
using testing_support::wait_until;

namespace {

// 100 calls: each call now starts and stops both media workers (with the 0.2 s pause
// after the playback starts), which is what makes the soak take its time.
constexpr int kCalls = 100;
constexpr long MEMORY_ALLOWANCE_KIB = 16 * 1024;

void set_name(Vostrel& w, const QString& name) {
    w.ui().nickname_input->setText(name);
    w.set_nickname();
}

// One whole call: `caller` dials `callee`, both see each other's name, `hanger` (one of
// the two) hangs up and the other hears who hung up. Both end idle.
void one_call(Vostrel& caller, Vostrel& callee, bool caller_hangs_up, const QString& caller_name,
              const QString& callee_name) {
    dial(caller, callee);
    ASSERT_TRUE(wait_until([&] { return callee.peer_nickname() == caller_name && caller.peer_nickname() == callee_name; }));
    Vostrel& hanger = caller_hangs_up ? caller : callee;
    Vostrel& other = caller_hangs_up ? callee : caller;

    // The hanging-up side waits for its reader, which looks at its flag between packets:
    // the other side says goodbye just after the reader was told to stop, so that the
    // wait ends with a packet rather than after its full two seconds. (If it comes too
    // early, the wait only takes longer.)
    bool said_goodbye = false;
    QTimer::singleShot(30, &other, [&] {
        if (Call* call = other.calls().current()) {
            try {
                call->send_chat(QStringLiteral("bye"));
            } catch (const SocketError&) {
            }
        }
        said_goodbye = true;
    });
    QTest::mouseClick(hanger.ui().disconnect_button, Qt::LeftButton);
    wait_until([&] { return said_goodbye; });

    EXPECT_FALSE(in_call(hanger));
    EXPECT_EQ(last_line(hanger.ui().chat_history).text, "--- Disconnected ---");
    ASSERT_TRUE(wait_until([&] { return !in_call(other); }));
    EXPECT_EQ(other.ui().status_label->text(),
              QStringLiteral("Status: 📵  %1 hung up").arg(caller_hangs_up ? caller_name : callee_name));
    expect_idle(hanger);
    expect_idle(other);
}

TEST(Soak, HundredCallsLeaveNoThreadDescriptorOrMemoryBehind) {
    ConsoleLog log;
    auto a = open_window(log, true);
    auto b = open_window(log, true);
    set_name(*a, "Alice");
    set_name(*b, "Bob");
    // The media threads start and stop with every call, but without sound devices or a
    // camera: opening hundreds of PortAudio streams would take this test past its limit.
    for (Vostrel* w : {a.get(), b.get()}) {
        w->hardware().select_camera(NO_CAMERA);
        w->hardware().select_mic(NO_MICROPHONE);
        w->hardware().select_speaker(NO_SPEAKER);
    }

    // A first call brings up whatever is made once and kept (Qt's and the audio
    // library's own helpers); what the following calls leave is what counts.
    one_call(*a, *b, true, "Alice", "Bob");
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    const int threads_before = testing_support::thread_count();
    const int fds_before = testing_support::open_fd_count();
    const long rss_before = testing_support::resident_kib();

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
        SCOPED_TRACE(i);
        // Each combination of who calls and who hangs up, in turn.
        const bool a_calls = i % 2 == 0;
        const bool caller_hangs_up = (i / 2) % 2 == 0;
        if (a_calls) {
            one_call(*a, *b, caller_hangs_up, "Alice", "Bob");
        } else {
            one_call(*b, *a, caller_hangs_up, "Bob", "Alice");
        }
        ASSERT_FALSE(testing::Test::HasFatalFailure());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // Threads of ended readers finish on their own; their objects go with the events.
    const bool threads_gone = wait_until([&] { return testing_support::thread_count() <= threads_before; }, 30000);
    const bool fds_gone = wait_until([&] { return testing_support::open_fd_count() <= fds_before; }, 30000);
    const long rss_after = testing_support::resident_kib();
    std::cout << "soak: " << kCalls << " calls in " << seconds << " s; threads " << threads_before << " -> "
              << testing_support::thread_count() << "; descriptors " << fds_before << " -> "
              << testing_support::open_fd_count() << "; memory " << rss_before / 1024 << " MiB -> "
              << rss_after / 1024 << " MiB" << std::endl;
    EXPECT_TRUE(threads_gone) << testing_support::thread_count() << " threads, " << threads_before << " before";
    EXPECT_TRUE(fds_gone) << testing_support::open_fd_count() << " descriptors, " << fds_before << " before";
    ASSERT_GT(rss_before, 0);
    if (testing_support::RESIDENT_MEMORY_IS_OURS) {
        EXPECT_LE(rss_after - rss_before, MEMORY_ALLOWANCE_KIB);
    }
    EXPECT_EQ(log.count_prefix("SocketListener: started"), log.count_prefix("SocketListener: stopped"));
}

}  // namespace
