// Call control: listening, dialling, the probe filter for accepted connections, the
// consent to incoming calls, setting a call up, hanging up and noticing a lost
// connection. Everything here runs on the GUI thread; the listener threads reach it
// only through queued signals.

#include "app/vostrel.h"

#include "net/peer_socket.h"
#include "net/port_text.h"
#include "net/receive_budget.h"
#include "net/server_listener.h"
#include "net/socket_listener.h"
#include "platform/console.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>

#include <utility>

namespace {

constexpr double CONNECT_TIMEOUT_S = 15.0;
constexpr double PROBE_WAIT_S = 2.0;
constexpr int THREAD_WAIT_MS = 2000;
constexpr int MEETING_TAB = 1;

// Lets go of a thread object whose thread may still be running: deleted now when its
// thread has ended, otherwise once its finished signal arrives (calling deleteLater
// twice is harmless, which covers a thread that ends between the two checks).
void release_when_finished(QThread* thread) {
    if (!thread) return;
    if (thread->wait(0)) {
        delete thread;
        return;
    }
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    if (thread->wait(0)) thread->deleteLater();
}

QString address_text(const PeerSocket& peer_socket) {
    try {
        if (peer_socket.sock) {
            const SocketAddress remote = peer_socket.sock->remote_address();
            return QStringLiteral("%1:%2").arg(QString::fromStdString(remote.ip)).arg(remote.port);
        }
    } catch (const std::exception&) {
    }
    return QStringLiteral("unknown");
}

QString error_text(const std::exception& e) { return QString::fromLocal8Bit(e.what()); }

// The last steps of taking an incoming call: replace a call in progress, then set up.
void take_incoming_call(Vostrel& w, std::shared_ptr<PeerSocket> peer_socket, const QString& peer_addr) {
    if (w.current_peer_socket) {
        console_line(QStringLiteral("Replacing existing connection"));
        w._teardown_connection();
        w._reset_ui_to_idle();
    }
    w._finalize_connection(std::move(peer_socket), peer_addr);
}

}  // namespace

void Vostrel::_stop_server() {
    ServerListener* old = std::exchange(server_listener, nullptr);
    if (!old) return;
    if (old->isRunning()) {
        old->stop();
        old->wait(THREAD_WAIT_MS);
    }
    release_when_finished(old);
}

void Vostrel::start_server() {
    _stop_server();
    server_listener = new ServerListener(server_port);
    connect(server_listener, &ServerListener::new_connection, this, [this](std::shared_ptr<PeerSocket> peer_socket) {
        // A connection still queued when the window closed is only closed.
        if (!server_listener) return;
        handle_incoming_connection(std::move(peer_socket));
    });
    server_listener->start();
    // Set before the thread has opened its port: a failure to open it shows only on the
    // console and in the Diagnostics tab.
    status_label->setText(QStringLiteral("Status: Listening on port %1 — awaiting peer…").arg(server_port));
}

void Vostrel::restart_server() {
    const std::optional<int> port = parse_listen_port(port_input->text());
    if (!port) {
        status_label->setText(QStringLiteral("Status: ❌ Invalid port (must be 1024–65535)"));
        return;
    }
    server_port = *port;
    settings->setValue(QStringLiteral("server_port"), server_port);
    settings->sync();
    peer_port_input->setText(QString::number(server_port));
    start_server();
    status_label->setText(QStringLiteral("Status: Server restarted on port %1").arg(server_port));
}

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
    if (current_peer_socket) {
        _teardown_connection();
        _reset_ui_to_idle();
    }

    const QString peer_addr = QStringLiteral("%1:%2").arg(peer_ip, peer_port->decimal);
    status_label->setText(QStringLiteral("Status: Connecting to %1…").arg(peer_addr));
    connect_button->setEnabled(false);
    QCoreApplication::processEvents();  // paint the text before the GUI thread blocks

    std::unique_ptr<Socket> sock;
    try {
        sock = std::make_unique<Socket>(Socket::Type::Tcp);
        sock->set_timeout(CONNECT_TIMEOUT_S);
        sock->connect(peer_ip.toStdString(), peer_port->value);
        sock->set_timeout(std::nullopt);
    } catch (const std::exception& e) {
        if (sock) sock->close();
        const auto* socket_error = dynamic_cast<const SocketError*>(&e);
        const SocketErrorKind kind = socket_error ? socket_error->kind() : SocketErrorKind::Other;
        if (kind == SocketErrorKind::TimedOut) {
            status_label->setText(QStringLiteral("Status: ❌ Timed out connecting to %1").arg(peer_addr));
        } else if (kind == SocketErrorKind::Refused) {
            status_label->setText(QStringLiteral("Status: ❌ Connection refused — is the app running on the peer?"));
        } else {
            status_label->setText(QStringLiteral("Status: ❌ Connect error: %1").arg(error_text(e)));
        }
        connect_button->setEnabled(true);
        return;
    }

    auto peer_socket = std::make_shared<PeerSocket>(std::move(sock));
    // A caller may have been taken while the pending events ran; never replace a call
    // without tearing it down.
    if (current_peer_socket) {
        _teardown_connection();
        _reset_ui_to_idle();
    }
    _finalize_connection(std::move(peer_socket), peer_addr);
}

