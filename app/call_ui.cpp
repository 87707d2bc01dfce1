// Call control, the window's side: listening, dialling (the typed address checked here),
// handing accepted connections to the call controller, and showing what the controller
// reports: the status line, the history, the ring's prompt and the phase of the current
// call. The calls, the ring and every decision about them belong to the controller
// (app/call_controller.h); everything here runs on the GUI thread and never waits for a
// socket or a thread.

#include "app/vostrel.h"

#include "app/call_graph.h"

#include "app/constants.h"
#include "net/connection_gate.h"
#include "net/peer_address.h"
#include "net/peer_socket.h"
#include "net/port_text.h"
#include "net/server_listener.h"
#include "platform/console.h"
#include "platform/thread_release.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>

#include <utility>

void Vostrel::_stop_server() {
    ServerListener* old = std::exchange(server_listener, nullptr);
    if (!old) return;
    // What it still accepts goes nowhere: the gate may be gone before the thread ends.
    if (connection_gate) disconnect(old, nullptr, connection_gate.get(), nullptr);
    disconnect(old, nullptr, this, nullptr);
    // Closes the listening socket at once (the port is free again); the thread notices
    // within its accept time-out and the object goes when it has.
    old->request_stop();
    release_when_finished(old);
}

void Vostrel::start_server() {
    _stop_server();
    if (!connection_gate) {
        connection_gate = std::make_unique<ConnectionGate>();
        connection_gate->set_identity(calls().identity());
        // The gate reports on its own thread; the window takes the caller on its own.
        connect(connection_gate.get(), &ConnectionGate::caller_ready, this, &Vostrel::handle_incoming_connection,
                Qt::QueuedConnection);
        connection_gate->start();
    }
    ServerListener* listener = new ServerListener(server_port);
    server_listener = listener;
    connection_gate->watch(listener);
    // A replaced listener may be gone, and its address taken by the new one, when its
    // queued report arrives: the generation tells them apart.
    const quint64 generation = ++listener_generation;
    connect(
        listener, &ServerListener::listening, this,
        [this, generation, listener](int port) {
            if (generation == listener_generation) _on_listening(listener, port);
        },
        Qt::QueuedConnection);
    connect(
        listener, &ServerListener::listen_failed, this,
        [this, generation, listener](int port, const QString& error) {
            if (generation == listener_generation) _on_listen_failed(listener, port, error);
        },
        Qt::QueuedConnection);
    listener->start();
    // A failure to open the port arrives later and replaces this line.
    ui_.status_label->setText(_listening_status_text());
    if (ui_.netinfo_label) refresh_netinfo();
}

QString Vostrel::_listening_status_text() const {
    if (server_listener) {
        const QString error = server_listener->listen_error();
        if (!error.isEmpty()) return cannot_listen_status_text(server_port, error);
    }
    return QStringLiteral("Status: Listening on port %1 — awaiting peer…").arg(server_port);
}

void Vostrel::_on_listening(ServerListener* listener, int /*port*/) {
    if (listener != server_listener) return;
    if (ui_.netinfo_label) refresh_netinfo();
}

void Vostrel::_on_listen_failed(ServerListener* listener, int port, const QString& error) {
    if (listener != server_listener) return;
    console_line(QStringLiteral("Cannot listen on port %1: %2").arg(port).arg(error));
    ui_.status_label->setText(cannot_listen_status_text(port, error));
    if (ui_.netinfo_label) refresh_netinfo();
}

void Vostrel::restart_server() {
    const std::optional<int> port = parse_listen_port(ui_.port_input->text());
    if (!port) {
        ui_.status_label->setText(QStringLiteral("Status: ❌ %1").arg(invalid_listen_port_text()));
        return;
    }
    server_port = *port;
    _save_settings(/*with_devices=*/false);
    ui_.peer_port_input->setText(QString::number(server_port));
    start_server();
    ui_.status_label->setText(QStringLiteral("Status: Server restarted on port %1").arg(server_port));
}

// --- dialling -------------------------------------------------------------------------

void Vostrel::connect_to_peer() {
    const QString peer_ip = ui_.peer_ip_input->text().trimmed();
    // The port is looked at first, as the reachability test looks at it.
    const std::optional<int> peer_port = parse_call_port(ui_.peer_port_input->text());
    if (!peer_port) {
        ui_.status_label->setText(QStringLiteral("Status: ❌ %1").arg(invalid_call_port_text()));
        return;
    }
    if (peer_ip.isEmpty()) {
        ui_.status_label->setText(QStringLiteral("Status: ❌ Enter peer IP address first"));
        return;
    }
    const PeerHost peer_host = parse_peer_host(peer_ip);
    if (!peer_host.problem.isEmpty()) {
        ui_.status_label->setText(peer_host.problem);
        return;
    }
    calls().dial(peer_host.host, *peer_port, peer_address_text(peer_host.host, *peer_port));
}

// --- incoming connections ---------------------------------------------------------------

