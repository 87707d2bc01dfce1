#include "net/server_listener.h"

#include "net/peer_socket.h"
#include "platform/console.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace {
constexpr double ACCEPT_WAIT_S = 1.0;
constexpr int BACKLOG = 5;
}  // namespace

ServerListener::ServerListener(int port, QObject* parent) : QThread(parent), port(port) {}

ServerListener::~ServerListener() {
    stop();
    wait();
    run_fence_.pass();
}

void ServerListener::stop() {
    running = false;
    std::lock_guard guard(socket_mutex_);
    if (server_socket) server_socket->close();  // never throws; failures are ignored inside
}

void ServerListener::run() {
    const auto fence = run_fence_.hold();
    Socket* listening = nullptr;
    try {
        auto created = std::make_unique<Socket>(Socket::Type::Tcp);
        listening = created.get();
        {
            std::lock_guard guard(socket_mutex_);
            server_socket = std::move(created);
            // A stop that came before the socket existed had nothing to close.
            if (!running) server_socket->close();
        }
        listening->set_option(SOL_SOCKET, SO_REUSEADDR, 1);
        listening->bind("0.0.0.0", port);
        listening->listen(BACKLOG);
        listening->set_timeout(ACCEPT_WAIT_S);
        console_line(QStringLiteral("✓ Server listening on port %1").arg(port));
    } catch (const std::exception& e) {
        console_line(QStringLiteral("Server error: %1").arg(QString::fromLocal8Bit(e.what())));
        return;
    }

    while (running) {
        try {
            SocketAddress remote;
            std::unique_ptr<Socket> accepted = listening->accept(&remote);
            console_line(QStringLiteral("Incoming connection from %1:%2")
                             .arg(QString::fromStdString(remote.ip))
                             .arg(remote.port));
            // The PeerSocket configures itself here, on the accept thread.
            emit new_connection(std::make_shared<PeerSocket>(std::move(accepted)));
        } catch (const SocketError& e) {
            if (e.kind() == SocketErrorKind::TimedOut) continue;  // the 1 s wait ran out
            if (running) console_line(QStringLiteral("Accept error: %1").arg(QString::fromLocal8Bit(e.what())));
        } catch (const std::exception& e) {
            if (running) console_line(QStringLiteral("Accept error: %1").arg(QString::fromLocal8Bit(e.what())));
        }
    }
}