void Vostrel::handle_incoming_connection(std::shared_ptr<PeerSocket> peer_socket) {
    if (!peer_socket || !peer_socket->sock) return;
    const QString peer_addr = address_text(*peer_socket);
    Socket& sock = *peer_socket->sock;

    // Probe filter: a real caller sends its nickname at once; port tests and scanners
    // connect and send nothing. Peeking leaves the bytes for the reader.
    try {
        sock.set_timeout(PROBE_WAIT_S);
        char first[PACKET_HEADER_SIZE];
        const size_t got = sock.peek(first, sizeof first);
        sock.set_timeout(std::nullopt);
        if (got == 0) {
            console_line(QStringLiteral("Probe / empty connection from %1 — ignored").arg(peer_addr));
            peer_socket->close();
            return;
        }
    } catch (const SocketError& e) {
        sock.set_timeout(std::nullopt);
        if (e.kind() == SocketErrorKind::TimedOut) {
            console_line(QStringLiteral("No data from %1 within 2 s — probe ignored").arg(peer_addr));
        } else {
            console_line(QStringLiteral("Peek error from %1: %2 — ignored").arg(peer_addr, error_text(e)));
        }
        peer_socket->close();
        return;
    }
    console_line(QStringLiteral("✓ Real connection from %1").arg(peer_addr));

    if (ringing_peer_socket) {
        console_line(QStringLiteral("Busy — declined %1").arg(peer_addr));
        peer_socket->close();
        return;
    }
    if (!auto_answer) {
        _ring_incoming_call(std::move(peer_socket), peer_addr);
        return;
    }
    take_incoming_call(*this, std::move(peer_socket), peer_addr);
}

void Vostrel::_finalize_connection(std::shared_ptr<PeerSocket> peer_socket, const QString& peer_addr) {
    current_peer_socket = peer_socket;
    try {
        peer_socket->send_data(local_nickname.toUtf8(), DataPacketType::NICKNAME);
    } catch (const std::exception& e) {
        console_line(QStringLiteral("Warning: could not send nickname: %1").arg(error_text(e)));
    }

    auto* reader = new SocketListener(peer_socket);
    listener_thread = reader;
    // Reports and payloads of a reader that is no longer the current one are dropped,
    // including those already queued when it was replaced; its budget is released anyway.
    const QPointer<SocketListener> weak(reader);
    const auto is_current = [this, weak] { return weak && weak.data() == listener_thread; };
    const std::shared_ptr<ReceiveBudget> budget = reader->budget;
    connect(reader, &SocketListener::new_message, this, [this, is_current, budget](const QByteArray& payload) {
        if (is_current()) handle_incoming_message(payload);
        budget->release(payload.size());
    });
    connect(reader, &SocketListener::new_media, this, [this, is_current, budget](const QByteArray& payload) {
        if (is_current()) handle_incoming_media(payload);
        budget->release(payload.size());
    });
    connect(reader, &SocketListener::peer_nickname_received, this,
            [this, is_current, budget](const QByteArray& payload) {
                if (is_current()) handle_incoming_nickname(payload);
                budget->release(payload.size());
            });
    connect(reader, &SocketListener::connection_lost, this, [this, is_current](const QString& reason) {
        if (is_current()) on_connection_lost(reason);
    });
    reader->start();

    start_media_stream();

    connect_button->setEnabled(false);
    disconnect_button->setEnabled(true);
    send_button->setEnabled(true);
    tabs->setCurrentIndex(MEETING_TAB);
    chat_history->append(QStringLiteral("<span style='color: orange;'>--- Connected to %1 ---</span>").arg(peer_addr));
    status_label->setText(QStringLiteral("Status: ✅  Call active — %1").arg(peer_addr));
    update_peer_list_display();
}

