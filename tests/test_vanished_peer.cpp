// Fault injection: the peer's machine vanishes in the middle of a call. Unlike a killed
// process (test_peer_loss), nothing closes the connection and no packet ever comes
// back: the window learns of it only from TCP itself, through keep-alive when the call
// is silent, through the retransmission time-out when media is in flight.
//
// Each case runs in a sandbox of its own: the program runs the case again in a new user
// and network namespace, where the window has a veth link to a second namespace that
// holds the peer (vanishing_peer_child). The peer's end of that link going down is its
// machine vanishing. The host's network is never touched. Where namespaces cannot be
// made (an unprivileged machine without user namespaces), the cases are skipped.

#include "devices/hardware_manager.h"
#include "net/wire_protocol.h"
#include "tests/call_fixture.h"
#include "tests/support/synthetic_camera.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

using namespace call_fixture;
using testing_support::ConsoleLog;
using testing_support::wait_until;

namespace {

const char* const SANDBOX_VARIABLE = "VOSTREL_NETNS_SANDBOX";
const QString SYNTHETIC_ENTRY = QStringLiteral("Camera 0 [0]");
constexpr int PEER_PORT = 8765;  // where the peer listens when the window dials it

// A pause of the GUI thread longer than this is a frozen window. The window's own
// blocking waits (the 2 s probe peek, the 2 s wait for a reader) are longer, and a send
// that the vanished peer never drains would hold it for minutes.
constexpr qint64 FROZEN_MS = 1500;
// A hang-up that waited for the send held by the vanished peer would last as long as TCP
// retransmits (minutes); the window's own waits while it tears a call down are 2 s for
// the reader and 1 s for the media thread.
constexpr qint64 HELD_SEND_MS = 30000;

bool in_sandbox() { return qEnvironmentVariable(SANDBOX_VARIABLE) == QLatin1String("1"); }

// Runs a tool to its end; empty when it succeeded, else what went wrong.
QString run_tool(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(10000)) return program + QStringLiteral(": ") + p.errorString();
    if (!p.waitForFinished(30000)) return program + QStringLiteral(" ") + args.join(' ') + QStringLiteral(": hangs");
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        return program + QStringLiteral(" ") + args.join(' ') + QStringLiteral(": ") +
               QString::fromLocal8Bit(p.readAll()).trimmed();
    }
    return {};
}

