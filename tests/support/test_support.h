#pragma once

#include "platform/console.h"
#include "platform/socket_api.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace testing_support {

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int free_tcp_port();

// Two ends of one real loopback TCP connection: {client, accepted}.
std::pair<std::unique_ptr<Socket>, std::unique_ptr<Socket>> connected_pair();

// A peer that is a plain descriptor, so that it can end the connection with RST and no
// FIN (Socket::close always shuts down first). accepted() is the other end.
class ResettingPeer {
public:
    ResettingPeer();
    ~ResettingPeer();
    std::unique_ptr<Socket> accepted();
    void reset();  // close with SO_LINGER 0: the other end sees a reset

private:
    Socket listener_;
    int fd_ = -1;
};

// Runs the event loop until pred holds or timeout_ms pass; returns pred().
bool wait_until(const std::function<bool()>& pred, int timeout_ms = 5000);

// Records console lines while it lives.
class ConsoleLog {
public:
    ConsoleLog();
    QStringList lines() const;
    bool contains(const QString& line) const;
    int count(const QString& line) const;
    // True once some line starts with prefix.
    bool has_prefix(const QString& prefix) const;

private:
    mutable std::mutex mutex_;
    QStringList lines_;
    ConsoleCapture capture_;
};

// The temporary home directory of this test process.
QString test_home();

}  // namespace testing_support
