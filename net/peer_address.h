#pragma once

// Peers' addresses as the user types them and as the program writes them: an IPv4
// address, an IPv6 address (bare or in brackets, with a zone for a link-local one) or a
// host name (a tailnet's MagicDNS name, a LAN name). Plain logic, no sockets: names are
// resolved later, off the GUI thread, by whoever dials.

#include "platform/socket_api.h"

#include <QString>
#include <QStringList>

struct PeerHost {
    enum class Kind { IPv4, IPv6, Name };
    Kind kind = Kind::Name;
    // What the socket layer takes: the address (IPv6 in its canonical form, with its
    // zone, without brackets) or the name as typed.
    QString host;
    // Set when the text is none of the three; the status text to show instead of dialling.
    QString problem;
};

// The Peer IP field's text, trimmed and checked. An empty text is a problem of its own
// that the caller words ("Enter peer IP address first"); here it is only refused.
PeerHost parse_peer_host(const QString& text);

// "Status: ❌  Not an IP address or host name: {text}".
QString invalid_peer_host_text(const QString& text);

// "host:port", and "[addr]:port" for an IPv6 address, so that the port is never read as
// part of the address.
QString peer_address_text(const QString& host, int port);
QString peer_address_text(const QString& host, const QString& port);
QString peer_address_text(const SocketAddress& address);

// The key under which the connection gate counts a machine's waiting connections: an
// IPv4 address as it is, an IPv6 address by its /64, which one machine (or one
// scanner) usually has whole.
QString address_group(const QString& ip);