// Outside the sandbox: runs the current test case again in a new user and network
// namespace, its output passed through, and takes over its verdict.
void run_case_in_sandbox(int timeout_ms) {
    const QString probe = run_tool(QStringLiteral("unshare"), {"--user", "--map-root-user", "--net", "true"});
    if (!probe.isEmpty()) {
        GTEST_SKIP() << "cannot make a user and network namespace here (" << probe.toStdString()
                     << "); the vanished-peer cases need them";
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString filter = QStringLiteral("--gtest_filter=%1.%2").arg(info->test_suite_name(), info->name());

    QProcess inner;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(SANDBOX_VARIABLE), QStringLiteral("1"));
    inner.setProcessEnvironment(env);
    inner.setProcessChannelMode(QProcess::MergedChannels);
    QByteArray output;
    QObject::connect(&inner, &QProcess::readyRead, [&] {
        const QByteArray more = inner.readAll();
        output += more;
        std::cout << more.constData() << std::flush;
    });
    inner.start(QStringLiteral("unshare"),
                {"--user", "--map-root-user", "--net", "--", QCoreApplication::applicationFilePath(), filter});
    ASSERT_TRUE(inner.waitForStarted(10000)) << inner.errorString().toStdString();
    const bool ended = inner.waitForFinished(timeout_ms);
    if (!ended) inner.kill();
    inner.waitForFinished(10000);
    output += inner.readAll();
    ASSERT_TRUE(ended) << "the sandboxed case did not end within " << timeout_ms / 1000 << " s";
    if (output.contains("[  SKIPPED ] 1 test")) GTEST_SKIP() << "skipped inside the sandbox (see its output above)";
    EXPECT_EQ(inner.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(inner.exitCode(), 0);
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << "the sandboxed case did not pass (see its output above)";
}

// The GUI thread's pulse: a timer that fires every 20 ms whenever the event loop gets
// to run. The longest pause between two beats is the longest the window was frozen.
class Heartbeat {
public:
    Heartbeat() {
        QObject::connect(&timer_, &QTimer::timeout, [this] { beat(); });
        timer_.start(20);
        restart();
    }
    // Measures from now on.
    void restart() {
        clock_.start();
        last_ = 0;
        longest_ = 0;
    }
    qint64 longest_pause_ms() const { return std::max(longest_, clock_.elapsed() - last_); }
    double seconds() const { return double(clock_.elapsed()) / 1000.0; }

private:
    void beat() {
        const qint64 now = clock_.elapsed();
        longest_ = std::max(longest_, now - last_);
        last_ = now;
    }
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
};

// The peer's machine: the peer child in a network namespace of its own, joined to the
// window's namespace by a veth pair on the subnet 10.77.<link>.0/24. Inside the sandbox only.
class PeerMachine {
public:
    explicit PeerMachine(int link)
        : window_if_(QStringLiteral("vw%1").arg(link)),
          peer_if_(QStringLiteral("vp%1").arg(link)),
          window_ip_(QStringLiteral("10.77.%1.1").arg(link)),
          peer_ip_(QStringLiteral("10.77.%1.2").arg(link)) {}

    ~PeerMachine() {
        if (child_.state() != QProcess::NotRunning) {
            child_.kill();  // its namespace, and the link with it, go when it does
            child_.waitForFinished(10000);
        }
    }

    const QString& window_ip() const { return window_ip_; }
    const QString& peer_ip() const { return peer_ip_; }

    // Starts the peer child ("dial" or "answer" the window at window_port / on peer_port)
    // in a new network namespace and wires the link. Empty on success, else what failed.
    QString start(const QString& mode, int port) {
        const QString host = mode == QLatin1String("dial") ? window_ip_ : peer_ip_;
        child_.start(QStringLiteral("unshare"), {"--net", "--", QStringLiteral(VANISHING_PEER_CHILD_PATH), mode, host,
                                                 QString::number(port), QStringLiteral("Faraway")});
        if (!child_.waitForStarted(10000)) return QStringLiteral("peer child: ") + child_.errorString();
        // "waiting" comes from the child itself, so its namespace exists by then.
        if (!expect_line("waiting", 20000)) return QStringLiteral("peer child did not start: ") + stderr_text();
        const QString pid = QString::number(child_.processId());
        const QStringList in_peer{"--target", pid, "--net", "--", "ip"};
        for (const auto& [program, args] : std::initializer_list<std::pair<QString, QStringList>>{
                 {"ip", {"link", "set", "lo", "up"}},
                 {"ip", {"link", "add", window_if_, "type", "veth", "peer", "name", peer_if_, "netns", pid}},
                 {"ip", {"addr", "add", window_ip_ + "/24", "dev", window_if_}},
                 {"ip", {"link", "set", window_if_, "up"}},
                 {"nsenter", in_peer + QStringList{"addr", "add", peer_ip_ + "/24", "dev", peer_if_}},
                 {"nsenter", in_peer + QStringList{"link", "set", peer_if_, "up"}},
             }) {
            if (QString problem = run_tool(program, args); !problem.isEmpty()) return problem;
        }
        child_.write("go\n");
        if (mode == QLatin1String("answer") && !expect_line("listening", 20000)) {
            return QStringLiteral("peer child does not listen: ") + stderr_text();
        }
        return {};
    }

    // True once the child has the window's nickname: the call is up at both ends.
    bool wait_until_ready() { return expect_line("ready", 30000); }

    // The machine is gone: its end of the link goes dead and the peer is frozen, so that
    // nothing of it ever answers again, not even a reset.
    QString vanish() {
        const QString problem = run_tool(
            QStringLiteral("nsenter"),
            {"--target", QString::number(child_.processId()), "--net", "--", "ip", "link", "set", peer_if_, "down"});
        ::kill(static_cast<pid_t>(child_.processId()), SIGSTOP);
        return problem;
    }

private:
    bool expect_line(const QByteArray& line, int timeout_ms) {
        bool seen = false;
        wait_until(
            [&] {
                while (child_.canReadLine()) seen = seen || child_.readLine().trimmed() == line;
                return seen || child_.state() == QProcess::NotRunning;
            },
            timeout_ms);
        return seen;
    }
    QString stderr_text() { return QString::fromLocal8Bit(child_.readAllStandardError()); }

    QString window_if_, peer_if_, window_ip_, peer_ip_;
    QProcess child_;
};

// Chooses the devices of a window's next call (after its start-up detection).
void use_devices(Vostrel& w, const QString& camera) {
    testing_support::use_devices(w, camera, NO_MICROPHONE, NO_SPEAKER);
}

// Sets up a call between the window and the peer machine; the window dials or answers.
void start_call(Vostrel& w, PeerMachine& peer, bool window_dials) {
    const QString problem = peer.start(window_dials ? "answer" : "dial", window_dials ? PEER_PORT : w.listening_port());
    if (problem.contains(QLatin1String("Operation not permitted"))) {
        GTEST_SKIP() << "no veth link in this namespace: " << problem.toStdString();
    }
    ASSERT_TRUE(problem.isEmpty()) << problem.toStdString() << " (iproute2 and util-linux: scripts/deps.sh test)";
    if (window_dials) {
        w.calls().set_identity(nullptr);  // the peer speaks only the original format: no handshake
        w.ui().peer_ip_input->setText(peer.peer_ip());
        w.ui().peer_port_input->setText(QString::number(PEER_PORT));
        QTest::mouseClick(w.ui().connect_button, Qt::LeftButton);
    }
    ASSERT_TRUE(peer.wait_until_ready());
    ASSERT_TRUE(wait_until([&] { return w.peer_nickname() == "Faraway"; }, 20000));
    ASSERT_TRUE(in_call(w));
}

// True once the media thread has gone three seconds without finishing a pass: it is
// held in a send that the vanished peer never acknowledges (the send buffer is full).
// The call's sender sees nothing acknowledged for over 3 s: the link is dead to it.
// Until the current call's sends have stalled; false if the call ends first.
bool wait_for_stalled_sends(const Vostrel& w, int timeout_ms) {
    const QPointer<Call> call = w.calls().current();
    return wait_until([&] { return call && call->figures().sender.stalled_ms > 3000; }, timeout_ms);
}

// The pictures the current call has sent so far.
long long frames_sent(const Vostrel& w) {
    const Call* call = w.calls().current();
    return call ? call->figures().sent_frames : 0;
}

void report(const char* name, double value, const char* unit) {
    std::printf("%s %.1f %s\n", name, value, unit);
    std::fflush(stdout);
    ::testing::Test::RecordProperty(name, QString::number(value, 'f', 1).toStdString());
}

struct Role {
    const char* name;
    bool window_dials;  // outbound: one-hour send time-out; answered: sends wait without limit
};

// Media in flight when the peer vanishes: the media thread fills the send buffer and
// stays held in a send, the window goes on running, and Hang Up ends the call at once
// and leaves the window idle and listening.
TEST(VanishedPeer, WindowKeepsRunningAndHangUpEndsTheCall) {
    if (!in_sandbox()) return run_case_in_sandbox(400000);
    const std::vector<Role> roles{{"window dials", true}, {"window answers", false}};
    SyntheticCameraInstall camera;
    ConsoleLog log;
    auto w = open_window(log, true);
    use_devices(*w, SYNTHETIC_ENTRY);
    int link = 0;
    for (const Role& role : roles) {
        SCOPED_TRACE(role.name);
        PeerMachine peer(++link);
        start_call(*w, peer, role.window_dials);
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(w->calls().current()->figures().streamer.running);
        ASSERT_TRUE(wait_until([&] { return frames_sent(*w) >= 10; }, 20000));

        Heartbeat heartbeat;
        ASSERT_TRUE(peer.vanish().isEmpty());
        ASSERT_TRUE(w->calls().current()->figures().sender.running);
        ASSERT_TRUE(wait_for_stalled_sends(*w, 180000)) << "frames sent: " << frames_sent(*w);
        report("outage_until_sends_stall", heartbeat.seconds(), "s");
        EXPECT_TRUE(in_call(*w));
        EXPECT_LT(heartbeat.longest_pause_ms(), FROZEN_MS) << "over " << heartbeat.seconds() << " s of outage";

        // A chat line during the outage gives up instead of waiting with the held media
        // send; the line stays in the input and the call goes on.
        w->ui().chat_input->setText(QStringLiteral("are you there?"));
        heartbeat.restart();
        QTest::mouseClick(w->ui().send_button, Qt::LeftButton);
        report("chat_send_blocks_window", double(heartbeat.longest_pause_ms()) / 1000.0, "s");
        EXPECT_LT(heartbeat.longest_pause_ms(), HELD_SEND_MS) << "Send waited for the held media send";
        EXPECT_EQ(w->ui().status_label->text(),
                  QStringLiteral("Status: ❌  Send error: timed out waiting for the connection"));
        EXPECT_EQ(w->ui().chat_input->text(), QStringLiteral("are you there?"));
        EXPECT_TRUE(in_call(*w));

        const int stopped_before = log.count("SocketListener: stopped");
        heartbeat.restart();
        QTest::mouseClick(w->ui().disconnect_button, Qt::LeftButton);
        const qint64 hang_up_ms = heartbeat.longest_pause_ms();
        report("hang_up_blocks_window", double(hang_up_ms) / 1000.0, "s");
        EXPECT_LT(hang_up_ms, HELD_SEND_MS) << "Hang Up waited for the held send";
        EXPECT_FALSE(in_call(*w));
        // The reader, woken by the close, has ended; a loss report it sent must not
        // replace the hang-up.
        ASSERT_TRUE(wait_until([&] { return log.count("SocketListener: stopped") > stopped_before; }, 10000));
        QCoreApplication::processEvents();
        EXPECT_EQ(w->ui().status_label->text(),
                  QStringLiteral("Status: Disconnected — listening on port %1").arg(w->listening_port()));
        EXPECT_EQ(last_line(w->ui().chat_history).text, QStringLiteral("--- Disconnected ---"));
        EXPECT_EQ(last_line(w->ui().chat_history).color, QColor(QStringLiteral("orange")));
        EXPECT_EQ(w->calls().current(), nullptr);
        expect_idle(*w);
    }

    // Still listening: the next caller gets through.
    auto next = raw_caller(*w, encode_packet(DataPacketType::NICKNAME, "Next"));
    ASSERT_TRUE(wait_until([&] { return w->peer_nickname() == "Next"; }, 20000));
    EXPECT_TRUE(in_call(*w));
    QTest::mouseClick(w->ui().disconnect_button, Qt::LeftButton);
}

// A silent call (no camera, no microphone at either end) whose peer vanishes: only TCP
// keep-alive can notice, after 30 s of idle time and nine unanswered probes 10 s apart.
// The call then ends with the loss report, the window running all along.
TEST(VanishedPeer, SilentCallEndsThroughKeepAlive) {
    if (!in_sandbox()) return run_case_in_sandbox(400000);
    ConsoleLog log;
    auto w = open_window(log, true);
    use_devices(*w, NO_CAMERA);
    PeerMachine peer(1);
    // Answering: the accepted connection has no time-outs left, keep-alive is all there is.
    start_call(*w, peer, false);
    if (IsSkipped() || HasFatalFailure()) return;

    Heartbeat heartbeat;
    ASSERT_TRUE(peer.vanish().isEmpty());
    ASSERT_TRUE(wait_until([&] { return !in_call(*w); }, 300000))
        << "still in the call after " << heartbeat.seconds() << " s";
    report("keepalive_end_after_vanish", heartbeat.seconds(), "s");
    EXPECT_LT(heartbeat.longest_pause_ms(), FROZEN_MS);
    const QString reason = QStringLiteral("Connection lost: TimeoutError");
    EXPECT_EQ(w->ui().status_label->text(), QStringLiteral("Status: ❌  %1").arg(reason));
    EXPECT_EQ(last_line(w->ui().chat_history).text, QStringLiteral("--- %1 ---").arg(reason));
    EXPECT_EQ(last_line(w->ui().chat_history).color, QColor(QStringLiteral("red")));
    expect_idle(*w);
}

// Media in flight when the peer vanishes and nobody hangs up: keep-alive never probes
// while data waits for an acknowledgement, and the media thread is held in a send once the
// send buffer is full (within a minute). The connection's limit on unacknowledged data
// (as long as keep-alive takes, two minutes) ends the call; with the system's 15
// retransmissions alone it would take a quarter of an hour. Which report the window shows
// depends on which of the two waiting threads the system hands its error to: when the
// reader gets it, TimeoutError (or OSError, "No route to host", once neighbour discovery
// has failed on the link); when the media thread gets it, the reader finds the stream
// ended and the report reads ConnectionError, as if the peer had hung up. The case
// asserts only that the call ends.
TEST(VanishedPeer, MediaInFlightEndsWithinTheUnacknowledgedDataLimit) {
    if (!in_sandbox()) return run_case_in_sandbox(400000);
    SyntheticCameraInstall camera;
    ConsoleLog log;
    auto w = open_window(log, true);
    use_devices(*w, SYNTHETIC_ENTRY);
    PeerMachine peer(1);
    start_call(*w, peer, true);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(w->calls().current()->figures().streamer.running);
    ASSERT_TRUE(wait_until([&] { return frames_sent(*w) >= 10; }, 20000));

    Heartbeat heartbeat;
    ASSERT_TRUE(peer.vanish().isEmpty());
    ASSERT_TRUE(w->calls().current()->figures().sender.running);
    ASSERT_TRUE(wait_for_stalled_sends(*w, 90000));
    report("outage_until_sends_stall", heartbeat.seconds(), "s");
    ASSERT_TRUE(in_call(*w)) << "ended before the send buffer was full";
    ASSERT_TRUE(wait_until([&] { return !in_call(*w); }, 300000))
        << "still in the call after " << heartbeat.seconds() << " s";
    report("media_call_end_after_vanish", heartbeat.seconds(), "s");
    EXPECT_LT(heartbeat.longest_pause_ms(), FROZEN_MS);
    const QString status = w->ui().status_label->text();
    std::printf("loss_report \"%s\"\n", status.toStdString().c_str());
    ::testing::Test::RecordProperty("loss_report", status.toStdString());
    // The held media send, not the reader, may be the one told why the connection died
    // (timed out, or the host unreachable that TCP kept from its retransmissions); the
    // report must name that reason either way, never a hang-up.
    EXPECT_TRUE(status == QStringLiteral("Status: ❌  Connection lost: TimeoutError") ||
                status == QStringLiteral("Status: ❌  Connection lost: OSError"))
        << status.toStdString();
    EXPECT_EQ(last_line(w->ui().chat_history).color, QColor(QStringLiteral("red")));
    // No send is held any more: the call's send queue keeps what waits in the kernel small,
    // so the loss reaches the window through the reader alone.
    EXPECT_EQ(w->calls().current(), nullptr);
    expect_idle(*w);
}

}  // namespace
