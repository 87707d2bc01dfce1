// The call controller on its own, without a window: real loopback connections stand for
// the peers (a raw socket at the far end of each), and what the controller reports is
// recorded as it is emitted.

#include "app/call_controller.h"
#include "devices/hardware_manager.h"
#include "media/call_recorder.h"
#include "media/media_format.h"
#include "media/media_payload.h"
#include "media/voice_format.h"
#include "net/peer_socket.h"
#include "net/wire_protocol.h"
#include "platform/thread_release.h"
#include "tests/support/test_support.h"
#include "trust/identity.h"
#include "trust/known_peers.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <opus/opus.h>

#include <cmath>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// Drives the controller from the test's own thread and compares what its signals, its getters and
// the raw far ends of the connections show. The fixture builds a fresh controller and recorder for
// each test; a caller's near end is handed to the controller, while a dial connects to a listener
// the test holds. Some effects are there as soon as the call returns, others arrive through the
// event loop, and for those a test waits with wait_until, which runs the loop. Table-driven tests
// reuse one controller for their cases, so they compare against counts taken before the step and
// bring the controller back to idle at the end of each case.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

using testing_support::ConsoleLog;
using testing_support::wait_until;
using Phase = CallController::Phase;

constexpr int LISTEN_PORT = 4242;  // only named in a status line; nothing listens here

// Everything the controller said, in order.
struct Reports {
    // The slots are bound to the context object, so they end with this recorder and not with the
    // controller. Everything lives in the test's thread, so each slot runs inside the emit: a
    // report is in its list before the controller's method returns.
    explicit Reports(CallController& c) : controller(c) {
        QObject::connect(&c, &CallController::status_changed, &context, [this](const QString& t) { statuses << t; });
        QObject::connect(&c, &CallController::history_line, &context,
                         [this](const CallHistoryLine& l) { history.push_back(l); });
        QObject::connect(&c, &CallController::ring_started, &context,
                         [this](const RingPrompt& p) { prompts.push_back(p); });
        QObject::connect(&c, &CallController::ring_ended, &context, [this] { ++rings_ended; });
        // The current call is asked for inside the slot, because once the controller's method has
        // returned it may be null or already the next call. The pointers kept are for comparing
        // only; the calls behind them may have been deleted since.
        QObject::connect(&c, &CallController::call_ending, &context,
                         [this] { ending_calls.push_back(controller.current()); });
        QObject::connect(&c, &CallController::phase_changed, &context,
                         [this](Phase p, const QString& addr) { phases.emplace_back(p, addr); });
        QObject::connect(&c, &CallController::nickname_received, &context, [this](const QString& n) { names << n; });
        QObject::connect(&c, &CallController::chat_received, &context, [this](const QString& t) { chats << t; });
    }
    // QStringList::last() needs a non-empty list, so before the first report this gives an empty
    // string, which then fails a comparison instead of crashing.
    QString last_status() const { return statuses.isEmpty() ? QString() : statuses.last(); }
    std::optional<Phase> last_phase() const {
        return phases.empty() ? std::nullopt : std::optional<Phase>(phases.back().first);
    }

    CallController& controller;
    QStringList statuses;
    std::vector<CallHistoryLine> history;
    std::vector<RingPrompt> prompts;
    int rings_ended = 0;
    std::vector<Call*> ending_calls;  // current() as call_ending was emitted
    std::vector<std::pair<Phase, QString>> phases;
    QStringList names;
    QStringList chats;
    // Declared last and so destroyed first: the connections are gone before the lists their slots
    // write to.
    QObject context;
};

void send_raw(Socket& s, const QByteArray& data) { s.send_all(data.constData(), static_cast<size_t>(data.size())); }

// One whole packet from the raw end, or nothing within the socket's time-out.
std::optional<std::pair<DataPacketType, QByteArray>> read_packet(Socket& s) {
    // The time-out stays set on the socket after the return. closed_by_far_end() sets a short one
    // of its own, so the two helpers can be used on the same end one after the other.
    s.set_timeout(10.0);
    // TCP keeps no packet borders, so recv may give fewer bytes than asked for. With 5 wanted and
    // 2 received, out moves on by 2 and the next turn asks for 3. A result of 0 is the end of the
    // stream and gives false, even in the middle of a packet.
    auto read_exactly = [&s](char* out, size_t n) {
        while (n > 0) {
            const size_t got = s.recv(out, n);
            if (got == 0) return false;
            out += got;
            n -= got;
        }
        return true;
    };
    try {
        char header[PACKET_HEADER_SIZE];
        if (!read_exactly(header, sizeof header)) return std::nullopt;
        const PacketHeader h = decode_header(header);
        QByteArray payload(static_cast<qsizetype>(h.length), '\0');
        // A packet with length 0 is complete with its header and comes back with an empty payload.
        // A stream that ends inside the payload gives nothing at all, never a shortened packet.
        if (h.length > 0 && !read_exactly(payload.data(), h.length)) return std::nullopt;
        return std::make_pair(to_packet_type(h.type), payload);
    } catch (const SocketError&) {
        // A time-out and a reset look the same to the test as a closed connection: no packet came.
        return std::nullopt;
    }
}

