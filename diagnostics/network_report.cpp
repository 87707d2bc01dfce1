#include "diagnostics/network_report.h"

#include <QStringList>

#include <algorithm>

namespace {

// 100.64.0.0/10, the shared address space Tailscale gives its nodes.
constexpr std::uint32_t TAILNET_NETWORK = 0x64400000u;
constexpr int TAILNET_PREFIX = 10;

// The netmask as a number: /24 shifts the ones to 0x000000ff and inverts them to 0xffffff00. The
// ends are handled apart because shifting a 32-bit value by 32 or more, or by a negative count, is
// undefined in C++.
std::uint32_t mask_of(int prefix_length) {
    if (prefix_length <= 0) return 0;
    if (prefix_length >= 32) return 0xffffffffu;
    return ~(0xffffffffu >> prefix_length);
}

bool in_network(std::uint32_t address, std::uint32_t network, int prefix_length) {
    const std::uint32_t mask = mask_of(prefix_length);
    return (address & mask) == (network & mask);
}

QString dotted(std::uint32_t address) {
    return QStringLiteral("%1.%2.%3.%4")
        .arg(address >> 24)
        .arg((address >> 16) & 0xff)
        .arg((address >> 8) & 0xff)
        .arg(address & 0xff);
}

// The prefix the check uses: the interface's own, else the /24 most home networks have,
// or for IPv6 the /64 nearly every IPv6 network has (SLAAC needs it).
int effective_prefix(const LocalAddress& local) {
    // Only a negative length means unknown; 0 is a real prefix and is kept.
    if (local.prefix_length >= 0) return local.prefix_length;
    return parse_ipv6(local.ip) ? 64 : 24;
}

// Clears every bit behind the prefix. With /20, bytes 0 and 1 keep 8 bits, byte 2 keeps 20 - 16 =
// 4 and all later ones keep none.
Q_IPV6ADDR masked_ipv6(const Q_IPV6ADDR& address, int prefix_length) {
    Q_IPV6ADDR network = address;
    for (int i = 0; i < 16; ++i) {
        const int bits = std::clamp(prefix_length - 8 * i, 0, 8);
        // The low byte of the shifted constant is the byte's mask: 8 bits give 0xff, 4 bits give
        // 0xff0 and so 0xf0, and 0 bits leave 0xff00, whose low byte is zero.
        network[i] = static_cast<quint8>(network[i] & (0xff00u >> bits));
    }
    return network;
}

// Compares the address bytes alone. toIPv6Address() carries no zone, so ipv6_route() has to look
// at zones before it calls this.
bool in_ipv6_network(const QHostAddress& address, const QHostAddress& network, int prefix_length) {
    const Q_IPV6ADDR a = masked_ipv6(address.toIPv6Address(), prefix_length);
    const Q_IPV6ADDR n = masked_ipv6(network.toIPv6Address(), prefix_length);
    return std::equal(a.c, a.c + 16, n.c);
}

PeerRoute ipv6_route(const LocalAddress& local, const QHostAddress& own, const QHostAddress& peer) {
    // As for IPv4: each node holds a /128 and the tailnet routes the whole range.
    if (local.kind != InterfaceKind::Lan && is_tailscale_ipv6(own) && is_tailscale_ipv6(peer)) {
        return PeerRoute::Tailnet;
    }
    // A zone on a link-local peer names our interface towards it: another link is another
    // network, whatever the prefix says. The system ignores a zone on any other address.
    if (peer.isLinkLocal() && !peer.scopeId().isEmpty()) {
        const QString own_link = own.scopeId().isEmpty() ? local.interface_name : own.scopeId();
        if (!own_link.isEmpty() && own_link != peer.scopeId()) return PeerRoute::None;
    }
    if (!in_ipv6_network(peer, own, effective_prefix(local))) return PeerRoute::None;
    return on_zerotier(local) ? PeerRoute::ZeroTier : PeerRoute::SameSubnet;
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4(const QString& text) {
    const QStringList fields = text.split(QLatin1Char('.'));
    // split() keeps empty fields, so "10..0.2" still has four and is refused below for the empty
    // one, while a trailing dot makes five.
    if (fields.size() != 4) return std::nullopt;
    std::uint32_t address = 0;
    for (const QString& field : fields) {
        // A lone "0" passes; "00" and "010" do not. The limit of three characters also keeps the
        // conversion below far from overflowing.
        if (field.isEmpty() || field.size() > 3 || (field.size() > 1 && field.startsWith(QLatin1Char('0')))) {
            return std::nullopt;
        }
        // toUInt() thus sees nothing but ASCII digits, with no sign or blank that a number
        // conversion might accept.
        for (const QChar c : field) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
        }
        const uint value = field.toUInt();
        if (value > 255) return std::nullopt;
        address = (address << 8) | value;
    }
    return address;
}

QString subnet_text(const LocalAddress& local) {
    if (const auto ipv6 = parse_ipv6(local.ip)) {
        const int prefix = effective_prefix(local);
        // The network address is built from the masked bytes alone, so a zone on the local address
        // does not show up in the text.
        return QStringLiteral("%1/%2")
            .arg(QHostAddress(masked_ipv6(ipv6->toIPv6Address(), prefix)).toString())
            .arg(prefix);
    }
    const auto address = parse_ipv4(local.ip);
    // An unknown IPv4 prefix is shown as ".x" and not as a /24, although peer_route() then
    // compares under /24. This branch also takes a text that is no IPv4 address.
    if (local.prefix_length < 0 || !address) {
        return local.ip.split(QLatin1Char('.')).mid(0, 3).join(QLatin1Char('.')) + QStringLiteral(".x");
    }
    return QStringLiteral("%1/%2").arg(dotted(*address & mask_of(local.prefix_length))).arg(local.prefix_length);
}

PeerRoute peer_route(const LocalAddress& local, const QString& peer_ip) {
    auto peer = parse_ipv4(peer_ip);
    auto peer_ipv6 = parse_ipv6(peer_ip);
    if (peer_ipv6) {
        // A dual-stack socket reports an IPv4 peer as ::ffff:a.b.c.d, and that is what gets
        // copied from a log: it is the IPv4 peer. Interfaces never carry such an address,
        // so the local side needs no such care.
        bool mapped = false;
        const quint32 ipv4 = peer_ipv6->toIPv4Address(&mapped);
        if (mapped) {
            peer = ipv4;
            peer_ipv6.reset();
        }
    }
    if (const auto own_ipv6 = parse_ipv6(local.ip)) {
        return peer_ipv6 ? ipv6_route(local, *own_ipv6, *peer_ipv6) : PeerRoute::None;
    }
    const auto own = parse_ipv4(local.ip);
    if (!peer || !own) return PeerRoute::None;
    // Tailscale gives each node a /32 and routes the whole range through its own
    // interface, so the interface's prefix says nothing here. The same range on a LAN port
    // is a provider's shared space, which no tailnet routes.
    if (local.kind != InterfaceKind::Lan && in_network(*own, TAILNET_NETWORK, TAILNET_PREFIX) &&
        in_network(*peer, TAILNET_NETWORK, TAILNET_PREFIX)) {
        return PeerRoute::Tailnet;
    }
    if (!in_network(*peer, *own, effective_prefix(local))) return PeerRoute::None;
    return on_zerotier(local) ? PeerRoute::ZeroTier : PeerRoute::SameSubnet;
}

// The switch has no default: NotRunning breaks out to the last line, and so would a state added to
// the enum without a case here.
QString server_status_line(ServerState state, int server_port) {
    switch (state) {
        case ServerState::Running: return QStringLiteral("  ✅  Port %1 — server thread running").arg(server_port);
        case ServerState::Listening: return QStringLiteral("  ✅  Port %1 — server listening").arg(server_port);
        case ServerState::Starting: return QStringLiteral("  ⏳  Port %1 — server starting…").arg(server_port);
        case ServerState::ListenFailed:
            return QStringLiteral(
                       "  ❌  Port %1 — server could not listen (port in use?), change the Listen Port and "
                       "click Apply Port")
                .arg(server_port);
        case ServerState::NotRunning: break;
    }
    return QStringLiteral("  ❌  Port %1 — server not running, click Apply Port").arg(server_port);
}

QString peer_addr_host(const QString& peer_addr) {
    if (peer_addr.startsWith(QLatin1Char('['))) {
        const qsizetype close = peer_addr.indexOf(QLatin1Char(']'));
        return close < 0 ? peer_addr : peer_addr.mid(1, close - 1);
    }
    // A bare IPv6 address has several colons and no port.
    if (peer_addr.count(QLatin1Char(':')) != 1) return peer_addr;
    return peer_addr.section(QLatin1Char(':'), 0, 0);
}

bool is_loopback_text(const QString& ip) {
    if (const auto ipv4 = parse_ipv4(ip)) return (*ipv4 >> 24) == 127;
    const auto ipv6 = parse_ipv6(ip);
    if (!ipv6) return false;
    bool mapped = false;
    const quint32 ipv4 = ipv6->toIPv4Address(&mapped);
    if (mapped) return (ipv4 >> 24) == 127;
    return ipv6->isLoopback();
}

namespace {

// Whether two host texts name the same peer: addresses in any spelling, names in any case
// and with or without the final dot.
bool same_host(const QString& a, const QString& b) {
    const auto normal = [](const QString& host) {
        if (parse_ipv6(host)) return canonical_ip_text(host);
        QString name = host.toLower();
        if (name.endsWith(QLatin1Char('.'))) name.chop(1);
        return name;
    };
    return !a.isEmpty() && normal(a) == normal(b);
}

bool peer_is_in_call(const QString& peer_ip, const PeerFacts& peer) {
    if (peer.call_host.isEmpty()) return false;
    if (same_host(peer.call_host, peer_ip)) return true;
    if (peer.lookup != PeerFacts::Lookup::Done) return false;
    return std::any_of(peer.addresses.begin(), peer.addresses.end(),
                       [&](const QString& address) { return same_host(peer.call_host, address); });
}

// The lines of one address the peer has (typed, or one its name resolved to) towards
// each local address; empty when nothing known joins them.
QStringList route_lines(const std::vector<LocalAddress>& local, const QString& peer_ip) {
    QStringList lines;
    for (const LocalAddress& address : local) {
        const QString pair = QStringLiteral("  ✅  %1  and  %2  ").arg(canonical_ip_text(address.ip), peer_ip);
        switch (peer_route(address, peer_ip)) {
            case PeerRoute::None: continue;
            case PeerRoute::SameSubnet:
                lines << pair + QStringLiteral("are on the same /%1 — direct connect should work")
                                    .arg(effective_prefix(address));
                break;
            case PeerRoute::ZeroTier:
                lines << pair + QStringLiteral(
                                    "are on the same ZeroTier network (%1, /%2) — they reach each "
                                    "other through the VPN")
                                    .arg(address.interface_name)
                                    .arg(effective_prefix(address));
                break;
            case PeerRoute::Tailnet:
                lines << pair + QStringLiteral(
                                    "are both in the Tailscale range (%1) — they reach each other "
                                    "through the tailnet")
                                    .arg(parse_ipv6(address.ip) ? QStringLiteral("fd7a:115c:a1e0::/48")
                                                                : QStringLiteral("100.64.0.0/10"));
                break;
        }
    }
    return lines;
}

QStringList subnet_lines(const std::vector<LocalAddress>& local, const QString& peer_ip, const PeerFacts& peer) {
    QStringList lines;
    const bool literal = parse_ipv4(peer_ip) || parse_ipv6(peer_ip);
    QStringList addresses{peer_ip};
    if (!literal && peer.lookup != PeerFacts::Lookup::None) {
        addresses.clear();
        switch (peer.lookup) {
            case PeerFacts::Lookup::Pending: lines << QStringLiteral("  ⏳  Looking up %1…").arg(peer_ip); break;
            case PeerFacts::Lookup::Failed:
                lines << QStringLiteral("  ❌  Cannot find %1: %2").arg(peer_ip, peer.lookup_error);
                break;
            case PeerFacts::Lookup::Done:
                addresses = peer.addresses;
                lines << QStringLiteral("  %1 is %2").arg(peer_ip, addresses.join(QStringLiteral(", ")));
                break;
            case PeerFacts::Lookup::None: break;
        }
    }

    bool joined = false;
    for (const QString& address : addresses) {
        if (is_loopback_text(address)) {
            lines << QStringLiteral(
                         "  ✅  %1 is this machine (loopback) — a call to it reaches a Vostrel on this "
                         "computer")
                         .arg(address);
            joined = true;
            continue;
        }
        const QStringList routes = route_lines(local, address);
        lines << routes;
        joined = joined || !routes.isEmpty();
    }

    const bool active = peer_is_in_call(peer_ip, peer);
    // A call that is up proves a route, whatever the networks look like from here (a
    // router, a forwarded port, a VPN whose range this machine does not carry).
    if (active) lines << QStringLiteral("  ✅  A call with %1 is active — this machine reaches it").arg(peer_ip);
    if (!joined && !active && !addresses.isEmpty()) {
        lines << QStringLiteral("  ❌  %1 is NOT on the same network as any of your IPs").arg(peer_ip)
              << QStringLiteral(
                     "       Direct connect will fail unless a route or a VPN (Tailscale, ZeroTier) "
                     "joins the two");
    }
    return lines;
}

}  // namespace

QString network_report_text(const std::vector<LocalAddress>& local, const QString& peer_ip, int server_port,
                            ServerState server, const PeerFacts& peer) {
    QStringList lines;
    lines << QStringLiteral("=== Your Network Interfaces ===");
    for (const LocalAddress& address : local) {
        // Padded, never cut; an empty tag leaves the line ending in the two blanks before it.
        lines << QStringLiteral("  %1  subnet: %2  %3")
                     .arg(canonical_ip_text(address.ip).leftJustified(18), subnet_text(address).leftJustified(18),
                          tag_ip(address));
    }

    lines << QString() << QStringLiteral("=== Subnet Compatibility ===");
    if (peer_ip.isEmpty()) {
        lines << QStringLiteral("  (enter a peer IP in the Connection tab to check)");
    } else {
        lines << subnet_lines(local, peer_ip, peer);
    }

    lines << QString() << QStringLiteral("=== Server Status ===") << server_status_line(server, server_port);
    return lines.join(QLatin1Char('\n'));
}
