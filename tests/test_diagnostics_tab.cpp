// The Diagnostics tab in the real window under the offscreen platform: its widgets, the
// self-test and the reachability test against loopback listeners, the network report and
// the "Refresh IPs" button of the Connection tab. All traffic stays on 127.0.0.1.

#include "app/constants.h"
#include "app/vostrel.h"
#include "diagnostics/common_issues_view.h"
#include "diagnostics/firewall_advice.h"
#include "diagnostics/local_addresses.h"
#include "diagnostics/network_report.h"
#include "net/server_listener.h"
#include "tests/call_fixture.h"
#include "tests/support/netns_sandbox.h"
#include "tests/support/test_support.h"

#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

namespace {

QSettings store() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QString::fromLatin1(ORG_NAME),
                     QString::fromLatin1(APP_NAME));
}

// The window listens on the stored port; each test gives it one of its own.
int use_server_port(int port) {
    store().setValue("server_port", port);
    return port;
}

int another_free_port(int taken) {
    int port = testing_support::free_tcp_port();
    while (port == taken) port = testing_support::free_tcp_port();
    return port;
}

QPushButton* button(QWidget* root, const QString& text) {
    for (auto* b : root->findChildren<QPushButton*>()) {
        if (b->text() == text) return b;
    }
    ADD_FAILURE() << "no button " << text.toStdString();
    return nullptr;
}

// Clicks the button and returns the label's text as it was while the operation blocked
// (the operation lets the event loop run once before it waits).
QString click_and_catch_progress(QPushButton* b, QLabel* label) {
    // Shared: when the operation never lets the events run, the timer fires later.
    auto progress = std::make_shared<QString>("<events never processed>");
    QTimer::singleShot(0, label, [progress, label] { *progress = label->text(); });
    b->click();
    return *progress;
}

// The self-test runs beside the window: its result replaces "Testing…" later.
QString click_and_wait_for_self_test(QPushButton* b, QLabel* label) {
    b->click();
    testing_support::wait_until([&] { return label->text() != QStringLiteral("Testing…"); }, 10000);
    return label->text();
}

// The reachability test runs beside the window: its result replaces "Testing …" later.
QString click_and_wait_for_reach(QPushButton* b, QLabel* label, QString* progress = nullptr) {
    b->click();
    if (progress) *progress = label->text();
    testing_support::wait_until([&] { return !label->text().startsWith(QStringLiteral("Testing ")); }, 20000);
    return label->text();
}

std::shared_ptr<Socket> listening(int port, int backlog = 5) {
    auto s = std::make_shared<Socket>();
    s->bind("127.0.0.1", port);
    s->listen(backlog);
    return s;
}

// A listener that never accepts and whose backlog is full: the system drops further
// connection requests, so a connect gets no answer and times out.
struct FullBacklog {
    std::shared_ptr<Socket> listener;
    std::vector<std::unique_ptr<Socket>> queued;
    bool full = false;

    explicit FullBacklog(int port) : listener(listening(port, 0)) {
        for (int i = 0; i < 64 && !full; ++i) {
            auto c = std::make_unique<Socket>();
            c->set_timeout(1.0);
            try {
                c->connect("127.0.0.1", port);
                queued.push_back(std::move(c));
            } catch (const SocketError& e) {
                if (e.kind() != SocketErrorKind::TimedOut) throw;
                full = true;
            }
        }
    }
};

// A host name the resolver rejects by itself (a label longer than 63 characters), so the
// lookup fails without a query leaving the machine.
const QString UNRESOLVABLE_HOST = QString(64, 'x') + ".invalid";

// --- the tab --------------------------------------------------------------------------

