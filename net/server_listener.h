#pragma once

// The accept thread: listens on one port for the window's life (a new port means a new
// ServerListener) and hands every accepted connection to the GUI thread as a
// PeerSocket. It decides nothing about a connection; the window filters probes.

#include "platform/run_fence.h"
#include "platform/socket_api.h"

#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>

class PeerSocket;

class ServerListener : public QThread {
    Q_OBJECT

public:
    explicit ServerListener(int port, QObject* parent = nullptr);
    // Stops the loop and waits for it: the object never outlives its thread's end.
    ~ServerListener() override;

    // GUI thread. Clears the flag and closes the listening socket; does not wait. The
    // loop notices within about one second.
    void stop();

    int port;
    std::atomic<bool> running{true};

signals:
    // The receiver takes over the PeerSocket; one nobody takes is closed with its last reference.
    void new_connection(std::shared_ptr<PeerSocket> peer_socket);

protected:
    void run() override;

private:
    RunFence run_fence_;
    std::mutex socket_mutex_;  // guards the pointer; the Socket itself is safe to close from any thread
    std::unique_ptr<Socket> server_socket;
};
