/*
 * Builds the page where the user sees the local addresses, sets the port and nickname, and starts
 * or ends a call. The starting texts come from local_ips, server_port, local_nickname and calls(),
 * so these must hold their values before it runs. Widgets that other methods need later go into
 * ui_; the rest live only through their Qt parents. Typing in a field triggers nothing here: the
 * buttons do the work.
 */
#include "app/theme.h"
#include "app/vostrel.h"

#include "diagnostics/local_addresses.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

QWidget* Vostrel::create_connection_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setSpacing(10);

    // Network Identity
    auto* ip_group = new QGroupBox(QStringLiteral("Network Identity"), page);
    auto* ip_layout = new QVBoxLayout(ip_group);

    // A row is made without a parent; addLayout below hands it over to the group's layout.
    auto* row1 = new QHBoxLayout;
    ui_.local_ip_label = new QLabel(address_line_text(local_ips), ip_group);
    ui_.local_ip_label->setFont(QFont(QStringLiteral("Courier"), 10, QFont::Bold));
    // A long address list then grows downwards instead of forcing the window wider.
    ui_.local_ip_label->setWordWrap(true);
    row1->addWidget(ui_.local_ip_label, 1);
    auto* refresh_btn = new QPushButton(QStringLiteral("Refresh IPs"), ip_group);
    // The button is not kept in ui_, so its object name is what a style sheet or findChild can
    // pick it out by.
    refresh_btn->setObjectName(QStringLiteral("refresh_btn"));
    fit_to_caption(refresh_btn);
    connect(refresh_btn, &QPushButton::clicked, this, &Vostrel::refresh_local_ips);
    row1->addWidget(refresh_btn);
    ip_layout->addLayout(row1);

    auto* row2 = new QHBoxLayout;
    row2->addWidget(new QLabel(QStringLiteral("Listen Port:"), ip_group));
    ui_.port_input = new QLineEdit(QString::number(server_port), ip_group);
    ui_.port_input->setMaximumWidth(80);
    row2->addWidget(ui_.port_input);
    auto* apply_btn = new QPushButton(QStringLiteral("Apply Port"), ip_group);
    apply_btn->setObjectName(QStringLiteral("apply_btn"));
    fit_to_caption(apply_btn);
    row2->addWidget(apply_btn);
    connect(apply_btn, &QPushButton::clicked, this, &Vostrel::restart_server);
    row2->addStretch();
    ip_layout->addLayout(row2);
    layout->addWidget(ip_group);

    // Identity
    auto* nick_group = new QGroupBox(QStringLiteral("Identity"), page);
    auto* nick_layout = new QHBoxLayout(nick_group);
    nick_layout->addWidget(new QLabel(QStringLiteral("Nickname:"), nick_group));
    // Shows the name in use. An edit counts only after Set: set_nickname trims it and ignores an
    // empty one.
    ui_.nickname_input = new QLineEdit(local_nickname, nick_group);
    ui_.nickname_input->setMaximumWidth(220);
    nick_layout->addWidget(ui_.nickname_input);
    auto* set_btn = new QPushButton(QStringLiteral("Set"), nick_group);
    set_btn->setObjectName(QStringLiteral("set_btn"));
    fit_to_caption(set_btn);
    nick_layout->addWidget(set_btn);
    connect(set_btn, &QPushButton::clicked, this, &Vostrel::set_nickname);
    nick_layout->addStretch();
    layout->addWidget(nick_group);

    // Connect to Peer
    auto* conn_group = new QGroupBox(QStringLiteral("Connect to Peer"), page);
    auto* conn_layout = new QVBoxLayout(conn_group);
    auto* hint =
        new QLabel(QStringLiteral("💡  Share your IP above with your peer.  Use the Tailscale IP (100.x.x.x) or "
                                  "ZeroTier IP (10.x.x.x / 172.x.x.x) for reliable NAT-traversal-free calls."),
                   conn_group);
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color: #aaa; font-style: italic;"));
    conn_layout->addWidget(hint);

    auto* row3 = new QHBoxLayout;
    row3->addWidget(new QLabel(QStringLiteral("Peer IP:"), conn_group));
    ui_.peer_ip_input = new QLineEdit(conn_group);
    ui_.peer_ip_input->setPlaceholderText(QStringLiteral("e.g. 100.x.x.x (Tailscale)  or  10.x.x.x (ZeroTier)"));
    row3->addWidget(ui_.peer_ip_input);
    row3->addWidget(new QLabel(QStringLiteral("Port:"), conn_group));
    // Filled with our own port, which fits when both sides listen on the same one. The field
    // accepts any text; run_reach_test, for one, has it checked by check_reach_input before use.
    ui_.peer_port_input = new QLineEdit(QString::number(server_port), conn_group);
    ui_.peer_port_input->setMaximumWidth(80);
    row3->addWidget(ui_.peer_port_input);
    ui_.connect_button = new QPushButton(QStringLiteral("📞  Call"), conn_group);
    ui_.connect_button->setMinimumWidth(90);
    row3->addWidget(ui_.connect_button);
    ui_.disconnect_button = new QPushButton(QStringLiteral("📵  Hang Up"), conn_group);
    ui_.disconnect_button->setMinimumWidth(90);
    ui_.disconnect_button->setEnabled(false);
    // The focus border must not change the button's size: 2px of border plus 6px and 14px of
    // padding equal the 8px and 16px used without a border. Change these numbers together.
    ui_.disconnect_button->setStyleSheet(
        QStringLiteral("QPushButton { background-color: #8B0000; color: white; border: none; padding: 8px 16px; "
                       "border-radius: 4px; }QPushButton:hover { background-color: #cc0000; }QPushButton:disabled { "
                       "background-color: #555; color: #888; }"
                       // Its own sheet outranks the window's focus rule, so it repeats it.
                       "QPushButton:focus { border: 2px solid #ffffff; padding: 6px 14px; }"));
    row3->addWidget(ui_.disconnect_button);
    conn_layout->addLayout(row3);
    connect(ui_.connect_button, &QPushButton::clicked, this, &Vostrel::connect_to_peer);
    connect(ui_.disconnect_button, &QPushButton::clicked, this, &Vostrel::disconnect_peer);

    ui_.auto_answer_checkbox = new QCheckBox(QStringLiteral("Answer incoming calls automatically"), conn_group);
    // Set before toggled is connected, so filling in the box does not send the value just read
    // back to set_auto_answer.
    ui_.auto_answer_checkbox->setChecked(calls().auto_answer());
    connect(ui_.auto_answer_checkbox, &QCheckBox::toggled, this, [this](bool on) { calls().set_auto_answer(on); });
    conn_layout->addWidget(ui_.auto_answer_checkbox);
    layout->addWidget(conn_group);

    layout->addWidget(_create_trust_group(page));
    // Stretch factor 1 gives the spare height to the known peers; the groups above have factor 0
    // and keep to their preferred height.
    layout->addWidget(_create_known_peers_group(page), 1);

    layout->addStretch();
    return page;
}
