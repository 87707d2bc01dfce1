// Call control, the window's side: listening, dialling, the probe filter for accepted
// connections, the consent to incoming calls, and showing what the current call reports.
// The call itself (its socket, threads and states) is a Call object; everything here runs
// on the GUI thread and never waits for a socket or a thread.

#include "app/vostrel.h"

#include "app/call_notification.h"
#include "app/constants.h"
#include "devices/hardware_manager.h"
#include "media/ring_tone.h"
#include "media/video_widget.h"
#include "net/chat_text.h"
#include "net/connection_gate.h"
#include "net/peer_address.h"
#include "net/peer_socket.h"
#include "net/port_text.h"
#include "net/server_listener.h"
#include "net/wire_protocol.h"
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
#include <QTime>
#include <QTimer>

#include <utility>

namespace {


// Lets go of a call that is no longer shown: it ends without a word (if it has not
// ended), and the object goes once the signal it may be emitting has returned.
void drop_call(Vostrel& w, Call* call) {
    if (!call) return;
    QObject::disconnect(call, nullptr, &w, nullptr);
    call->end_quietly();
    call->deleteLater();
}

// Makes `call` the window's current call: the window shows what it reports from now on.
// Reports of a call that is no longer current are dropped.
void show_call(Vostrel& w, Call* call) {
    w.current_call = call;
    call->set_display_size(w.video_display->device_size());
    QObject::connect(call, &Call::state_changed, &w, [&w, call](Call::State state) { w._on_call_state(call, state); });
    QObject::connect(call, &Call::ended, &w,
                     [&w, call](Call::EndReason reason, const QString& text) { w._on_call_ended(call, reason, text); });
    QObject::connect(call, &Call::chat_received, &w, [&w, call](const QString& text) {
        if (call == w.current_call) w.handle_incoming_message(text);
    });
    QObject::connect(call, &Call::nickname_received, &w, [&w, call](const QString& name) {
        if (call == w.current_call) w.handle_incoming_nickname(name);
    });
    QObject::connect(call, &Call::frame_ready, &w, [&w, call](const QImage& image) {
        if (call == w.current_call) w._on_frame_ready(image);
    });
}

}  // namespace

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
    status_label->setText(_listening_status_text());
    if (netinfo_label) refresh_netinfo();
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
    if (netinfo_label) refresh_netinfo();
}

void Vostrel::_on_listen_failed(ServerListener* listener, int port, const QString& error) {
    if (listener != server_listener) return;
    console_line(QStringLiteral("Cannot listen on port %1: %2").arg(port).arg(error));
    status_label->setText(cannot_listen_status_text(port, error));
    if (netinfo_label) refresh_netinfo();
}

void Vostrel::restart_server() {
    const std::optional<int> port = parse_listen_port(port_input->text());
    if (!port) {
        status_label->setText(QStringLiteral("Status: ❌ Invalid port (must be 1024–65535)"));
        return;
    }
    server_port = *port;
    _save_settings(/*with_devices=*/false);
    peer_port_input->setText(QString::number(server_port));
    start_server();
    status_label->setText(QStringLiteral("Status: Server restarted on port %1").arg(server_port));
}

// --- dialling -------------------------------------------------------------------------

void Vostrel::connect_to_peer() {
    const QString peer_ip = peer_ip_input->text().trimmed();
    // Any whole number will do here, however large: the socket layer refuses one that is
    // not a port, and the user sees its words.
    const std::optional<PortNumber> peer_port = parse_port_number(peer_port_input->text());
    if (!peer_port) {
        status_label->setText(QStringLiteral("Status: ❌ Invalid port number"));
        return;
    }
    if (peer_ip.isEmpty()) {
        status_label->setText(QStringLiteral("Status: ❌ Enter peer IP address first"));
        return;
    }
    const PeerHost peer_host = parse_peer_host(peer_ip);
    if (!peer_host.problem.isEmpty()) {
        status_label->setText(peer_host.problem);
        return;
    }
    if (current_call) {
        _teardown_connection();
        _reset_ui_to_idle();
    }

    const QString peer_addr = peer_address_text(peer_host.host, peer_port->decimal);
    Call* call = new Call(peer_host.host, peer_port->value, peer_addr, local_nickname.toUtf8());
    show_call(*this, call);

    status_label->setText(QStringLiteral("Status: Connecting to %1…").arg(peer_addr));
    connect_button->setEnabled(false);
    disconnect_button->setEnabled(true);  // Hang Up cancels the dial
}

// --- incoming connections ---------------------------------------------------------------

void Vostrel::handle_incoming_connection(std::shared_ptr<PeerSocket> peer_socket, const QString& peer_addr,
                                         const std::optional<QByteArray>& first_nickname) {
    // A caller let through after the window began to close is only closed.
    if (!server_listener || !peer_socket || !peer_socket->sock) return;
    _take_caller(std::move(peer_socket), peer_addr, first_nickname);
}