void Vostrel::_teardown_connection() {
    if (SocketListener* reader = std::exchange(listener_thread, nullptr)) {
        disconnect(reader, &SocketListener::connection_lost, this, nullptr);
        reader->stop();
        // Usually ends with the peer's next packet; a silent peer keeps the reader
        // waiting until the socket is closed below.
        reader->wait(THREAD_WAIT_MS);
        release_when_finished(reader);
    }
    stop_media_stream();
    if (current_peer_socket) {
        current_peer_socket->close();
        current_peer_socket.reset();
    }
}

void Vostrel::disconnect_peer() {
    _teardown_connection();
    _reset_ui_to_idle();
    status_label->setText(QStringLiteral("Status: Disconnected — listening on port %1").arg(server_port));
    chat_history->append(QStringLiteral("<span style='color: orange;'>--- Disconnected ---</span>"));
}

void Vostrel::on_connection_lost(const QString& reason) {
    status_label->setText(QStringLiteral("Status: ❌  %1").arg(reason));
    chat_history->append(QStringLiteral("<span style='color: red;'>--- %1 ---</span>").arg(reason.toHtmlEscaped()));
    stop_media_stream();
    if (current_peer_socket) {
        current_peer_socket->close();
        current_peer_socket.reset();
    }
    // Its loop has ended; the object goes once its thread has.
    release_when_finished(std::exchange(listener_thread, nullptr));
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
    if (current_peer_socket) {
        peer_list->addItem(QStringLiteral("👤  %1  (connected)").arg(peer_nickname));
    } else {
        peer_list->addItem(QStringLiteral("(not connected)"));
    }
}

// --- consent to incoming calls ---------------------------------------------------

void Vostrel::_ring_incoming_call(std::shared_ptr<PeerSocket> peer_socket, const QString& peer_addr) {
    ringing_peer_socket = std::move(peer_socket);
    ringing_peer_addr = peer_addr;

    QString text = QStringLiteral("Incoming call from %1.").arg(peer_addr);
    if (current_peer_socket) text += QStringLiteral("\nAccepting ends the current call.");
    auto* box =
        new QMessageBox(QMessageBox::Question, QStringLiteral("Incoming Call"), text, QMessageBox::NoButton, this);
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
}

void Vostrel::accept_incoming_call() {
    std::shared_ptr<PeerSocket> peer_socket = std::exchange(ringing_peer_socket, nullptr);
    const QString peer_addr = ringing_peer_addr;
    _end_ring();
    if (!peer_socket) return;
    take_incoming_call(*this, std::move(peer_socket), peer_addr);
}

void Vostrel::decline_incoming_call() {
    if (!ringing_peer_socket) return;
    const QString peer_addr = ringing_peer_addr;
    _end_ring();
    console_line(QStringLiteral("Incoming call from %1 declined").arg(peer_addr));
    status_label->setText(QStringLiteral("Status: Declined call from %1").arg(peer_addr));
}

void Vostrel::_on_ring_timeout() {
    if (!ringing_peer_socket) return;
    const QString peer_addr = ringing_peer_addr;
    _end_ring();
    console_line(QStringLiteral("Incoming call from %1 not answered").arg(peer_addr));
    status_label->setText(QStringLiteral("Status: Missed call from %1").arg(peer_addr));
}

void Vostrel::_end_ring() {
    if (ring_timer) ring_timer->stop();
    if (QMessageBox* box = std::exchange(incoming_call_box, nullptr)) {
        disconnect(box, nullptr, this, nullptr);
        box->close();
        box->deleteLater();
    }
    if (ringing_peer_socket) {
        ringing_peer_socket->close();
        ringing_peer_socket.reset();
    }
    ringing_peer_addr.clear();
}
