#include "diagnostics/local_addresses.h"

#include "platform/socket_api.h"

#include <QNetworkAddressEntry>
#include <QNetworkInterface>

#include <optional>

namespace {

const QString LOOPBACK = QStringLiteral("127.0.0.1");

// The local address the system would use towards target; none when it has no route.
std::optional<QString> route_probe(const char* target) {
    try {
        Socket udp(Socket::Type::Udp);
        udp.connect(target, 80);  // a UDP connect only picks the route; nothing is sent
        const QString local = QString::fromStdString(udp.local_address().ip);
        udp.close();
        return local;
    } catch (const SocketError&) {
        return std::nullopt;
    }
}

bool is_ipv6_loopback(const QHostAddress& address) {
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    for (int i = 0; i < 15; ++i) {
        if (bytes[i] != 0) return false;
    }
    return bytes[15] == 1;
}

const QString TAILSCALE_TAG = QStringLiteral("← Tailscale");
const QString ZEROTIER_TAG = QStringLiteral("← ZeroTier / VPN");
const QString LAN_TAG = QStringLiteral("← LAN");

std::optional<quint32> ipv4_of(const QString& text) {
    QHostAddress address;
    if (text.count(QLatin1Char('.')) != 3 || !address.setAddress(text) ||
        address.protocol() != QAbstractSocket::IPv4Protocol) {
        return std::nullopt;
    }
    return address.toIPv4Address();
}

bool is_private_ipv4(quint32 address) {
    return (address >> 24) == 10 || (address >> 20) == 0xac1 || (address >> 16) == 0xc0a8;
}

QString tag_ipv6(const QHostAddress& address) {
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    if (mapped) return tag_ip(QHostAddress(ipv4).toString());
    if (is_tailscale_ipv6(address)) return TAILSCALE_TAG;
    if (address.isLinkLocal()) return QStringLiteral("← link-local (this network only)");
    // fc00::/7 is IPv6's counterpart of the private IPv4 ranges: routed only inside a site.
    // The VPNs that use it as well (Tailscale, ZeroTier) are recognised above, so what is
    // left is almost always the prefix a home or office router announces.
    if (address.isUniqueLocalUnicast()) return QStringLiteral("← LAN");
    return QString();
}

}  // namespace

QStringList get_all_local_ips() {
    std::vector<QString> host_name_ips;
    try {
        for (const auto& ip : resolve_ipv4(local_host_name())) host_name_ips.push_back(QString::fromStdString(ip));
    } catch (const SocketError&) {
    }

    // The default route, then the usual VPN and LAN ranges; the first two targets are
    // well-known public resolvers.
    const std::optional<QString> default_route = route_probe("8.8.8.8");
    std::vector<std::optional<QString>> range_probes;
    for (const char* target : {"1.1.1.1", "100.64.0.1", "10.0.0.1", "192.168.1.1", "172.16.0.1"}) {
        range_probes.push_back(route_probe(target));
    }
    // The socket layer speaks IPv4 only; the interfaces know every IPv6 address.
    // The probes find only the interfaces their targets are routed through: an overlay
    // whose range none of them hits (a ZeroTier network on 10.147.17.0/24 beside a LAN with
    // the default route) would be missing, and its address is the one to hand out. So
    // every interface's addresses follow what the probes found.
    std::vector<QString> interface_ips;
    for (const LocalAddress& carried : interface_addresses()) {
        if (carried.kind != InterfaceKind::Loopback || parse_ipv6(carried.ip)) interface_ips.push_back(carried.ip);
    }
    return combine_local_addresses(host_name_ips, default_route, range_probes, interface_ips);
}

