#include "net/server_listener.h"

#include "net/peer_address.h"
#include "net/peer_socket.h"
#include "platform/console.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace {
constexpr double ACCEPT_WAIT_S = 1.0;
// A burst of connections (a port scan) must not fill the queue of connections the
// kernel holds for accept(): a real caller behind it would wait for its SYN to be resent.
constexpr int BACKLOG = 128;
}  // namespace

ServerListener::ServerListener(int port, QObject* parent) : WorkerThread(parent), port(port) {}

ServerListener::~ServerListener() { stop_and_wait(); }

void ServerListener::wake_for_stop() {
    listening_ = false;
    std::lock_guard guard(socket_mutex_);
    if (server_socket) server_socket->close();  // never throws; failures are ignored inside
}

void ServerListener::work() {
    Socket* server = nullptr;
    try {
        // One socket for both families where the system has IPv6: IPv4 callers then
        // arrive as IPv4-mapped addresses, which the socket layer names as IPv4.
        std::unique_ptr<Socket> created;
        bool dual_stack = false;
        try {
            created = std::make_unique<Socket>(Socket::Type::Tcp, AddressFamily::IPv6);
            created->set_dual_stack();
            dual_stack = true;
        } catch (const SocketError& e) {
            console_line(
                QStringLiteral("IPv6 unavailable (%1) — listening on IPv4 only").arg(QString::fromLocal8Bit(e.what())));
            created = std::make_unique<Socket>(Socket::Type::Tcp);
        }
        server = created.get();
        {
            std::lock_guard guard(socket_mutex_);
            server_socket = std::move(created);
            // A stop that came before the socket existed had nothing to close.
            if (stop_requested()) server_socket->close();
        }
#ifdef _WIN32
        // Windows lets a second socket with SO_REUSEADDR take over a port that is in use;
        // exclusive use makes a held port fail here instead of sharing it.
        server->set_option(SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
#else
        // Here SO_REUSEADDR only lets a restart reuse a port whose old connections linger in
        // TIME_WAIT; a port that another socket listens on still fails to bind.
        server->set_option(SOL_SOCKET, SO_REUSEADDR, 1);
#endif
        server->bind(dual_stack ? "::" : "0.0.0.0", port);
        server->listen(BACKLOG);
        server->set_timeout(ACCEPT_WAIT_S);
    } catch (const std::exception& e) {
        const QString error = QString::fromLocal8Bit(e.what());
        console_line(QStringLiteral("Server error: %1").arg(error));
        // A listener stopped before it opened its port has failed at nothing: its own
        // close is what broke the set-up.
        if (stop_requested()) return;
        {
            std::lock_guard guard(error_mutex_);
            listen_error_ = error;
        }
        emit listen_failed(port, error);
        return;
    }
    listening_ = !stop_requested();
    console_line(QStringLiteral("✓ Server listening on port %1").arg(port));
    emit listening(port);

    while (!stop_requested()) {
        try {
            SocketAddress remote;
            std::unique_ptr<Socket> accepted = server->accept(&remote);
            console_line(QStringLiteral("Incoming connection from %1").arg(peer_address_text(remote)));
            // The PeerSocket configures itself here, on the accept thread.
            emit new_connection(std::make_shared<PeerSocket>(std::move(accepted)));
        } catch (const SocketError& e) {
            if (e.kind() == SocketErrorKind::TimedOut) continue;  // the 1 s wait ran out
            if (!stop_requested())
                console_line(QStringLiteral("Accept error: %1").arg(QString::fromLocal8Bit(e.what())));
        } catch (const std::exception& e) {
            if (!stop_requested())
                console_line(QStringLiteral("Accept error: %1").arg(QString::fromLocal8Bit(e.what())));
        }
    }
    listening_ = false;
}

QString ServerListener::listen_error() const {
    std::lock_guard guard(error_mutex_);
    return listen_error_;
}

QString cannot_listen_status_text(int port, const QString& error) {
    return QStringLiteral("Status: ❌  Cannot listen on port %1: %2").arg(port).arg(error);
}
