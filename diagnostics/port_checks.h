#pragma once

// The two connection tests of the Diagnostics tab without their widgets: the probe itself,
// the check of the typed peer fields and the texts shown for every outcome.

#include "platform/socket_api.h"

#include <QString>

#include <optional>
#include <string>

class ServerListener;

// Connects a TCP socket to host:port (a host name is resolved) within timeout_seconds and
// closes it at once, sending no data. Returns the failure, or nothing when it connected.
// The socket is closed on every path.
std::optional<SocketError> probe_tcp_port(const std::string& host, int port, double timeout_seconds);

// The self-test's result text for a probe of 127.0.0.1 at server_port.
QString self_test_text(int server_port, const std::optional<SocketError>& failure);

// What the self-test knows of our own accept thread.
struct ListenerState {
    bool listening = false;  // ServerListener::is_listening()
    bool starting = false;   // its thread runs and has neither opened the port nor failed yet
    QString error;           // ServerListener::listen_error(): why the port could not be opened
};
ListenerState listener_state(const ServerListener* listener);  // a null listener: not listening

// The whole self-test: a connection to 127.0.0.1 at server_port only while our own
// listener is listening; otherwise the port may belong to another program, which would
// answer in our name, so the test fails with the reason instead. Blocks for the probe (at
// most 3 s; our own listener answers at once): not on the GUI thread.
QString run_self_test_text(int server_port, const ListenerState& state);
// The text shown when our listener is not listening: with the system's reason when
// opening the port failed.
QString self_test_not_listening_text(int server_port, const ListenerState& state);

// The reachability test's fields, checked: the port first, then the address.
struct ReachInput {
    QString peer_ip;  // trimmed
    int port = -1;
    QString problem;  // the text to show instead of testing; empty when the input is usable
};
ReachInput check_reach_input(const QString& peer_ip_text, const QString& port_text);

// "Testing {peer_ip}:{port} …", shown while the reachability test waits.
QString reach_testing_text(const QString& peer_ip, int port);

// The reachability test's result text.
QString reach_test_text(const QString& peer_ip, int port, const std::optional<SocketError>& failure);
