// The Diagnostics tab and the window's network diagnostics: the self-test of our own
// listener, the reachability test of the peer's port, the network report, the Winsock
// repair (Windows only), and the refresh of the local address list.
//
// The GUI thread never waits for the network here: the self-test, the reachability test
// and the name lookup of the report's peer run on threads of their own, and each shows
// its progress text until its answer arrives.

#include "app/vostrel.h"

#include "diagnostics/common_issues_view.h"
#include "diagnostics/local_addresses.h"
#include "diagnostics/network_report.h"
#include "diagnostics/port_checks.h"
#include "diagnostics/winsock_repair_flow.h"
#include "net/peer_address.h"
#include "net/server_listener.h"
#include "platform/winsock_repair.h"

#include <QCoreApplication>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QThread>
#include <QVBoxLayout>

namespace {

const QString BTN = QStringLiteral(
    "QPushButton { background-color: #0d7377; color: #fff; font-size: 13px;"
    "font-weight: bold; border: none; padding: 10px 16px; border-radius: 4px; }"
    "QPushButton:hover { background-color: #14a085; }"
    "QPushButton:pressed { background-color: #0a5558; }"
    "QPushButton:focus { border: 2px solid #ffffff; padding: 8px 14px; }");

const QString RED_BTN = QStringLiteral(
    "QPushButton { background-color: #8B0000; color: #fff; font-size: 13px;"
    "font-weight: bold; border: none; padding: 10px 16px; border-radius: 4px; }"
    "QPushButton:hover { background-color: #cc0000; }"
    "QPushButton:pressed { background-color: #600000; }"
    "QPushButton:focus { border: 2px solid #ffffff; padding: 8px 14px; }");

QLabel* result_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

QPushButton* styled_button(const QString& text, const QString& style, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setStyleSheet(style);
    return button;
}

}  // namespace

