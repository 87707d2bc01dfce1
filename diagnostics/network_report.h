#pragma once

#include "diagnostics/local_addresses.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

// A dotted-quad IPv4 text ("10.0.0.2") as a number. Strict: four decimal fields of 0-255
// without leading zeros ("010.0.0.5" is ambiguous between octal and decimal and is
// refused), so a host name or a typo never matches anything.
std::optional<std::uint32_t> parse_ipv4(const QString& text);

// The network of ip under the interface's prefix, "192.168.0.0/16"; with an unknown
// prefix the first three fields and ".x", "192.168.1.x". IPv6: the network in canonical
// form and its prefix, /64 when unknown, "fd00::/64".
QString subnet_text(const LocalAddress& local);

// How the peer's address relates to one local address.
enum class PeerRoute {
    None,        // nothing known connects them directly
    SameSubnet,  // inside the local interface's network (its real prefix; /24, /64 when unknown)
    ZeroTier,    // inside the network of a local ZeroTier interface
    Tailnet,     // both in Tailscale's range 100.64.0.0/10 (fd7a:115c:a1e0::/48): the tailnet routes
};

// peer_ip as typed: IPv4, or IPv6 with or without brackets and zone; an IPv4-mapped IPv6
// peer counts as its IPv4 address. The two families never share a network; a host name
// matches nothing.
PeerRoute peer_route(const LocalAddress& local, const QString& peer_ip);

// What the report knows about our accept thread.
enum class ServerState {
    NotRunning,    // no accept thread
    Running,       // the thread runs; whether it holds the port is not known
    Starting,      // started, not yet listening
    Listening,     // holds the port
    ListenFailed,  // could not open the port
};

QString server_status_line(ServerState state, int server_port);

// What the report knows of the peer beyond the typed text.
struct PeerFacts {
    // A name is judged by the addresses it resolves to; the window looks it up off the GUI
    // thread and writes the report again with the answer. None: not looked up (a text that
    // is no address and no name is judged as it is, and matches nothing).
    enum class Lookup { None, Pending, Done, Failed };
    Lookup lookup = Lookup::None;
    QStringList addresses;  // Done: every address of the name, in the resolver's order
    QString lookup_error;   // Failed: the system's description
    // The host of the call that is active now ("10.0.0.2", "fd00::5", "peer-box"; see
    // peer_addr_host); empty when none is.
    QString call_host;
};

// The host part of a peer written as "host:port" or "[address]:port"; the text itself when
// it has no port.
QString peer_addr_host(const QString& peer_addr);

// Whether an address text is this machine's loopback: 127.0.0.0/8, ::1, ::ffff:127.x.x.x.
bool is_loopback_text(const QString& ip);

// The Diagnostics tab's network report: the local addresses with their networks and tags,
// how peer_ip is reached from each of them (peer_ip empty: a hint instead), and the state
// of the accept thread on server_port. Lines joined by '\n'. A loopback peer is this
// machine; a name is judged by the addresses in peer; a call that is active with the peer
// (by its text or one of its addresses) is never contradicted by a "will fail".
QString network_report_text(const std::vector<LocalAddress>& local, const QString& peer_ip, int server_port,
                            ServerState server, const PeerFacts& peer = {});