void Vostrel::handle_incoming_connection(std::shared_ptr<PeerSocket> peer_socket, const QString& peer_addr,
                                         const std::optional<QByteArray>& first_nickname) {
    // A caller let through after the window began to close is only closed.
    if (!server_listener || !peer_socket || !peer_socket->sock) return;
    calls().take_caller(std::move(peer_socket), peer_addr, first_nickname);
}

// --- what the controller reports ----------------------------------------------------------

void Vostrel::_on_call_phase(CallController::Phase phase, const QString& peer_addr) {
    switch (phase) {
        case CallController::Phase::Idle: _reset_ui_to_idle(); break;
        case CallController::Phase::Dialling:
            ui_.connect_button->setEnabled(false);
            ui_.disconnect_button->setEnabled(true);  // Hang Up cancels the dial
            ui_.call_hang_up_button->setEnabled(true);
            break;
        case CallController::Phase::RingingOut:
            ui_.connect_button->setEnabled(false);
            ui_.disconnect_button->setEnabled(true);
            ui_.call_hang_up_button->setEnabled(true);
            ui_.send_button->setEnabled(false);
            break;
        case CallController::Phase::Active: _finalize_connection(peer_addr); break;
    }
    // The report's subnet check knows whether a call with the peer is up; the peer is the
    // one dialled now, when it was typed after the last refresh.
    if (ui_.netinfo_label) _judge_netinfo_peer(/*look_again=*/false);
}

void Vostrel::_append_history(const CallHistoryLine& line) {
    // The texts keep their two blanks after a pictograph: HTML would fold them into one.
    _append_chat_line(QStringLiteral("<span style='color: %1; white-space: pre-wrap;'>--- %2 ---</span>")
                          .arg(line.colour, line.text.toHtmlEscaped()));
}

void Vostrel::_finalize_connection(const QString& /*peer_addr*/) {
    start_media_stream();
    ui_.connect_button->setEnabled(false);
    ui_.disconnect_button->setEnabled(true);
    ui_.call_hang_up_button->setEnabled(true);
    if (!call_clock_.isValid()) call_clock_.start();
    ui_.call_graph->clear();
    ui_.call_graph->show();
    ui_.send_button->setEnabled(true);
    ui_.tabs->setCurrentIndex(TAB_MEETING);
    update_peer_list_display();
}

void Vostrel::disconnect_peer() { calls().hang_up(); }

void Vostrel::_reset_ui_to_idle() {
    ui_.connect_button->setEnabled(true);
    ui_.disconnect_button->setEnabled(false);
    ui_.call_hang_up_button->setEnabled(false);
    ui_.send_button->setEnabled(false);
    peer_nickname_ = QStringLiteral("Peer");
    update_peer_list_display();
    call_clock_.invalidate();
    _show_call_info();
    ui_.call_graph->clear();
    ui_.call_graph->hide();
}

void Vostrel::update_peer_list_display() {
    ui_.peer_list->clear();
    if (in_call()) {
        ui_.peer_list->addItem(QStringLiteral("👤  %1  (connected)").arg(peer_nickname_));
    } else {
        ui_.peer_list->addItem(QStringLiteral("(not connected)"));
    }
}

// --- the ring's prompt ----------------------------------------------------------------------

void Vostrel::_show_ring_prompt(const RingPrompt& prompt) {
    _close_ring_prompt();  // never two at once
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Incoming Call"), prompt.text,
                                QMessageBox::NoButton, this);
    box->setTextFormat(Qt::PlainText);  // a name may look like markup
    // The call's protection, below the question. Escaped: the informative text is shown
    // as rich text, and the two blanks after a pictograph are kept.
    box->setInformativeText(
        QStringLiteral("<p style='white-space: pre-wrap;'>%1</p>").arg(prompt.security.toHtmlEscaped()));
    box->setModal(false);
    box->setWindowModality(Qt::NonModal);
    QPushButton* accept_button = box->addButton(QStringLiteral("Accept"), QMessageBox::AcceptRole);
    QPushButton* decline_button = box->addButton(QStringLiteral("Decline"), QMessageBox::RejectRole);
    box->setEscapeButton(decline_button);
    // Every way of closing the box (a button, Escape, the window's close button) ends in
    // finished; only the Accept button answers the call.
    connect(box, &QDialog::finished, this, [this, box, accept_button](int) {
        if (box->clickedButton() == accept_button) {
            calls().accept();
        } else {
            calls().decline();
        }
    });
    ui_.incoming_call_box = box;
    box->show();
    // A window in the background or minimised asks for attention, is heard (the
    // controller's ring tone), and shows on the desktop (its notification).
    QApplication::alert(this);
}

void Vostrel::_close_ring_prompt() {
    if (QMessageBox* box = std::exchange(ui_.incoming_call_box, nullptr)) {
        disconnect(box, nullptr, this, nullptr);
        box->close();
        box->deleteLater();
    }
}