QWidget* Vostrel::create_diagnostics_tab() {
    auto* page = new QWidget;
    auto* page_layout = new QVBoxLayout(page);
    page_layout->setContentsMargins(0, 0, 0, 0);

    auto* scroll = new QScrollArea(page);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    page_layout->addWidget(scroll);

    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setSpacing(10);

    // Step 1
    auto* self_group = new QGroupBox(QStringLiteral("Step 1 — Test Your Own Server"), content);
    auto* self_layout = new QVBoxLayout(self_group);
    self_layout->addWidget(new QLabel(
        QStringLiteral("Checks that your server is actually listening and accepting connections."), self_group));
    auto* self_btn = styled_button(QStringLiteral("Run Self-Test  (connect to localhost)"), BTN, self_group);
    connect(self_btn, &QPushButton::clicked, this, &Vostrel::run_self_test);
    self_layout->addWidget(self_btn);
    ui_.selftest_result = result_label(QStringLiteral("Result: not run yet"), self_group);
    self_layout->addWidget(ui_.selftest_result);
    layout->addWidget(self_group);

    // Step 2
    auto* reach_group = new QGroupBox(QStringLiteral("Step 2 — Test Peer Reachability"), content);
    auto* reach_layout = new QVBoxLayout(reach_group);
    reach_layout->addWidget(
        new QLabel(QStringLiteral("Attempts a raw TCP connection to the peer IP:Port.  Does NOT "
                                  "require the app to be connected — just checks if the port is open."),
                   reach_group));
    auto* reach_btn =
        styled_button(QStringLiteral("Test Peer Port  (uses IP / Port from Connection tab)"), BTN, reach_group);
    connect(reach_btn, &QPushButton::clicked, this, &Vostrel::run_reach_test);
    reach_layout->addWidget(reach_btn);
    ui_.reach_result = result_label(QStringLiteral("Result: not run yet"), reach_group);
    reach_layout->addWidget(ui_.reach_result);
    layout->addWidget(reach_group);

    // Step 3
    // "&&" shows as "&": a single "&" in a group title marks a shortcut and is not shown.
    auto* net_group = new QGroupBox(QStringLiteral("Step 3 — Network Info && Subnet Check"), content);
    auto* net_layout = new QVBoxLayout(net_group);
    auto* net_btn = styled_button(QStringLiteral("Refresh Network Info"), BTN, net_group);
    connect(net_btn, &QPushButton::clicked, this, &Vostrel::refresh_netinfo);
    net_layout->addWidget(net_btn);
    ui_.netinfo_label = result_label(QString(), net_group);
    ui_.netinfo_label->setFont(QFont(QStringLiteral("Courier"), 9));
    net_layout->addWidget(ui_.netinfo_label);
    layout->addWidget(net_group);

    // Encryption: this installation's key and how the last call went
    auto* crypto_group = new QGroupBox(QStringLiteral("Encryption"), content);
    auto* crypto_layout = new QVBoxLayout(crypto_group);
    ui_.encryption_result = result_label(QString(), crypto_group);
    ui_.encryption_result->setTextFormat(Qt::PlainText);
    crypto_layout->addWidget(ui_.encryption_result);
    layout->addWidget(crypto_group);
    refresh_encryption_report();

    // Common issues
    auto* issues_group = new QGroupBox(QStringLiteral("Common Issues"), content);
    auto* issues_layout = new QVBoxLayout(issues_group);
    auto* issues = new CommonIssuesView([this] { return server_port; }, issues_group);
    issues->setMaximumHeight(220);
    issues_layout->addWidget(issues);
    layout->addWidget(issues_group);

    // Winsock repair
    auto* winsock_group = new QGroupBox(QStringLiteral("Windows — Repair Winsock  (fixes WinError 10013)"), content);
    auto* winsock_layout = new QVBoxLayout(winsock_group);
    winsock_layout->addWidget(new QLabel(
        QStringLiteral(
            "If you see WinError 10013, a VPN driver (Proton, Tailscale, ZeroTier) may have corrupted the "
            "Windows socket stack.\nClick below — a UAC prompt will appear.  You MUST reboot after the fix."),
        winsock_group));
    auto* winsock_btn =
        styled_button(QStringLiteral("Repair Winsock + Prompt Reboot  (Windows only)"), RED_BTN, winsock_group);
    connect(winsock_btn, &QPushButton::clicked, this, &Vostrel::repair_winsock);
    winsock_layout->addWidget(winsock_btn);
    ui_.winsock_result = result_label(QString(), winsock_group);
    winsock_layout->addWidget(ui_.winsock_result);
    layout->addWidget(winsock_group);
#ifndef _WIN32
    winsock_group->setVisible(false);
#endif

    layout->addStretch();
    scroll->setWidget(content);

    // The first report is written once the accept thread has been started.
    return page;
}

void Vostrel::run_self_test() {
    ui_.selftest_result->setText(QStringLiteral("Testing…"));
    // Sends nothing: our own accept side drops the connection as a probe, so a call in
    // progress carries on. The probe may wait (a backlog that is full): never on the GUI
    // thread. Only the newest test's result is shown.
    const int test = ++self_tests_started;
    auto text = std::make_shared<QString>();
    QThread* prober = QThread::create([text, port = server_port, state = listener_state(server_listener)] {
        *text = run_self_test_text(port, state);
    });
    connect(prober, &QThread::finished, this, [this, test, text] {
        if (test == self_tests_started) ui_.selftest_result->setText(*text);
    });
    connect(prober, &QThread::finished, prober, &QObject::deleteLater);
    prober->start();
}

void Vostrel::run_reach_test() {
    const ReachInput input = check_reach_input(ui_.peer_ip_input->text(), ui_.peer_port_input->text());
    if (!input.problem.isEmpty()) {
        ui_.reach_result->setText(input.problem);
        return;
    }
    ui_.reach_result->setText(reach_testing_text(input.peer_ip, input.port));
    // Name lookup and connect may take seconds: never on the GUI thread. Only the newest
    // test's result is shown.
    const int test = ++reach_tests_started;
    auto failure = std::make_shared<std::optional<SocketError>>();
    QThread* prober = QThread::create([failure, host = input.peer_ip.toStdString(), port = input.port] {
        *failure = probe_tcp_port(host, port, REACH_TIMEOUT_S);
    });
    connect(prober, &QThread::finished, this, [this, test, failure, input] {
        if (test != reach_tests_started) return;
        ui_.reach_result->setText(reach_test_text(input.peer_ip, input.port, *failure));
    });
    connect(prober, &QThread::finished, prober, &QObject::deleteLater);
    prober->start();
}