QStringList combine_local_addresses(const std::vector<QString>& host_name_ips,
                                    const std::optional<QString>& default_route,
                                    const std::vector<std::optional<QString>>& range_probes,
                                    const std::vector<QString>& interface_ips) {
    QStringList ips;
    for (const QString& ip : host_name_ips) {
        if (ip != LOOPBACK && !ips.contains(ip)) ips.append(ip);
    }
    // Taken as it is, loopback included: it is the address the system itself would use.
    if (default_route && !ips.contains(*default_route)) ips.prepend(*default_route);
    for (const auto& local : range_probes) {
        if (local && *local != LOOPBACK && !ips.contains(*local)) ips.append(*local);
    }

    for (const QString& text : interface_ips) {
        const auto ipv4 = ipv4_of(text);
        if (ipv4 && (*ipv4 >> 24) != 127 && !ips.contains(text)) ips.append(text);
    }

    // A link-local address reaches only machines on the same link, and the peer must type
    // its own zone to use it: the least useful address to hand someone, so it comes last.
    QStringList routable;
    QStringList link_local;
    for (const QString& text : interface_ips) {
        const auto address = parse_ipv6(text);
        if (!address || is_ipv6_loopback(*address)) continue;
        const QString canonical = address->toString();
        if (routable.contains(canonical) || link_local.contains(canonical)) continue;
        (address->isLinkLocal() ? link_local : routable).append(canonical);
    }
    if (ips.isEmpty() && routable.isEmpty() && link_local.isEmpty()) ips.append(LOOPBACK);
    return ips + routable + link_local;
}

std::vector<LocalAddress> interface_addresses() {
    std::vector<LocalAddress> found;
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        if (!iface.flags().testFlag(QNetworkInterface::IsUp)) continue;
        for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
            QHostAddress ip = entry.ip();
            if (ip.protocol() == QAbstractSocket::IPv6Protocol) {
                // A link-local address means nothing without its link; any other address
                // is the same on every interface, and the system ignores a zone on it.
                ip.setScopeId(ip.isLinkLocal() ? (ip.scopeId().isEmpty() ? iface.name() : ip.scopeId()) : QString());
            } else if (ip.protocol() != QAbstractSocket::IPv4Protocol) {
                continue;
            }
            const QNetworkInterface::InterfaceType type = iface.type();
            const InterfaceKind kind = interface_kind(
                iface.name(), iface.humanReadableName(), iface.flags().testFlag(QNetworkInterface::IsLoopBack),
                type == QNetworkInterface::Ethernet || type == QNetworkInterface::Wifi);
            found.push_back({ip.toString(), entry.prefixLength(), iface.name(), kind});
        }
    }
    return found;
}

std::vector<LocalAddress> describe_local_addresses(const QStringList& ips,
                                                   const std::vector<LocalAddress>& interfaces) {
    std::vector<LocalAddress> described;
    for (const QString& ip : ips) {
        LocalAddress address{ip, -1, QString()};
        const QString wanted = canonical_ip_text(ip);
        for (const LocalAddress& carried : interfaces) {
            if (canonical_ip_text(carried.ip) == wanted) {
                address = carried;
                break;
            }
        }
        described.push_back(address);
    }
    return described;
}

std::optional<QHostAddress> parse_ipv6(const QString& text) {
    QString body = text;
    if (body.startsWith(QLatin1Char('[')) && body.endsWith(QLatin1Char(']'))) body = body.mid(1, body.size() - 2);
    // QHostAddress forgives blanks, an empty zone and IPv4 shorthands ("1.2.3" is 1.2.0.3);
    // only a text of IPv6 shape, whole, gets to it.
    if (!body.contains(QLatin1Char(':'))) return std::nullopt;
    for (const QChar c : body) {
        if (c.isSpace() || c == QLatin1Char('[') || c == QLatin1Char(']')) return std::nullopt;
    }
    const qsizetype percent = body.indexOf(QLatin1Char('%'));
    if (percent >= 0 && (percent == body.size() - 1 || body.indexOf(QLatin1Char('%'), percent + 1) >= 0)) {
        return std::nullopt;
    }
    QHostAddress address;
    if (!address.setAddress(body) || address.protocol() != QAbstractSocket::IPv6Protocol) return std::nullopt;
    return address;
}

QString canonical_ip_text(const QString& ip) {
    const auto address = parse_ipv6(ip);
    return address ? address->toString() : ip;
}