void Vostrel::_take_caller(std::shared_ptr<PeerSocket> peer_socket, const QString& peer_addr,
                           const std::optional<QByteArray>& first_nickname) {
    if (!peer_socket) return;
    if (ringing_call) {
        console_line(QStringLiteral("Busy — declined %1").arg(peer_addr));
        peer_socket->close();
        return;
    }
    Call* call = new Call(std::move(peer_socket), peer_addr, first_nickname);
    if (!auto_answer) {
        _ring_incoming_call(call, first_nickname);
        return;
    }
    ringing_call = call;
    accept_incoming_call();
}

// --- the current call's reports ---------------------------------------------------------

void Vostrel::_on_call_state(Call* call, Call::State state) {
    if (call != current_call) return;
    switch (state) {
        case Call::State::RingingOut:
            connect_button->setEnabled(false);
            disconnect_button->setEnabled(true);
            send_button->setEnabled(false);
            status_label->setText(QStringLiteral("Status: 📞  Ringing %1…").arg(call->peer_addr()));
            break;
        case Call::State::Active: _finalize_connection(call->peer_addr()); break;
        default: break;
    }
}

void Vostrel::_on_call_ended(Call* call, Call::EndReason reason, const QString& text) {
    if (call != current_call) return;
    switch (reason) {
        case Call::EndReason::DialFailed:
            _teardown_connection();
            status_label->setText(QStringLiteral("Status: %1").arg(text));
            _reset_ui_to_idle();
            break;
        case Call::EndReason::Declined: {
            const QString peer_addr = call->peer_addr();
            _teardown_connection();
            _reset_ui_to_idle();
            const QString line = QStringLiteral("Call declined or missed by %1").arg(peer_addr);
            status_label->setText(QStringLiteral("Status: ❌  %1").arg(line));
            chat_history->append(
                QStringLiteral("<span style='color: red;'>--- %1 ---</span>").arg(line.toHtmlEscaped()));
            break;
        }
        case Call::EndReason::Lost: on_connection_lost(text); break;
        default: break;  // our own hang-up: disconnect_peer has shown it
    }
}

void Vostrel::_finalize_connection(const QString& peer_addr) {
    start_media_stream();
    connect_button->setEnabled(false);
    disconnect_button->setEnabled(true);
    send_button->setEnabled(true);
    tabs->setCurrentIndex(TAB_MEETING);
    chat_history->append(QStringLiteral("<span style='color: orange;'>--- Connected to %1 ---</span>").arg(peer_addr));
    status_label->setText(QStringLiteral("Status: ✅  Call active — %1").arg(peer_addr));
    update_peer_list_display();
}

void Vostrel::_teardown_connection() {
    if (!current_call) return;
    stop_media_stream();
    drop_call(*this, std::exchange(current_call, nullptr));
}

void Vostrel::disconnect_peer() {
    const bool dialling = current_call && current_call->state() == Call::State::Dialling;
    _teardown_connection();
    _reset_ui_to_idle();
    if (dialling) {
        // The late result of the connect is dropped with the call: its socket is closed.
        status_label->setText(QStringLiteral("Status: Call cancelled"));
        return;
    }
    status_label->setText(QStringLiteral("Status: Disconnected — listening on port %1").arg(server_port));
    chat_history->append(QStringLiteral("<span style='color: orange;'>--- Disconnected ---</span>"));
}

void Vostrel::on_connection_lost(const QString& reason) {
    status_label->setText(QStringLiteral("Status: ❌  %1").arg(reason));
    chat_history->append(QStringLiteral("<span style='color: red;'>--- %1 ---</span>").arg(reason.toHtmlEscaped()));
    _teardown_connection();
    _reset_ui_to_idle();
}

void Vostrel::_reset_ui_to_idle() {
    connect_button->setEnabled(true);
    disconnect_button->setEnabled(false);
    send_button->setEnabled(false);
    peer_nickname = QStringLiteral("Peer");
    update_peer_list_display();
}

void Vostrel::update_peer_list_display() {
    peer_list->clear();
    if (in_call()) {
        peer_list->addItem(QStringLiteral("👤  %1  (connected)").arg(peer_nickname));
    } else {
        peer_list->addItem(QStringLiteral("(not connected)"));
    }
}

// --- consent to incoming calls ---------------------------------------------------