void Vostrel::refresh_netinfo() {
    // A fresh list on purpose: the report should show what is true now, not at start-up.
    netinfo_local_ = describe_local_addresses(get_all_local_ips(), interface_addresses());
    _judge_netinfo_peer(/*look_again=*/true);
}

void Vostrel::_judge_netinfo_peer(bool look_again) {
    const QString peer = ui_.peer_ip_input ? ui_.peer_ip_input->text().trimmed() : QString();
    if (peer != netinfo_peer_ || look_again) {
        netinfo_peer_ = peer;
        netinfo_facts_ = PeerFacts();
        const int lookup = ++netinfo_lookups_started;
        const PeerHost host = parse_peer_host(peer);
        if (!peer.isEmpty() && host.problem.isEmpty() && host.kind == PeerHost::Kind::Name) {
            // A name is judged by its addresses, and looking it up may take seconds: never
            // on the GUI thread. Only the newest lookup's answer is shown.
            netinfo_facts_.lookup = PeerFacts::Lookup::Pending;
            auto answer = std::make_shared<PeerFacts>();
            QThread* resolver = QThread::create([answer, name = host.host.toStdString()] {
                try {
                    for (const ResolvedAddress& address : resolve_host(name)) {
                        answer->addresses << QString::fromStdString(address.ip);
                    }
                    answer->lookup = PeerFacts::Lookup::Done;
                } catch (const SocketError& e) {
                    answer->lookup = PeerFacts::Lookup::Failed;
                    answer->lookup_error = QString::fromLocal8Bit(e.what());
                }
            });
            connect(resolver, &QThread::finished, this, [this, lookup, answer] {
                if (lookup != netinfo_lookups_started) return;
                netinfo_facts_ = *answer;
                _show_netinfo();
            });
            connect(resolver, &QThread::finished, resolver, &QObject::deleteLater);
            resolver->start();
        }
    }
    _show_netinfo();
}

void Vostrel::_show_netinfo() {
    ServerState server = ServerState::NotRunning;
    if (server_listener) {
        if (server_listener->is_listening()) {
            server = ServerState::Listening;
        } else if (!server_listener->listen_error().isEmpty()) {
            server = ServerState::ListenFailed;
        } else {
            server = ServerState::Starting;
        }
    }
    PeerFacts facts = netinfo_facts_;
    facts.call_host = in_call() ? peer_addr_host(calls().current()->peer_addr()) : QString();
    ui_.netinfo_label->setText(network_report_text(netinfo_local_, netinfo_peer_, server_port, server, facts));
}

void Vostrel::repair_winsock() {
#ifdef _WIN32
    ui_.winsock_result->setText(QStringLiteral("Running repair — a UAC prompt will appear…"));
    QCoreApplication::processEvents();
    WinsockRepairSteps steps;
    steps.launch_reset = launch_elevated_winsock_reset;
    steps.confirm_reboot = [this] {
        return QMessageBox::question(this, QStringLiteral("Winsock Reset"),
                                     QStringLiteral("Winsock reset command sent.\n\nYou MUST reboot for the fix to "
                                                    "take effect.\n\nReboot now?"),
                                     QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    };
    steps.reboot = schedule_winsock_reboot;
    ui_.winsock_result->setText(run_winsock_repair(steps));
#endif
    // Elsewhere the Winsock group is hidden and its button can never be pressed.
}

void Vostrel::refresh_local_ips() {
    local_ips = get_all_local_ips();
    ui_.local_ip_label->setText(address_line_text(local_ips));
    if (ui_.netinfo_label) refresh_netinfo();
}