TEST(DiagnosticsTab, GroupsLabelsAndButtons) {
    const int port = use_server_port(testing_support::free_tcp_port());
    Vostrel w;
    w.show();
    w.ui().tabs->setCurrentIndex(3);
    QWidget* page = w.ui().tabs->widget(3);

    EXPECT_EQ(page->layout()->contentsMargins(), QMargins(0, 0, 0, 0));
    auto* scroll = page->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_TRUE(scroll->widgetResizable());
    EXPECT_EQ(scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    QStringList titles;
    QGroupBox* winsock_group = nullptr;
    for (auto* g : page->findChildren<QGroupBox*>()) {
        // A group title shows "&&" as "&" (a single "&" would vanish as a shortcut marker).
        titles << QString(g->title()).replace("&&", "&");
        EXPECT_EQ(g->title().count('&') % 2, 0) << "a lone & in " << g->title().toStdString();
        if (g->title().startsWith("Windows"))
            winsock_group = g;
        else
            EXPECT_TRUE(g->isVisible()) << g->title().toStdString();
    }
    EXPECT_EQ(titles, QStringList({"Step 1 — Test Your Own Server", "Step 2 — Test Peer Reachability",
                                   "Step 3 — Network Info & Subnet Check", "Encryption", "Common Issues",
                                   "Windows — Repair Winsock  (fixes WinError 10013)"}));
    ASSERT_NE(winsock_group, nullptr);
    EXPECT_FALSE(winsock_group->isVisible()) << "the repair is offered on Windows only";

    EXPECT_EQ(w.ui().selftest_result->text(), "Result: not run yet");
    EXPECT_EQ(w.ui().reach_result->text(), "Result: not run yet");
    EXPECT_EQ(w.ui().winsock_result->text(), "");
    EXPECT_EQ(w.ui().netinfo_label->font().family(), "Courier");
    EXPECT_EQ(w.ui().netinfo_label->font().pointSize(), 9);
    // Only the five result labels wrap.
    const QList<QLabel*> results{w.ui().selftest_result, w.ui().reach_result, w.ui().netinfo_label,
                                 w.ui().encryption_result, w.ui().winsock_result};
    for (auto* label : page->findChildren<QLabel*>()) {
        EXPECT_EQ(label->wordWrap(), results.contains(label)) << label->text().toStdString();
    }

    for (const char* text : {"Run Self-Test  (connect to localhost)",
                             "Test Peer Port  (uses IP / Port from Connection tab)", "Refresh Network Info"}) {
        auto* b = button(page, text);
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(b->styleSheet().contains("background-color: #0d7377;")) << text;
    }
    auto* repair = button(page, "Repair Winsock + Prompt Reboot  (Windows only)");
    ASSERT_NE(repair, nullptr);
    EXPECT_TRUE(repair->styleSheet().contains("background-color: #8B0000;"));

    auto* issues = page->findChild<CommonIssuesView*>();
    ASSERT_NE(issues, nullptr);
    EXPECT_TRUE(issues->isReadOnly());
    EXPECT_EQ(issues->maximumHeight(), 220);
    const QString plain = issues->toPlainText();
    EXPECT_TRUE(plain.startsWith("ℹ️ Not on the same VPN (most common!)\n")) << plain.toStdString();
    EXPECT_FALSE(plain.contains("❌")) << "advice is no finding: " << plain.toStdString();
    EXPECT_TRUE(
        plain.contains("Use the VPN IP shown in \"Your IPs\" in the Connection tab — not your LAN or public IP."));
    EXPECT_TRUE(plain.endsWith("Change the Listen Port in the Connection tab and click Apply Port."));
    // Written for this platform; on Linux for the firewall found active once the tab is seen,
    // naming the port this instance listens on.
    if (host_platform() == HostPlatform::Linux) {
        ASSERT_TRUE(
            testing_support::wait_until([&] { return issues->firewall() != LinuxFirewall::NotChecked; }, 20000));
    }
    QTextEdit expected;
    expected.setHtml(common_issues_html(host_platform(), issues->firewall(), port));
    EXPECT_EQ(issues->toPlainText(), expected.toPlainText());
    if (host_platform() == HostPlatform::Linux) {
        EXPECT_FALSE(issues->toPlainText().contains("netsh"));
        EXPECT_FALSE(issues->toPlainText().contains("Looking for an active firewall"));
    }
}

// --- network report -------------------------------------------------------------------

TEST(DiagnosticsReport, FirstReportShowsNoPeerAndTheServerAsItWas) {
    const int port = use_server_port(testing_support::free_tcp_port());
    Vostrel w;
    const QStringList lines = w.ui().netinfo_label->text().split('\n');
    ASSERT_GE(lines.size(), 8);
    EXPECT_EQ(lines.first(), "=== Your Network Interfaces ===");
    EXPECT_TRUE(lines.contains("  (enter a peer IP in the Connection tab to check)"));
    // The report reads the listener's own state, which its thread sets: on a loaded
    // machine the port may already be open by the time the window builds its first
    // report. Either way the line says what was true then, never a failure.
    const QString starting = QString("  ⏳  Port %1 — server starting…").arg(port);
    const QString listening = QString("  ✅  Port %1 — server listening").arg(port);
    EXPECT_TRUE(lines.last() == starting || lines.last() == listening) << lines.last().toStdString();
    if (lines.last() == listening) {
        EXPECT_TRUE(w.listener()->is_listening());
    }
    // The listener's report brings the line to "listening" when the tab is refreshed.
    ASSERT_TRUE(testing_support::wait_until([&] { return w.listener()->is_listening(); }, 5000));
    w.refresh_netinfo();
    EXPECT_EQ(w.ui().netinfo_label->text().split('\n').last(), listening);
}

TEST(DiagnosticsReport, RefreshReadsThePeerFieldAndAFreshAddressList) {
    const int port = use_server_port(testing_support::free_tcp_port());
    Vostrel w;
    const QString first = get_all_local_ips().first();
    const LocalAddress described = describe_local_addresses({first}, interface_addresses()).front();
    // Same /24 as our first address, so inside any network of it that is not smaller.
    const QString peer = first.section('.', 0, 2) + ".250";
    const int prefix = described.prefix_length < 0 ? 24 : described.prefix_length;
    ASSERT_LE(prefix, 24) << "this machine's first address is on a network smaller than a /24";

    w.ui().peer_ip_input->setText("  " + peer + " ");
    button(w.ui().tabs->widget(3), "Refresh Network Info")->click();

    const QString report = w.ui().netinfo_label->text();
    EXPECT_TRUE(report.contains(
        QString("  ✅  %1  and  %2  are on the same /%3 — direct connect should work").arg(first, peer).arg(prefix)))
        << report.toStdString();
    EXPECT_TRUE(report.contains(QString("subnet: %1").arg(subnet_text(described))));
    EXPECT_TRUE(report.startsWith("=== Your Network Interfaces ===\n  " + first.leftJustified(18) + "  subnet: "));
    EXPECT_TRUE(report.endsWith(QString("Port %1 — server starting…").arg(port)) ||
                report.endsWith(QString("Port %1 — server listening").arg(port)))
        << report.toStdString();
}

TEST(DiagnosticsReport, RefreshIpsUpdatesTheAddressLineAndTheReport) {
    use_server_port(testing_support::free_tcp_port());
    Vostrel w;
    w.ui().local_ip_label->setText("stale");
    w.ui().peer_ip_input->setText("198.51.100.7");
    const QString before = w.ui().netinfo_label->text();

    auto* refresh = w.ui().tabs->widget(0)->findChild<QPushButton*>("refresh_btn");
    ASSERT_NE(refresh, nullptr);
    refresh->click();

    EXPECT_EQ(w.ui().local_ip_label->text(), address_line_text(get_all_local_ips()));
    EXPECT_NE(w.ui().netinfo_label->text(), before);
    EXPECT_TRUE(
        w.ui().netinfo_label->text().contains("  ❌  198.51.100.7 is NOT on the same network as any of your IPs\n"))
        << w.ui().netinfo_label->text().toStdString();
}

// The lines between "=== Subnet Compatibility ===" and the empty line after them.
QStringList subnet_section(const QString& report) {
    const QStringList lines = report.split('\n');
    const qsizetype start = lines.indexOf("=== Subnet Compatibility ===");
    if (start < 0) return {"<no subnet section>"};
    QStringList section;
    for (qsizetype i = start + 1; i < lines.size() && !lines[i].isEmpty(); ++i) section << lines[i];
    return section;
}

QString this_machine(const QString& ip) {
    return QString("  ✅  %1 is this machine (loopback) — a call to it reaches a Vostrel on this computer").arg(ip);
}

TEST(DiagnosticsReport, ALoopbackPeerInACallIsThisMachineAndANameIsLookedUpFirst) {
    testing_support::ConsoleLog log;
    auto a = call_fixture::open_window(log, /*auto_answer=*/false);
    auto b = call_fixture::open_window(log, /*auto_answer=*/true);
    call_fixture::dial(*a, *b);  // to 127.0.0.1
    ASSERT_TRUE(testing_support::wait_until([&] { return call_fixture::in_call(*a); }));
    QPushButton* refresh = button(a->ui().tabs->widget(3), "Refresh Network Info");

    // The report knows of the call without a refresh, and never says it cannot work.
    const QString active = "  ✅  A call with 127.0.0.1 is active — this machine reaches it";
    ASSERT_TRUE(testing_support::wait_until([&] { return a->ui().netinfo_label->text().contains(active); }))
        << a->ui().netinfo_label->text().toStdString();
    refresh->click();
    EXPECT_EQ(subnet_section(a->ui().netinfo_label->text()), QStringList({this_machine("127.0.0.1"), active}));

    // The call ends: the loopback peer is still this machine, and the call is gone from the report.
    QTest::mouseClick(a->ui().disconnect_button, Qt::LeftButton);
    ASSERT_TRUE(testing_support::wait_until([&] { return !a->ui().netinfo_label->text().contains(active); }));
    EXPECT_EQ(subnet_section(a->ui().netinfo_label->text()), QStringList({this_machine("127.0.0.1")}));

    // A name is judged by what it resolves to, looked up beside the window.
    a->ui().peer_ip_input->setText("localhost");
    refresh->click();
    EXPECT_EQ(subnet_section(a->ui().netinfo_label->text()), QStringList({"  ⏳  Looking up localhost…"}));
    ASSERT_TRUE(
        testing_support::wait_until([&] { return !a->ui().netinfo_label->text().contains("Looking up"); }, 20000));
    const QStringList section = subnet_section(a->ui().netinfo_label->text());
    ASSERT_FALSE(section.isEmpty());
    EXPECT_TRUE(section.first().startsWith("  localhost is 127.0.0.1")) << section.join('\n').toStdString();
    EXPECT_TRUE(section.contains(this_machine("127.0.0.1"))) << section.join('\n').toStdString();
    EXPECT_FALSE(section.join('\n').contains("❌")) << section.join('\n').toStdString();

    // A name that cannot be found says so, in the system's words.
    a->ui().peer_ip_input->setText(UNRESOLVABLE_HOST);
    refresh->click();
    ASSERT_TRUE(
        testing_support::wait_until([&] { return !a->ui().netinfo_label->text().contains("Looking up"); }, 20000));
    const QStringList unresolved = subnet_section(a->ui().netinfo_label->text());
    ASSERT_EQ(unresolved.size(), 1) << unresolved.join('\n').toStdString();
    EXPECT_TRUE(unresolved.first().startsWith("  ❌  Cannot find " + UNRESOLVABLE_HOST + ": "));
    EXPECT_GT(unresolved.first().size(), QString("  ❌  Cannot find " + UNRESOLVABLE_HOST + ": ").size());
}

// --- an overlay beside the default route, in a network of the test's own ------------------

// Inside the sandbox: a LAN port lan0 (10.9.9.1/24, the default route via 10.9.9.254) and a
// port named as ZeroTier names its own, ztabc123 (10.147.17.5/24); both are veth pairs
// whose other ends stay here without an address. No IPv6 on them, and a host name that
// resolves to loopback alone, so that the list holds only what the test made. Empty on
// success, else what failed.
QString make_lan_beside_an_overlay() {
    if (::sethostname("localhost", 9) != 0) return QString("sethostname: ") + std::strerror(errno);
    QFile ipv6("/proc/sys/net/ipv6/conf/default/disable_ipv6");
    if (ipv6.exists() && (!ipv6.open(QIODevice::WriteOnly) || ipv6.write("1\n") != 2)) {
        return "cannot switch IPv6 off for new interfaces: " + ipv6.errorString();
    }
    ipv6.close();
    for (const QStringList& args : std::initializer_list<QStringList>{
             {"link", "set", "lo", "up"},
             {"link", "add", "lan0", "type", "veth", "peer", "name", "far0"},
             {"link", "add", "ztabc123", "type", "veth", "peer", "name", "far1"},
             {"link", "set", "far0", "up"},
             {"link", "set", "far1", "up"},
             {"link", "set", "lan0", "up"},
             {"link", "set", "ztabc123", "up"},
             {"addr", "add", "10.9.9.1/24", "dev", "lan0"},
             {"addr", "add", "10.147.17.5/24", "dev", "ztabc123"},
             {"route", "add", "default", "via", "10.9.9.254", "dev", "lan0"},
         }) {
        if (QString problem = testing_support::run_tool("ip", args); !problem.isEmpty()) return problem;
    }
    return {};
}

TEST(DiagnosticsOverlay, AnOverlayNoProbeReachesIsListedAndTaggedByItsInterface) {
    if (!testing_support::in_netns_sandbox()) return testing_support::run_case_in_netns_sandbox(120000);
    const QString problem = make_lan_beside_an_overlay();
    ASSERT_TRUE(problem.isEmpty()) << problem.toStdString() << " (iproute2: scripts/deps.sh test)";

    // Every probe is routed through the LAN; the overlay's address is there all the same,
    // after what the probes found.
    EXPECT_EQ(get_all_local_ips(), QStringList({"10.9.9.1", "10.147.17.5"}));

    use_server_port(testing_support::free_tcp_port());
    Vostrel w;
    EXPECT_EQ(w.ui().local_ip_label->text(), "Your IPs:  10.9.9.1  |  10.147.17.5");

    w.ui().peer_ip_input->setText("10.147.17.9");
    button(w.ui().tabs->widget(3), "Refresh Network Info")->click();
    const QString report = w.ui().netinfo_label->text();
    const QStringList lines = report.split('\n');
    ASSERT_GE(lines.size(), 3) << report.toStdString();
    EXPECT_EQ(lines.mid(0, 4),
              QStringList({"=== Your Network Interfaces ===", "  10.9.9.1            subnet: 10.9.9.0/24         ← LAN",
                           "  10.147.17.5         subnet: 10.147.17.0/24      ← ZeroTier / VPN", ""}))
        << report.toStdString();
    EXPECT_EQ(subnet_section(report),
              QStringList({"  ✅  10.147.17.5  and  10.147.17.9  are on the same ZeroTier network (ztabc123, /24) — "
                           "they reach each other through the VPN"}));
}

// --- self-test ------------------------------------------------------------------------

struct SelfTestCase {
    const char* name;
    // What occupies the server port during the test; kept alive until it ends.
    std::function<std::shared_ptr<void>(int port)> occupy;
    const char* expected;  // %1: the port
};

void PrintTo(const SelfTestCase& c, std::ostream* os) { *os << c.name; }

class SelfTest : public testing::TestWithParam<SelfTestCase> {};

TEST_P(SelfTest, APortOurListenerCannotOpenIsReportedNotProbed) {
    const int port = use_server_port(testing_support::free_tcp_port());
    // Occupied before the window is built, so that its own accept thread cannot take the port.
    const std::shared_ptr<void> occupant = GetParam().occupy(port);
    Vostrel w;
    ASSERT_NE(w.listener(), nullptr);
    ASSERT_TRUE(testing_support::wait_until([&] { return !w.listener()->listen_error().isEmpty(); }));
    const QString error = w.listener()->listen_error();

    // The status line and the report say so as soon as the listener has reported.
    ASSERT_TRUE(testing_support::wait_until([&] {
        return w.ui().status_label->text() == QString("Status: ❌  Cannot listen on port %1: %2").arg(port).arg(error);
    })) << w.ui().status_label->text().toStdString();
    EXPECT_TRUE(w.ui().netinfo_label->text().endsWith(
        QString("\n  ❌  Port %1 — server could not listen (port in use?), change the Listen Port and click Apply Port")
            .arg(port)))
        << w.ui().netinfo_label->text().toStdString();

    // Whoever else may answer on the port, the self-test does not pass in our name.
    button(w.ui().tabs->widget(3), "Run Self-Test  (connect to localhost)")->click();
    EXPECT_EQ(w.ui().selftest_result->text(), "Testing…");
    testing_support::wait_until([&] { return w.ui().selftest_result->text() != QStringLiteral("Testing…"); }, 10000);
    EXPECT_EQ(w.ui().selftest_result->text(),
              QString("❌  FAIL — Cannot listen on port %1: %2. Another program may hold "
                      "the port: choose another Listen Port and click Apply Port.")
                  .arg(port)
                  .arg(error));
}

INSTANTIATE_TEST_SUITE_P(Occupants, SelfTest,
                         testing::Values(SelfTestCase{"AnotherProgramListens", [](int port) { return listening(port); },
                                                      ""},
                                         // Bound but not listening: nothing accepts there, and the port stays taken.
                                         SelfTestCase{"NothingListens",
                                                      [](int port) {
                                                          auto s = std::make_shared<Socket>();
                                                          s->bind("127.0.0.1", port);
                                                          return s;
                                                      },
                                                      ""},
                                         SelfTestCase{"FullBacklog",
                                                      [](int port) {
                                                          auto backlog = std::make_shared<FullBacklog>(port);
                                                          EXPECT_TRUE(backlog->full) << "the backlog never filled";
                                                          return backlog;
                                                      },
                                                      ""}),
                         [](const testing::TestParamInfo<SelfTestCase>& info) { return std::string(info.param.name); });

TEST(SelfTestFailure, OtherFailuresShowTheSystemDescription) {
    // A stored port is used as stored, so the self-test may meet one no socket can reach.
    use_server_port(70000);
    Vostrel w;
    ASSERT_TRUE(testing_support::wait_until([&] { return !w.listener()->listen_error().isEmpty(); }));
    EXPECT_EQ(w.listener()->listen_error(), "port must be 0-65535");
    EXPECT_EQ(click_and_wait_for_self_test(button(w.ui().tabs->widget(3), "Run Self-Test  (connect to localhost)"),
                                           w.ui().selftest_result),
              "❌  FAIL — Cannot listen on port 70000: port must be 0-65535. Another "
              "program may hold the port: choose another Listen Port and click Apply Port.");
}

// --- reachability test ----------------------------------------------------------------

TEST(ReachTest, FieldsAreCheckedBeforeAnyConnection) {
    use_server_port(testing_support::free_tcp_port());
    Vostrel w;
    QPushButton* test = button(w.ui().tabs->widget(3), "Test Peer Port  (uses IP / Port from Connection tab)");
    const struct {
        const char* ip;
        const char* port;
        const char* expected;
    } cases[] = {
        // The Call button's rule and words: a port no call may dial is not tested either.
        {"", "abc", "⚠  Invalid port (must be 1–65535)"},
        {"127.0.0.1", "abc", "⚠  Invalid port (must be 1–65535)"},
        {"", "70000", "⚠  Invalid port (must be 1–65535)"},
        {"127.0.0.1", "-1", "⚠  Invalid port (must be 1–65535)"},
        {"127.0.0.1", "0", "⚠  Invalid port (must be 1–65535)"},
        {"  ", " 8765 ", "⚠  Enter peer IP in the Connection tab first."},
    };
    for (const auto& c : cases) {
        w.ui().peer_ip_input->setText(c.ip);
        w.ui().peer_port_input->setText(c.port);
        const QString progress = click_and_catch_progress(test, w.ui().reach_result);
        EXPECT_EQ(w.ui().reach_result->text(), QString::fromUtf8(c.expected)) << c.ip << " / " << c.port;
        EXPECT_FALSE(progress.startsWith("Testing")) << "no test may start";
    }
}

struct ReachCase {
    const char* name;
    const char* peer;
    std::function<std::shared_ptr<void>(int port)> serve;  // what answers on the peer port
    const char* expected;                                  // %1: the peer text, %2: the port
};

void PrintTo(const ReachCase& c, std::ostream* os) { *os << c.name; }

class ReachTest : public testing::TestWithParam<ReachCase> {};

TEST_P(ReachTest, ResultText) {
    const int own_port = use_server_port(testing_support::free_tcp_port());
    const int peer_port = another_free_port(own_port);
    const std::shared_ptr<void> peer = GetParam().serve(peer_port);
    Vostrel w;
    w.ui().peer_ip_input->setText(GetParam().peer);
    w.ui().peer_port_input->setText(QString::number(peer_port));

    QString progress;
    click_and_wait_for_reach(button(w.ui().tabs->widget(3), "Test Peer Port  (uses IP / Port from Connection tab)"),
                             w.ui().reach_result, &progress);
    EXPECT_EQ(progress, QString("Testing %1:%2 …").arg(GetParam().peer).arg(peer_port));
    EXPECT_EQ(w.ui().reach_result->text(), QString::fromUtf8(GetParam().expected).arg(GetParam().peer).arg(peer_port));
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ReachTest,
    testing::Values(
        ReachCase{"PortOpen", "127.0.0.1", [](int port) { return listening(port); },
                  "✅  PASS — Port %2 is open on %1. The peer's server is reachable."},
        ReachCase{"HostNameIsResolved", "localhost", [](int port) { return listening(port); },
                  "✅  PASS — Port %2 is open on %1. The peer's server is reachable."},
        ReachCase{"PortClosed", "127.0.0.1", [](int) { return std::shared_ptr<void>(); },
                  "❌  FAIL — Connection refused.  Port %2 is closed on %1.  Is Vostrel running on the peer?"},
        ReachCase{"NoAnswer", "127.0.0.1",
                  [](int port) {
                      auto backlog = std::make_shared<FullBacklog>(port);
                      EXPECT_TRUE(backlog->full) << "the backlog never filled; no time-out can be provoked";
                      return backlog;
                  },
                  "❌  FAIL — Timeout reaching %1:%2.  Most likely: (1) not on the same VPN, (2) firewall on peer, "
                  "(3) wrong IP."}),
    [](const testing::TestParamInfo<ReachCase>& info) { return std::string(info.param.name); });

TEST(ReachTestFailure, AnUnresolvableNameIsNotFound) {
    use_server_port(testing_support::free_tcp_port());
    Vostrel w;
    w.ui().peer_ip_input->setText(UNRESOLVABLE_HOST);
    w.ui().peer_port_input->setText("8765");
    const QString text = click_and_wait_for_reach(
        button(w.ui().tabs->widget(3), "Test Peer Port  (uses IP / Port from Connection tab)"), w.ui().reach_result);

    const QString head = "❌  FAIL — Cannot find " + UNRESOLVABLE_HOST + ": ";
    EXPECT_TRUE(text.startsWith(head)) << text.toStdString();
    EXPECT_GT(text.size(), head.size()) << "the system's description is missing";
}

// --- against the window's own accept thread ---------------------------------------------

const char* const SELF_TEST_PASS = "✅  PASS — Server is listening on port %1. Your server is working correctly.";

bool probe_was_dropped(const testing_support::ConsoleLog& log) {
    return log.has_prefix("Probe / empty connection from 127.0.0.1:") || log.has_prefix("No data from 127.0.0.1:");
}

TEST(DiagnosticsWithAcceptThread, SelfTestAndReportSeeTheWindowsOwnListener) {
    testing_support::ConsoleLog log;
    auto w = call_fixture::open_window(log, /*auto_answer=*/true);  // returns once it listens
    const int port = w->listening_port();
    QWidget* page = w->ui().tabs->widget(3);

    // The report follows the listener: rewritten when it reports that it listens.
    const QString listening_line = QString("\n  ✅  Port %1 — server listening").arg(port);
    ASSERT_TRUE(testing_support::wait_until([&] { return w->ui().netinfo_label->text().endsWith(listening_line); }))
        << w->ui().netinfo_label->text().toStdString();
    button(page, "Refresh Network Info")->click();
    EXPECT_TRUE(w->ui().netinfo_label->text().endsWith(listening_line)) << w->ui().netinfo_label->text().toStdString();

    EXPECT_EQ(
        click_and_wait_for_self_test(button(page, "Run Self-Test  (connect to localhost)"), w->ui().selftest_result),
        QString::fromUtf8(SELF_TEST_PASS).arg(port));
    // The accept side takes the self-test for a probe: no call, no ringing.
    ASSERT_TRUE(testing_support::wait_until([&] { return probe_was_dropped(log); }));
    EXPECT_FALSE(call_fixture::in_call(*w));
    EXPECT_EQ(w->calls().ringing(), nullptr);
}

TEST(DiagnosticsWithAcceptThread, ReportsOfAReplacedListenerAreIgnored) {
    const int held = use_server_port(testing_support::free_tcp_port());
    Socket holder;  // the first port fails; its report arrives after the window moved on
    holder.bind("127.0.0.1", held);
    Vostrel w;
    // Waits without running events, so that its report is still queued.
    for (int i = 0; i < 500 && w.listener()->listen_error().isEmpty(); ++i) QThread::msleep(10);
    ASSERT_FALSE(w.listener()->listen_error().isEmpty());
    const int free_port = testing_support::free_tcp_port();
    w.ui().port_input->setText(QString::number(free_port));
    w.restart_server();
    ASSERT_TRUE(testing_support::wait_until([&] { return w.listener()->is_listening(); }));
    QTest::qWait(50);  // lets any late report of the first listener arrive
    EXPECT_EQ(w.ui().status_label->text(), QString("Status: Server restarted on port %1").arg(free_port));
    EXPECT_FALSE(w.ui().status_label->text().contains("Cannot listen"));
}

TEST(DiagnosticsWithAcceptThread, SelfTestDuringACallLeavesTheCallAlone) {
    testing_support::ConsoleLog log;
    auto a = call_fixture::open_window(log, /*auto_answer=*/false);
    auto b = call_fixture::open_window(log, /*auto_answer=*/true);
    call_fixture::dial(*a, *b);
    ASSERT_TRUE(
        testing_support::wait_until([&] { return call_fixture::in_call(*b) && b->peer_nickname() == "Anonymous"; }));
    const Call* call = b->calls().current();
    const QString status = b->ui().status_label->text();
    const QString history = b->ui().chat_history->toPlainText();

    EXPECT_EQ(click_and_wait_for_self_test(button(b->ui().tabs->widget(3), "Run Self-Test  (connect to localhost)"),
                                           b->ui().selftest_result),
              QString::fromUtf8(SELF_TEST_PASS).arg(b->listening_port()));
    ASSERT_TRUE(testing_support::wait_until([&] { return probe_was_dropped(log); }));

    EXPECT_EQ(b->calls().current(), call);
    EXPECT_EQ(b->ui().status_label->text(), status);
    EXPECT_EQ(b->ui().chat_history->toPlainText(), history);
    EXPECT_FALSE(log.has_prefix("Replacing"));
    // The call still carries chat.
    a->ui().chat_input->setText("after the self-test");
    a->send_message();
    ASSERT_TRUE(testing_support::wait_until(
        [&] { return b->ui().chat_history->toPlainText().contains("Anonymous: after the self-test"); }));
}

}  // namespace