// The controller's side of the connection has been closed.
bool closed_by_controller(Socket& s) { return testing_support::closed_by_far_end(s); }

// A caller on a loopback connection: `far` is its raw end, the other end goes to the
// controller as a connection the gate let through.
struct RawCaller {
    std::unique_ptr<Socket> far;
    std::unique_ptr<Socket> near;
    QString addr;
};

RawCaller raw_caller() {
    auto [client, accepted] = testing_support::connected_pair();
    RawCaller c;
    // The controller sees the client's local port as the port of its peer, so this is the address
    // its texts must show. It is read before the move below, which leaves the client pointer null.
    c.addr = QStringLiteral("127.0.0.1:%1").arg(client->local_address().port);
    c.far = std::move(client);
    c.near = std::move(accepted);
    return c;
}

// The nickname given here is the one the tests expect in the first packet at the far end, and the
// port is the one in the status after a hang-up.
CallController::Environment environment() {
    CallController::Environment env;
    env.local_nickname = [] { return QStringLiteral("Ada"); };
    env.speaker = [] { return NO_SPEAKER; };  // the tone's thread ends at once, without a device
    env.listen_port = [] { return LISTEN_PORT; };
    return env;
}

class CallControllerTest : public ::testing::Test {
protected:
    // Calls the controller let go of are deleted by the event loop; a test that ends
    // without running it deletes them here, and the worker threads they released with
    // them: a thread still finishing would otherwise wait for an event no loop runs.
    void TearDown() override {
        // A null receiver stands for all objects of this thread, and the event type has to be
        // named for deferred deletes to be carried out with no loop running. They come before the
        // collection below, so that threads released by these deletes are collected as well.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        collect_released_threads(5000);
    }
    // Hands the caller to the controller; `name`: the NICKNAME it sent first.
    void take(RawCaller& caller, const std::optional<QByteArray>& name = std::nullopt) {
        // This moves the near end out, so a RawCaller can be handed over only once; its far end
        // and address stay usable afterwards.
        calls.take_caller(std::make_shared<PeerSocket>(std::move(caller.near)), caller.addr, name);
    }
    // A call answered at once, active with `caller`.
    void start_active_call(RawCaller& caller) {
        // Auto-answer is on for this one caller only. It is switched off again at once, so that
        // the next take() in the same test rings instead of being answered.
        calls.set_auto_answer(true);
        take(caller);
        calls.set_auto_answer(false);
        // A failed ASSERT leaves only this helper, not the test that called it. The call must
        // already be active here, with no event loop run since take().
        ASSERT_TRUE(calls.in_call());
        // Reading the packet also takes it off the stream, so a later read_packet() on this end
        // starts with whatever follows our name.
        const auto packet = read_packet(*caller.far);  // our NICKNAME
        ASSERT_TRUE(packet.has_value());
        EXPECT_EQ(packet->first, DataPacketType::NICKNAME);
    }

    // The order of these three matters. The log comes first, so it also records what the
    // controller prints while it is built and destroyed; the recorder comes last, so its
    // connections end before the controller goes.
    ConsoleLog log;
    CallController calls{environment()};
    Reports reports{calls};
};

// --- ringing ----------------------------------------------------------------------------

