#pragma once

// The accept thread: listens on one port for the window's life (a new port means a new
// ServerListener) and hands every accepted connection on as a PeerSocket. It decides
// nothing about a connection; the ConnectionGate filters probes.
//
// It says whether it could open its port (listening / listen_failed), so that the
// window never claims to listen on a port that another program holds.

#include "platform/socket_api.h"
#include "platform/worker_thread.h"

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

class PeerSocket;

class ServerListener : public WorkerThread {
    Q_OBJECT

public:
    explicit ServerListener(int port, QObject* parent = nullptr);
    // Stops the loop and waits for it: the object never outlives its thread's end.
    ~ServerListener() override;

    // Any thread. True from the moment the port is open until request_stop() or the
    // loop's end.
    bool is_listening() const { return listening_; }
    // Any thread. The system's description of why the port could not be opened; empty
    // while that has not happened.
    QString listen_error() const;

    int port;

signals:
    // The receiver takes over the PeerSocket; one nobody takes is closed with its last
    // reference. Emitted on the accept thread (connect it directly to a thread-safe
    // receiver such as ConnectionGate::submit, or queued to the GUI thread).
    void new_connection(std::shared_ptr<PeerSocket> peer_socket);
    // The port is open and accepting. Emitted once, on the accept thread.
    void listening(int port);
    // The port could not be opened (error: the system's description, for example
    // "Address already in use"); the thread then ends. Emitted once, on the accept thread.
    void listen_failed(int port, const QString& error);

protected:
    void work() override;
    // Closes the listening socket (the port is free again at once); the loop notices
    // within about one second.
    void wake_for_stop() override;

private:
    std::mutex socket_mutex_;  // guards the pointer; the Socket itself is safe to close from any thread
    std::unique_ptr<Socket> server_socket;
    std::atomic<bool> listening_{false};
    mutable std::mutex error_mutex_;
    QString listen_error_;
};

// The status line when the port cannot be opened.
QString cannot_listen_status_text(int port, const QString& error);