bool is_tailscale_ipv6(const QHostAddress& address) {
    static const quint8 tailnet[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    for (int i = 0; i < 6; ++i) {
        if (bytes[i] != tailnet[i]) return false;
    }
    return address.protocol() == QAbstractSocket::IPv6Protocol;
}

bool is_zerotier_interface(const QString& interface_name) {
    return interface_name.startsWith(QLatin1String("zt")) || interface_name.startsWith(QLatin1String("feth"));
}

InterfaceKind interface_kind(const QString& name, const QString& shown_name, bool loopback, bool ethernet_or_wifi) {
    if (loopback) return InterfaceKind::Loopback;
    // ZeroTier's and Tailscale's adapters on Windows have names like "ethernet_32777" and
    // show the product's name; elsewhere the name says it.
    if (is_zerotier_interface(name) || shown_name.contains(QLatin1String("zerotier"), Qt::CaseInsensitive)) {
        return InterfaceKind::ZeroTier;
    }
    if (name.startsWith(QLatin1String("tailscale")) ||
        shown_name.contains(QLatin1String("tailscale"), Qt::CaseInsensitive)) {
        return InterfaceKind::Tailscale;
    }
    // Tunnels (WireGuard, OpenVPN's tun, Tailscale on macOS as utun…) are no Ethernet; a
    // VPN's Ethernet-like tap device calls itself so.
    static const char* const TUNNEL_NAMES[] = {"tun", "tap", "wg", "utun", "ppp", "ipsec", "vpn"};
    for (const char* tunnel : TUNNEL_NAMES) {
        if (name.startsWith(QLatin1String(tunnel))) return InterfaceKind::Other;
    }
    return ethernet_or_wifi ? InterfaceKind::Lan : InterfaceKind::Other;
}

bool on_zerotier(const LocalAddress& local) {
    return local.kind == InterfaceKind::ZeroTier || is_zerotier_interface(local.interface_name);
}

bool on_tailscale(const LocalAddress& local) {
    return local.kind == InterfaceKind::Tailscale || local.interface_name.startsWith(QLatin1String("tailscale"));
}

QString tag_ip(const LocalAddress& local) {
    // ZeroTier hands out whatever range its network is set to (192.168.192.0/24 is a common
    // one), unique local and link-local IPv6 addresses on its own interfaces: the interface
    // says more about how the address is reached than its range.
    if (on_zerotier(local)) return ZEROTIER_TAG;
    if (on_tailscale(local)) return TAILSCALE_TAG;
    const QString by_range = tag_ip(local.ip);
    if (local.kind != InterfaceKind::Lan) return by_range;
    // On a LAN port a private address is the LAN's, whatever range a VPN might also use; an
    // address of Tailscale's range there is the provider's shared space (or the site's
    // unique local IPv6 prefix), not a tailnet.
    if (const auto ipv4 = ipv4_of(local.ip)) {
        if (is_private_ipv4(*ipv4)) return LAN_TAG;
        return by_range == TAILSCALE_TAG || by_range == ZEROTIER_TAG ? QString() : by_range;
    }
    return by_range == TAILSCALE_TAG ? LAN_TAG : by_range;
}

QString tag_ip(const QString& ip) {
    if (const auto address = parse_ipv6(ip)) return tag_ipv6(*address);
    if (ip.startsWith(QLatin1String("100."))) return TAILSCALE_TAG;
    if (ip.startsWith(QLatin1String("10."))) return ZEROTIER_TAG;
    if (ip.startsWith(QLatin1String("172."))) {
        const QStringList fields = ip.split(QLatin1Char('.'));
        bool ok = false;
        const int second = fields.size() > 1 ? fields[1].toInt(&ok, 10) : 0;
        if (ok && second >= 16 && second <= 31) return ZEROTIER_TAG;
    }
    if (ip.startsWith(QLatin1String("192.168."))) return LAN_TAG;
    return QString();
}

QString address_line_text(const QStringList& ips) {
    const QString separator = ips.size() <= 3 ? QStringLiteral("  |  ") : QStringLiteral("\n");
    QStringList shown;
    for (const QString& ip : ips) shown.append(canonical_ip_text(ip));
    return QStringLiteral("Your IPs:  ") + shown.join(separator);
}
