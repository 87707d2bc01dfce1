/*
 * Runs the read loop of one call: wait for room in the budget, receive a packet, charge its
 * payload to the budget, hand it on by type. Whoever handles a payload takes its charge off again:
 * this loop for media given to a sink, the receiving handler otherwise. An exception ends the
 * loop.
 */
#include "net/socket_listener.h"

#include "net/peer_socket.h"
#include "net/receive_budget.h"
#include "platform/console.h"

#include <exception>
#include <utility>

SocketListener::SocketListener(std::shared_ptr<PeerSocket> peer_socket, QObject* parent)
    : WorkerThread(parent),
      peer_socket(std::move(peer_socket)),
      budget(std::make_shared<ReceiveBudget>(MAX_PENDING_BYTES)) {}

SocketListener::~SocketListener() { stop_and_wait(); }

void SocketListener::wake_for_stop() { budget->cancel(); }

void SocketListener::work() {
    console_line(QStringLiteral("SocketListener: started"));
    bool first = true;
    while (!stop_requested()) {
        // Bounded memory: while the GUI thread is behind, leave the bytes in the socket
        // so that TCP slows the peer down. Nothing is dropped.
        if (!budget->wait_for_room()) break;
        try {
            auto [type, payload] = peer_socket->receive_data();
            // Charged before a signal or the sink sees the payload, so that a handler on another
            // thread cannot release bytes that were not yet added.
            budget->add(payload.size());
            if (std::exchange(first, false)) emit first_packet();
            switch (type) {
                case DataPacketType::CHAT: emit new_message(payload); break;
                case DataPacketType::MEDIA:
                    if (media_sink) {
                        media_sink(payload);
                        // The sink has returned, so its payload is paid back here; a new_media
                        // handler that released it too would credit the same bytes twice.
                        budget->release(payload.size());
                    }
                    emit new_media(payload);
                    break;
                case DataPacketType::NICKNAME: emit peer_nickname_received(payload); break;
            }
        } catch (const SocketError& e) {
            // Reported even after stop: the window has disconnected itself by then.
            emit connection_lost(
                QStringLiteral("Connection lost: %1").arg(QLatin1String(socket_error_kind_name(e.kind()))));
            break;
        } catch (const std::exception& e) {
            if (!stop_requested())
                emit connection_lost(QStringLiteral("Listener error: %1").arg(QString::fromLocal8Bit(e.what())));
            break;
        }
    }
    console_line(QStringLiteral("SocketListener: stopped"));
}