TEST_F(CallControllerTest, ACallerRingsWithThePromptOfWhatItSaidFirst) {
    struct Case {
        const char* name;
        std::optional<QByteArray> first_nickname;
        bool during_a_call;
        QString text;    // %1: the caller's address
        QString caller;  // the same
    };
    const std::vector<Case> cases{
        {"no name", std::nullopt, false, "Incoming call from %1.", "%1"},
        {"named", QByteArray("Carol"), false, "Incoming call from Carol (%1).", "Carol (%1)"},
        {"during a call", QByteArray("Carol"), true, "Incoming call from Carol (%1).\nAccepting ends the current call.",
         "Carol (%1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the if so that its far end stays open while the second caller rings;
        // closing it would end the call this case depends on. The other cases leave the pair
        // unused.
        RawCaller first = raw_caller();
        if (c.during_a_call) start_active_call(first);
        const size_t prompts_before = reports.prompts.size();
        RawCaller caller = raw_caller();
        take(caller, c.first_nickname);

        ASSERT_EQ(reports.prompts.size(), prompts_before + 1);
        const RingPrompt& prompt = reports.prompts.back();
        EXPECT_EQ(prompt.peer_addr, caller.addr);
        EXPECT_EQ(prompt.text, c.text.arg(caller.addr));
        EXPECT_EQ(prompt.caller, c.caller.arg(caller.addr));
        // A caller in the original format, with no key kept for its address.
        EXPECT_EQ(prompt.security, QStringLiteral("🔓  Not encrypted"));
        // The status line gives the address alone, even for a caller whose name is known: Carol
        // appears in the prompt but not here.
        EXPECT_EQ(reports.last_status(), QStringLiteral("Status: 📞  Incoming call from %1…").arg(caller.addr));
        ASSERT_NE(calls.ringing(), nullptr);
        EXPECT_EQ(calls.ringing()->state(), Call::State::RingingIn);
        EXPECT_NE(calls.ring_tone(), nullptr);
        EXPECT_TRUE(calls.ring_timer()->isActive());
        EXPECT_EQ(calls.in_call(), c.during_a_call);

        // The next case uses the same controller, so the ring is dropped here, and in the last
        // case the active call with it.
        calls.end_all();
        EXPECT_EQ(calls.ringing(), nullptr);
        EXPECT_EQ(calls.current(), nullptr);
        EXPECT_TRUE(closed_by_controller(*caller.far));
    }
}

// Every way a ring ends, and what each leaves behind.
TEST_F(CallControllerTest, ARingEndsAnsweredDeclinedOrMissed) {
    struct Case {
        const char* name;
        std::function<void(CallController&, RawCaller&)> end;
        QString status;       // %1: the caller's address
        QString console;      // empty: none expected
        QStringList history;  // patterns of the lines it adds, %1 the caller's address
        bool answered;
    };
    const std::vector<Case> cases{
        {"accepted",
         [](CallController& c, RawCaller&) { c.accept(); },
         "Status: ✅  Call active — %1",
         "",
         {"^🔓  Not encrypted$", "^Connected to %1$"},
         true},
        {"declined",
         [](CallController& c, RawCaller&) { c.decline(); },
         "Status: Declined call from %1",
         "Incoming call from %1 declined",
         {},
         false},
        {"not answered",
         [](CallController& c, RawCaller&) {
             // Starting the timer again with 0 makes it fire on the next pass of the event loop,
             // so the real expiry path runs without waiting for the full ringing time. The result
             // of the wait is not looked at here; the check that nothing rings any more, after the
             // case has run, catches a ring that stayed.
             c.ring_timer()->start(0);
             wait_until([&] { return !c.ringing(); });
         },
         "Status: Missed call from %1",
         "Incoming call from %1 not answered",
         {"^Missed call from Carol \\(%1\\) at \\d\\d:\\d\\d$"},
         false},
        {"caller left",
         [](CallController& c, RawCaller& caller) {
             // The controller learns of the close only through the event loop, hence the wait
             // after it.
             caller.far->close();
             wait_until([&] { return !c.ringing(); }, 10000);
         },
         "Status: Missed call from %1",
         "Incoming call from %1 ended by the caller",
         {"^Missed call from Carol \\(%1\\) at \\d\\d:\\d\\d$"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawCaller caller = raw_caller();
        // The cases share one controller and one recorder, so lines and ring ends of earlier cases
        // are still in the lists; only the growth from here on belongs to this case.
        const size_t history_before = reports.history.size();
        const int ended_before = reports.rings_ended;
        take(caller, QByteArray("Carol"));
        ASSERT_NE(calls.ringing(), nullptr);

        c.end(calls, caller);
        EXPECT_EQ(calls.ringing(), nullptr);
        EXPECT_EQ(calls.ring_tone(), nullptr);
        EXPECT_FALSE(calls.ring_timer()->isActive());
        EXPECT_EQ(reports.rings_ended, ended_before + 1);
        // An answered caller is named by its host: its own port is a temporary one.
        const QString named = c.answered ? calling_host(caller.addr) : caller.addr;
        EXPECT_EQ(reports.last_status(), c.status.arg(named));
        if (!c.console.isEmpty()) {
            EXPECT_TRUE(log.contains(c.console.arg(caller.addr))) << log.lines().join("\n").toStdString();
        }
        if (!c.history.isEmpty()) {
            // An ASSERT, because the loop below indexes the new lines and would run past the end
            // of the vector if one were missing.
            ASSERT_EQ(reports.history.size(), history_before + size_t(c.history.size()));
            for (qsizetype i = 0; i < c.history.size(); ++i) {
                const CallHistoryLine& line = reports.history[history_before + size_t(i)];
                const QRegularExpression pattern(c.history[i].arg(QRegularExpression::escape(named)));
                EXPECT_TRUE(pattern.match(line.text).hasMatch()) << line.text.toStdString();
                EXPECT_EQ(line.colour, "orange");
            }
        } else {
            EXPECT_EQ(reports.history.size(), history_before);
        }

        if (c.answered) {
            ASSERT_TRUE(calls.in_call());
            // The phase carries the full address with its port, although the status text of the
            // same call names just the host.
            EXPECT_EQ(reports.phases.back(), std::make_pair(Phase::Active, caller.addr));
            // The caller hears our name first; it had given its own.
            const auto packet = read_packet(*caller.far);
            ASSERT_TRUE(packet.has_value());
            EXPECT_EQ(packet->first, DataPacketType::NICKNAME);
            EXPECT_EQ(packet->second, "Ada");
            // The list is compared whole, which works because a single case of the table is
            // answered. A second answered case would need a count taken beforehand, as the history
            // has.
            EXPECT_EQ(reports.names, QStringList{"Carol"});
            // Back to idle: otherwise the next caller would ring during a call, and the check that
            // no call is current would fail for it.
            calls.hang_up();
        } else {
            EXPECT_EQ(calls.current(), nullptr);
            // In the case where the caller left, the test closed this end itself, so there is
            // nothing to read from it.
            if (caller.far->is_open()) {
                EXPECT_TRUE(closed_by_controller(*caller.far));
            }
        }
    }
}

TEST_F(CallControllerTest, AutoAnswerTakesTheCallerWithoutARing) {
    calls.set_auto_answer(true);
    RawCaller caller = raw_caller();
    take(caller, QByteArray("Carol"));
    EXPECT_TRUE(reports.prompts.empty());
    EXPECT_EQ(reports.rings_ended, 0);
    EXPECT_EQ(calls.ringing(), nullptr);
    // The whole answer happens inside take(): the call is active before any event loop has run.
    ASSERT_TRUE(calls.in_call());
    EXPECT_EQ(reports.phases.back(), std::make_pair(Phase::Active, caller.addr));
    const auto packet = read_packet(*caller.far);
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->second, "Ada");
}

TEST_F(CallControllerTest, ASecondCallerWhileOneRingsIsBusy) {
    RawCaller ringing = raw_caller();
    take(ringing);
    // Kept to show that the very same call goes on ringing, not another one for the same prompt.
    Call* const first = calls.ringing();
    ASSERT_NE(first, nullptr);

    RawCaller second = raw_caller();
    take(second);
    // This wait runs the event loop, so the checks after it also show that the first ring outlives
    // whatever the refusal set off.
    EXPECT_TRUE(closed_by_controller(*second.far));
    EXPECT_TRUE(log.contains(QStringLiteral("Busy — declined %1").arg(second.addr)));
    EXPECT_EQ(calls.ringing(), first);
    EXPECT_EQ(reports.prompts.size(), 1u);
    EXPECT_EQ(reports.last_status(), QStringLiteral("Status: 📞  Incoming call from %1…").arg(ringing.addr));
}

TEST_F(CallControllerTest, AcceptingDuringACallReplacesIt) {
    RawCaller first = raw_caller();
    start_active_call(first);
    Call* const first_call = calls.current();
    RawCaller second = raw_caller();
    take(second);
    const size_t phases_before = reports.phases.size();

    calls.accept();
    EXPECT_TRUE(log.contains("Replacing existing connection"));
    // The window let go of the first call's media while it was still the current one.
    ASSERT_EQ(reports.ending_calls.size(), 1u);
    EXPECT_EQ(reports.ending_calls[0], first_call);
    // Both changes are emitted inside accept(): the old call goes to Idle before the new one is
    // reported as Active, and a window following the phases sees the two calls apart.
    ASSERT_EQ(reports.phases.size(), phases_before + 2);
    EXPECT_EQ(reports.phases[phases_before], std::make_pair(Phase::Idle, QString()));
    EXPECT_EQ(reports.phases[phases_before + 1], std::make_pair(Phase::Active, second.addr));
    ASSERT_TRUE(calls.in_call());
    EXPECT_EQ(calls.current()->peer_addr(), second.addr);
    // The wait gives late events of the first call a chance to arrive. The history check has to
    // stay after it, or it would pass before such an event could add a line.
    EXPECT_TRUE(closed_by_controller(*first.far));
    // Nothing of the first call reaches the window any more.
    EXPECT_TRUE(reports.history.back().text.startsWith("Connected to "));
}

TEST_F(CallControllerTest, APeerThatClosesDuringTheCallEndsItAsLost) {
    RawCaller caller = raw_caller();
    start_active_call(caller);
    send_raw(*caller.far, encode_packet(DataPacketType::CHAT, "hello"));
    ASSERT_TRUE(wait_until([&] { return !reports.chats.isEmpty(); }));
    EXPECT_EQ(reports.chats, QStringList{"hello"});
    // Taken after the chat has arrived, so the lines written when the call began do not count and
    // exactly one line may come from the loss.
    const size_t history_before = reports.history.size();
    caller.far->close();

    ASSERT_TRUE(wait_until([&] { return calls.current() == nullptr; }, 10000));
    EXPECT_EQ(reports.last_phase(), Phase::Idle);
    ASSERT_EQ(reports.ending_calls.size(), 1u);
    EXPECT_NE(reports.ending_calls[0], nullptr);
    ASSERT_EQ(reports.history.size(), history_before + 1);
    const CallHistoryLine& line = reports.history.back();
    EXPECT_EQ(line.colour, "red");
    // The wording is left open; what counts is that history and status give the same reason.
    EXPECT_FALSE(line.text.isEmpty());
    EXPECT_EQ(reports.last_status(), QStringLiteral("Status: ❌  %1").arg(line.text));
}

// --- dialling ---------------------------------------------------------------------------

// A callee that listens on a loopback port; the raw end is taken once the dial connected.
struct RawCallee {
    RawCallee() {
        listener.bind("127.0.0.1", 0);
        // The kernel completes a connection into this backlog without accept() being called. That
        // is how a dial can reach RingingOut while the test's thread is still waiting in the event
        // loop, with the raw end taken only afterwards.
        listener.listen(1);
        listener.set_timeout(10.0);
        port = listener.local_address().port;
        addr = QStringLiteral("127.0.0.1:%1").arg(port);
    }
    Socket listener;
    int port = 0;
    QString addr;
    std::unique_ptr<Socket> far;
};

TEST_F(CallControllerTest, ADialEndsAsItsCalleeOrTheUserDecides) {
    struct Case {
        const char* name;
        // Runs once the dial has reached the callee (RingingOut) and ends the call.
        std::function<void(CallController&, RawCallee&)> then;
        QString status;                        // %1: the callee's address
        std::vector<CallHistoryLine> history;  // the lines it adds, the same
    };
    const QString disconnected = QStringLiteral("Status: Disconnected — listening on port %1").arg(LISTEN_PORT);
    const std::vector<Case> cases{
        {"answered, then hung up",
         [](CallController& c, RawCallee& callee) {
             // The callee's name is its answer: this packet turns RingingOut into an active call.
             send_raw(*callee.far, encode_packet(DataPacketType::NICKNAME, "Bob"));
             ASSERT_TRUE(wait_until([&] { return c.in_call(); }));
             c.hang_up();
         },
         disconnected,
         {{"🔓  Not encrypted", "orange"}, {"Connected to %1", "orange"}, {"Disconnected", "orange"}}},
        {"declined by the callee",
         [](CallController& c, RawCallee& callee) {
             // Closing before any packet was sent counts as a refusal, while the same close during
             // an active call is reported as a loss.
             callee.far->close();
             ASSERT_TRUE(wait_until([&] { return c.current() == nullptr; }, 10000));
         },
         "Status: ❌  Call declined or missed by %1",
         {{"Call declined or missed by %1", "red"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawCallee callee;
        calls.dial("127.0.0.1", callee.port, callee.addr);
        // No event loop has run since dial(), so the connect result cannot have been handled yet
        // and Dialling is still the last phase.
        EXPECT_EQ(reports.last_status(), QStringLiteral("Status: Connecting to %1…").arg(callee.addr));
        EXPECT_EQ(reports.phases.back(), std::make_pair(Phase::Dialling, callee.addr));
        ASSERT_TRUE(
            wait_until([&] { return calls.current() && calls.current()->state() == Call::State::RingingOut; }, 20000));
        EXPECT_EQ(reports.phases.back(), std::make_pair(Phase::RingingOut, callee.addr));
        EXPECT_EQ(reports.last_status(), QStringLiteral("Status: 📞  Ringing %1…").arg(callee.addr));
        callee.far = callee.listener.accept();
        const auto packet = read_packet(*callee.far);
        ASSERT_TRUE(packet.has_value());
        EXPECT_EQ(packet->second, "Ada");
        const size_t history_before = reports.history.size();

        c.then(calls, callee);
        EXPECT_EQ(calls.current(), nullptr);
        EXPECT_EQ(reports.last_phase(), Phase::Idle);
        // replace() is used in place of arg() because some of these texts have no %1, and arg()
        // prints a warning for those.
        EXPECT_EQ(reports.last_status(), QString(c.status).replace("%1", callee.addr));
        ASSERT_EQ(reports.history.size(), history_before + c.history.size());
        for (size_t i = 0; i < c.history.size(); ++i) {
            const CallHistoryLine& line = reports.history[history_before + i];
            EXPECT_EQ(line.text, QString(c.history[i].text).replace("%1", callee.addr));
            EXPECT_EQ(line.colour, c.history[i].colour);
        }
    }
}

TEST_F(CallControllerTest, HangingUpWhileDiallingCancels) {
    RawCallee callee;
    calls.dial("127.0.0.1", callee.port, callee.addr);
    ASSERT_NE(calls.current(), nullptr);
    ASSERT_EQ(calls.current()->state(), Call::State::Dialling);  // its result is queued to this thread
    calls.hang_up();
    EXPECT_EQ(reports.last_status(), "Status: Call cancelled");
    EXPECT_TRUE(reports.history.empty());
    EXPECT_EQ(calls.current(), nullptr);
    EXPECT_EQ(reports.last_phase(), Phase::Idle);
    // The late connect is closed, not kept.
    callee.far = callee.listener.accept();
    // The wait runs the event loop, which delivers the result queued before the hang-up.
    EXPECT_TRUE(closed_by_controller(*callee.far));
}

TEST_F(CallControllerTest, AFailedDialSaysWhyAndGoesIdle) {
    const int port = testing_support::free_tcp_port();  // nothing listens: refused
    const QString addr = QStringLiteral("127.0.0.1:%1").arg(port);
    calls.dial("127.0.0.1", port, addr);
    QString end_text;
    // Connecting after dial() is early enough: the result is queued to this thread, so the signal
    // cannot come before the loop runs in the wait below. The lambda writes to a local of this
    // test, and the call has ended before that local goes.
    QObject::connect(calls.current(), &Call::ended, &reports.context, [&](Call::EndReason reason, const QString& text) {
        EXPECT_EQ(reason, Call::EndReason::DialFailed);
        end_text = text;
    });
    ASSERT_TRUE(wait_until([&] { return calls.current() == nullptr; }, 20000));
    ASSERT_FALSE(end_text.isEmpty());
    EXPECT_EQ(reports.last_status(), QStringLiteral("Status: %1").arg(end_text));
    EXPECT_EQ(reports.last_phase(), Phase::Idle);
    EXPECT_TRUE(reports.history.empty());
}

TEST_F(CallControllerTest, EndAllLetsGoOfTheRingAndTheCallWithoutAWord) {
    RawCaller active = raw_caller();
    start_active_call(active);
    RawCaller ringing = raw_caller();
    take(ringing);
    const QStringList statuses = reports.statuses;
    const size_t phases = reports.phases.size();
    const size_t history = reports.history.size();

    calls.end_all();
    EXPECT_EQ(reports.rings_ended, 1);
    // One call ending for the active call and one ring end for the other: a caller that only rings
    // is not reported as a call ending.
    EXPECT_EQ(reports.ending_calls.size(), 1u);
    EXPECT_EQ(calls.current(), nullptr);
    EXPECT_EQ(calls.ringing(), nullptr);
    // The lists are compared before the far ends are waited for, so this covers what end_all()
    // itself reports: no status, no phase change and no history line, although an active call was
    // dropped.
    EXPECT_EQ(reports.statuses, statuses);
    EXPECT_EQ(reports.phases.size(), phases);
    EXPECT_EQ(reports.history.size(), history);
    EXPECT_TRUE(closed_by_controller(*active.far));
    EXPECT_TRUE(closed_by_controller(*ringing.far));
}

TEST_F(CallControllerTest, FiguresAreReadOnlyWhileAnActiveCallHasItsMedia) {
    std::vector<CallFigureSnapshot> snapshots;
    QObject::connect(&calls, &CallController::figures_sampled, &reports.context,
                     [&](const CallFigureSnapshot& s) { snapshots.push_back(s); });
    calls.sample_figures();  // idle
    RawCaller caller = raw_caller();
    start_active_call(caller);
    const QStringList statuses = reports.statuses;
    calls.sample_figures();                   // no media yet
    HardwareManager devices(/*defer=*/true);  // nothing detected: no camera, microphone or speaker
    calls.current()->start_media(devices, /*muted=*/false, /*video_enabled=*/true, std::make_shared<CallRecorder>());
    ASSERT_TRUE(calls.current()->media_running());
    calls.sample_figures();  // the first reading of the call only takes its counts
    calls.sample_figures();

    // Each sample emits one snapshot, running or not: idle, active without media, first reading,
    // second reading.
    ASSERT_EQ(snapshots.size(), 4u);
    EXPECT_FALSE(snapshots[0].running);
    EXPECT_FALSE(snapshots[1].running);
    EXPECT_TRUE(snapshots[2].running);
    // A rate needs two readings to subtract, so the connection figures are missing from the first
    // one and present in the next.
    EXPECT_FALSE(snapshots[2].connection.has_value());
    EXPECT_TRUE(snapshots[3].running);
    ASSERT_TRUE(snapshots[3].connection.has_value());
    // With no camera or microphone there may be nothing to send, so zero is accepted here.
    EXPECT_GE(snapshots[3].connection->sent_kbit_per_s, 0.0);
    EXPECT_EQ(snapshots[3].connection->received_kbit_per_s, 0.0);  // the raw peer sends nothing
    // Nothing arrives at all: a silent peer is not a slow link.
    EXPECT_EQ(reports.statuses, statuses);

    calls.end_all();
    calls.sample_figures();
    ASSERT_EQ(snapshots.size(), 5u);
    EXPECT_FALSE(snapshots[4].running);
}

// A peer may send Opus frames of any length Opus has (2.5 to 120 ms), not only the 20 ms
// Vostrel sends. The judgement "too slow for audio" counts the sound that arrived each
// second, not the frames: whole seconds of long frames never raise it, and a peer that
// sends too little sound in long frames still does.
TEST_F(CallControllerTest, TooSlowForAudioCountsTheSoundOfFramesOfAnyLength) {
    struct Case {
        const char* name;
        double frame_ms;
        double sound_per_second_ms;  // what the peer sends in each second
        bool warned;
    };
    // The amounts are whole numbers of frames: 1020 ms is 17 frames of 60 ms, 1080 ms is 9 of 120
    // ms and 1000 ms is 400 of 2.5 ms. Sixteen frames of 60 ms would be 960 ms, short of a full
    // second. The last case sends 8 frames, 480 ms.
    const std::vector<Case> cases{
        {"20 ms frames", 20, 1000, false},
        {"60 ms frames", 60, 1020, false},
        {"120 ms frames", 120, 1080, false},
        {"2.5 ms frames", 2.5, 1000, false},
        {"60 ms frames, half the sound", 60, 480, true},
    };
    const QString warning = QStringLiteral("Status: ⚠️  Network too slow for audio");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int error = OPUS_OK;
        OpusEncoder* encoder = opus_encoder_create(VOICE_SAMPLE_RATE, 1, OPUS_APPLICATION_VOIP, &error);
        ASSERT_EQ(error, OPUS_OK);
        // At 48000 samples a second this gives 120 samples for 2.5 ms and 5760 for 120 ms.
        const int frame_samples = int(std::lround(c.frame_ms * VOICE_SAMPLE_RATE / 1000));
        std::vector<float> tone(static_cast<size_t>(frame_samples));
        // The sequence number and the sample clock live outside the lambda, so they run on from
        // one second to the next and the call receives one unbroken stream and tone.
        uint16_t sequence = 0;
        long long sample_clock = 0;
        // One second of the peer's sound, as MEDIA payloads of one Opus frame each.
        const auto one_second = [&](Call& call) {
            const int frames = int(std::lround(c.sound_per_second_ms / c.frame_ms));
            for (int i = 0; i < frames; ++i) {
                for (float& v : tone) v = 0.3f * float(std::sin(2 * M_PI * 440.0 * double(sample_clock++) / 48000.0));
                unsigned char packet[MAX_OPUS_PACKET_BYTES];
                const int bytes = opus_encode_float(encoder, tone.data(), frame_samples, packet, sizeof packet);
                ASSERT_GT(bytes, 0);
                QByteArray payload;
                append_media_chunk(payload, OPUS_CHUNK_TAG,
                                   opus_chunk_data(sequence++, QByteArrayView(packet, qsizetype(bytes))));
                // The payload goes straight to the call, past the socket, so all of the second's
                // sound has been handed over when the next sample is taken.
                call.handle_incoming_media(payload);
            }
        };

        RawCaller caller = raw_caller();
        start_active_call(caller);
        HardwareManager devices(/*defer=*/true);
        calls.current()->start_media(devices, /*muted=*/false, /*video_enabled=*/true,
                                     std::make_shared<CallRecorder>());
        ASSERT_TRUE(calls.current()->media_running());
        const qsizetype statuses_before = reports.statuses.size();
        calls.sample_figures();  // takes the counts
        for (int second = 0; second < 4; ++second) {
            one_second(*calls.current());
            calls.sample_figures();
        }
        const long long heard_ms = calls.current()->figures().received_audio_ms;
        // Four seconds were fed in, and the count may differ by one frame at most: 4080 ms give or
        // take 60 for the 60 ms frames, 1920 ms give or take 60 for half the sound.
        EXPECT_NEAR(double(heard_ms), 4 * c.sound_per_second_ms, c.frame_ms);
        bool warned = false;
        // All statuses since the media started are searched, not just the last, because another
        // status may have followed the warning.
        for (qsizetype i = statuses_before; i < reports.statuses.size(); ++i) {
            warned = warned || reports.statuses[i].startsWith(warning);
        }
        EXPECT_EQ(warned, c.warned) << reports.statuses.mid(statuses_before).join(" | ").toStdString();
        calls.end_all();
        opus_encoder_destroy(encoder);
    }
}

// A self-call of an older version kept this installation's own key as a peer; every real
// call from that address would then have shown "Key changed!".
TEST_F(CallControllerTest, ThisInstallationsOwnKeyIsDroppedFromTheKnownPeersAtStart) {
    const std::shared_ptr<const Identity> own = Identity::generate();
    const std::shared_ptr<const Identity> alice = Identity::generate();
    const QDateTime when = QDateTime::currentDateTimeUtc();
    // The own key can be recognised only once both the identity and the list are there, so the
    // removal has to work from whichever setter is called second.
    for (const bool key_first : {true, false}) {
        SCOPED_TRACE(key_first ? "the key is set first" : "the list is set first");
        QTemporaryDir home;
        const QString path = home.path() + QStringLiteral("/known_peers.json");
        {
            KnownPeers old(path);
            // The entries are written by an object of their own, which is gone before the
            // controller's list is loaded from the same path.
            ASSERT_TRUE(old.remember(own->key_hash(), own->public_key(), QStringLiteral("127.0.0.1"),
                                     QStringLiteral("Bob"), when));
            ASSERT_TRUE(old.remember(alice->key_hash(), alice->public_key(), QStringLiteral("127.0.0.1:8765"),
                                     QStringLiteral("Alice"), when));
        }
        CallController controller(environment());
        auto peers = std::make_unique<KnownPeers>(path);
        ASSERT_TRUE(peers->load());
        if (key_first) controller.set_identity(own);
        controller.set_known_peers(std::move(peers));
        if (!key_first) controller.set_identity(own);

        EXPECT_FALSE(controller.known_peers()->find(own->key_hash()));
        EXPECT_TRUE(controller.known_peers()->find(alice->key_hash()));
        // A new object reads the file again, so the check does not depend on the list the
        // controller holds in memory.
        KnownPeers on_disk(path);
        ASSERT_TRUE(on_disk.load());
        EXPECT_FALSE(on_disk.find(own->key_hash())) << "removed from the file too";
        // One entry is left, the other peer's: the removal took nothing else with it.
        EXPECT_EQ(on_disk.peers().size(), 1u);
    }
}

}  // namespace
