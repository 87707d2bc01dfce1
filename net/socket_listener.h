#pragma once

// The reader of one call: reads packets from the call's PeerSocket and hands each
// payload, undecoded, to its receiver, on the reader thread: media to `media_sink` (so
// that sound never waits for the GUI thread), everything else through its signals. A
// call connects those directly, into its ReaderInbox, which wakes the GUI thread with one
// queued call for many packets (call/reader_inbox.h); a signal queued per packet would let
// a flood hold the GUI's event loop. It ends on its first failure, after one report, or
// when stopped and its current receive has returned. A stop ends a wait for room; a
// receive in progress goes on until a packet completes or the socket is closed.

#include "platform/worker_thread.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class PeerSocket;
class ReceiveBudget;

class SocketListener : public WorkerThread {
    Q_OBJECT

public:
    // Payload bytes that may be emitted and not yet handled before the reader waits.
    static constexpr int64_t MAX_PENDING_BYTES = 32 * 1024 * 1024;

    explicit SocketListener(std::shared_ptr<PeerSocket> peer_socket, QObject* parent = nullptr);
    // Waits for the thread; whoever drops a reader whose socket is still open must
    // close the socket first (or hand the object to finished → deleteLater).
    ~SocketListener() override;

    std::shared_ptr<PeerSocket> peer_socket;
    // The receiving handler releases each payload's size here once it has handled it.
    std::shared_ptr<ReceiveBudget> budget;
    // Set before start(): takes every MEDIA payload on the reader thread, whose budget is
    // released once it returns. new_media is emitted all the same, afterwards: with a sink
    // it only serves observers (measurements), whose handlers own no budget.
    std::function<void(const QByteArray& payload)> media_sink;

signals:
    // Once, before the signal of the first packet read, whatever its type.
    void first_packet();
    void new_message(const QByteArray& payload);
    void new_media(const QByteArray& payload);
    void peer_nickname_received(const QByteArray& payload);
    void connection_lost(const QString& reason);

protected:
    void work() override;
    // Ends a wait for room.
    void wake_for_stop() override;
};
