#include "diagnostics/port_checks.h"
#include "net/peer_address.h"

#include "net/port_text.h"

#include <exception>

std::optional<SocketError> probe_tcp_port(const std::string& host, int port, double timeout_seconds) {
    try {
        // Every address a name has, as a call would try them. The socket's destructor
        // shuts it down and closes it on the failure paths.
        std::unique_ptr<Socket> socket = connect_tcp(host, port, timeout_seconds);
        socket->close();
        return std::nullopt;
    } catch (const SocketError& failure) {
        // Returned as it is, so that the kind and name_not_found() still reach the text functions.
        return failure;
    } catch (const std::exception& failure) {
        // Any other standard exception is wrapped as kind Other, which the text functions answer
        // with their default wording.
        return SocketError(SocketErrorKind::Other, 0, failure.what());
    }
}

namespace {

// Bounds how long run_self_test_text() can block in its probe.
constexpr double SELF_TEST_TIMEOUT_S = 3.0;

// what() is read as text in the system's local 8-bit encoding, which need not be UTF-8.
QString describe(const SocketError& failure) { return QString::fromLocal8Bit(failure.what()); }

}  // namespace

QString self_test_text(int server_port, const std::optional<SocketError>& failure) {
    if (!failure) {
        return QStringLiteral("✅  PASS — Server is listening on port %1. Your server is working correctly.")
            .arg(server_port);
    }
    switch (failure->kind()) {
        case SocketErrorKind::Refused:
            return QStringLiteral(
                       "❌  FAIL — Connection refused on port %1. Server not running? Click Apply Port to restart.")
                .arg(server_port);
        case SocketErrorKind::TimedOut: return QStringLiteral("❌  FAIL — Timeout on port %1.").arg(server_port);
        default: return QStringLiteral("❌  FAIL — %1").arg(describe(*failure));
    }
}

QString self_test_not_listening_text(int server_port, const ListenerState& state) {
    // A recorded error outranks starting, as it carries the reason; with neither, the listener
    // counts as simply not running.
    if (!state.error.isEmpty()) {
        // The error text goes in last, so a '%' in it is not searched for further markers.
        return QStringLiteral(
                   "❌  FAIL — Cannot listen on port %1: %2. Another program may hold the port: choose another "
                   "Listen Port and click Apply Port.")
            .arg(server_port)
            .arg(state.error);
    }
    if (state.starting) {
        return QStringLiteral("❌  FAIL — Server is still opening port %1. Try again in a moment.").arg(server_port);
    }
    return QStringLiteral("❌  FAIL — Server is not listening on port %1. Click Apply Port to restart.")
        .arg(server_port);
}

QString run_self_test_text(int server_port, const ListenerState& state) {
    // The probe cannot tell whose server answers, so this check has to come before it.
    if (!state.listening) return self_test_not_listening_text(server_port, state);
    return self_test_text(server_port, probe_tcp_port("127.0.0.1", server_port, SELF_TEST_TIMEOUT_S));
}

ReachInput check_reach_input(const QString& peer_ip_text, const QString& port_text) {
    ReachInput input;
    input.peer_ip = peer_ip_text.trimmed();

    // The rule and the words of the Call button: a port the test passes is one a call may dial.
    const std::optional<int> port = parse_call_port(port_text);
    if (!port) {
        input.problem = QStringLiteral("⚠  %1").arg(invalid_call_port_text());
        return input;
    }
    input.port = *port;

    if (input.peer_ip.isEmpty()) {
        input.problem = QStringLiteral("⚠  Enter peer IP in the Connection tab first.");
        return input;
    }
    const PeerHost host = parse_peer_host(input.peer_ip);
    if (!host.problem.isEmpty()) {
        input.problem = QStringLiteral("⚠  Not an IP address or host name: %1").arg(input.peer_ip);
        return input;
    }
    input.peer_ip = host.host;
    return input;
}

QString reach_testing_text(const QString& peer_ip, int port) {
    return QStringLiteral("Testing %1 …").arg(peer_address_text(peer_ip, port));
}

QString reach_test_text(const QString& peer_ip, int port, const std::optional<SocketError>& failure) {
    if (!failure) {
        return QStringLiteral("✅  PASS — Port %1 is open on %2. The peer's server is reachable.")
            .arg(QString::number(port), peer_ip);
    }
    // Asked before the kind, because a name that cannot be found would otherwise get advice about
    // ports or routing.
    if (failure->name_not_found()) {
        // One arg() call for both: with chained calls a peer such as "fe80::1%2" would have its
        // own "%2" replaced by the error text.
        return QStringLiteral("❌  FAIL — Cannot find %1: %2").arg(peer_ip, describe(*failure));
    }
    switch (failure->kind()) {
        case SocketErrorKind::Refused:
            return QStringLiteral(
                       "❌  FAIL — Connection refused.  Port %1 is closed on %2.  Is Vostrel running on the peer?")
                .arg(QString::number(port), peer_ip);
        case SocketErrorKind::TimedOut:
            return QStringLiteral(
                       "❌  FAIL — Timeout reaching %1.  Most likely: (1) not on the same VPN, (2) firewall on peer, "
                       "(3) wrong IP.")
                .arg(peer_address_text(peer_ip, port));
        default:
            return QStringLiteral("❌  FAIL — %1.  IP %2 may not be routable from this machine.")
                .arg(describe(*failure), peer_ip);
    }
}