void Vostrel::_ring_incoming_call(Call* call, const std::optional<QByteArray>& first_nickname) {
    ringing_call = call;
    const QString peer_addr = call->peer_addr();
    // A caller who gives up while it rings: the ring stops, and the call counts as missed.
    connect(call, &Call::ended, this, [this, call](Call::EndReason reason) {
        if (call == ringing_call && reason == Call::EndReason::CallerLeft) {
            _note_missed_call(QStringLiteral("ended by the caller"));
        }
    });

    QString text = incoming_call_text(peer_addr, first_nickname);
    ringing_caller_name.clear();
    if (first_nickname) {
        if (const std::optional<QString> name = peer_nickname_from_payload(*first_nickname)) {
            ringing_caller_name = name->trimmed();
        }
    }
    if (in_call()) text += QStringLiteral("\nAccepting ends the current call.");
    auto* box =
        new QMessageBox(QMessageBox::Question, QStringLiteral("Incoming Call"), text, QMessageBox::NoButton, this);
    box->setTextFormat(Qt::PlainText);  // a name may look like markup
    box->setModal(false);
    box->setWindowModality(Qt::NonModal);
    QPushButton* accept_button = box->addButton(QStringLiteral("Accept"), QMessageBox::AcceptRole);
    QPushButton* decline_button = box->addButton(QStringLiteral("Decline"), QMessageBox::RejectRole);
    box->setEscapeButton(decline_button);
    // Every way of closing the box (a button, Escape, the window's close button) ends in
    // finished; only the Accept button answers the call.
    connect(box, &QDialog::finished, this, [this, box, accept_button](int) {
        if (box->clickedButton() == accept_button) {
            accept_incoming_call();
        } else {
            decline_incoming_call();
        }
    });
    incoming_call_box = box;

    if (!ring_timer) {
        ring_timer = new QTimer(this);
        ring_timer->setSingleShot(true);
        connect(ring_timer, &QTimer::timeout, this, &Vostrel::_on_ring_timeout);
    }
    ring_timer->start(ring_timeout_ms);

    status_label->setText(QStringLiteral("Status: 📞  Incoming call from %1…").arg(peer_addr));
    box->show();
    // A window in the background or minimised asks for attention, is heard, and shows on
    // the desktop. During a call the tone is a quieter knock that leaves the conversation
    // audible (and less of it reaches the peer through the microphone).
    QApplication::alert(this);
    ring_tone =
        new RingTone(hw_manager->selected_speaker, in_call() ? RingTone::Kind::CallWaiting : RingTone::Kind::Ring);
    ring_tone->start();
    call_notification->show_incoming(_ringing_caller_text(peer_addr));
}

QString Vostrel::_ringing_caller_text(const QString& peer_addr) const {
    return ringing_caller_name.isEmpty() ? peer_addr : QStringLiteral("%1 (%2)").arg(ringing_caller_name, peer_addr);
}

void Vostrel::accept_incoming_call() {
    Call* call = std::exchange(ringing_call, nullptr);
    _end_ring();
    if (!call) return;
    // Replace a call in progress: it ends without a notice here; its peer sees the close.
    if (current_call) {
        console_line(QStringLiteral("Replacing existing connection"));
        _teardown_connection();
        _reset_ui_to_idle();
    }
    show_call(*this, call);
    call->answer(local_nickname.toUtf8());
}

void Vostrel::decline_incoming_call() {
    if (!ringing_call) return;
    const QString peer_addr = ringing_call->peer_addr();
    _end_ring();
    console_line(QStringLiteral("Incoming call from %1 declined").arg(peer_addr));
    status_label->setText(QStringLiteral("Status: Declined call from %1").arg(peer_addr));
}

void Vostrel::_on_ring_timeout() { _note_missed_call(QStringLiteral("not answered")); }

void Vostrel::_note_missed_call(const QString& why) {
    if (!ringing_call) return;
    const QString peer_addr = ringing_call->peer_addr();
    const QString caller = _ringing_caller_text(peer_addr);
    _end_ring();
    console_line(QStringLiteral("Incoming call from %1 %2").arg(peer_addr, why));
    status_label->setText(QStringLiteral("Status: Missed call from %1").arg(peer_addr));
    // The status line is overwritten by the next event; the history keeps who called and when.
    chat_history->append(QStringLiteral("<span style='color: orange;'>--- %1 ---</span>")
                             .arg(QStringLiteral("Missed call from %1 at %2")
                                      .arg(caller, QTime::currentTime().toString(QStringLiteral("HH:mm")))
                                      .toHtmlEscaped()));
}

void Vostrel::_end_ring() {
    if (ring_timer) ring_timer->stop();
    if (RingTone* tone = std::exchange(ring_tone, nullptr)) {
        tone->request_stop();  // fades out on its own thread
        release_when_finished(tone);
    }
    if (call_notification) call_notification->close();
    if (QMessageBox* box = std::exchange(incoming_call_box, nullptr)) {
        disconnect(box, nullptr, this, nullptr);
        box->close();
        box->deleteLater();
    }
    drop_call(*this, std::exchange(ringing_call, nullptr));
}
