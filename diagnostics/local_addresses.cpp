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

QString tag_ipv6(const QHostAddress& address, const QString& interface_name) {
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    if (mapped) return tag_ip(QHostAddress(ipv4).toString());
    if (is_tailscale_ipv6(address)) return QStringLiteral("← Tailscale");
    // ZeroTier hands out unique local (rfc4193, 6plane) and link-local addresses on its own
    // interfaces; the interface says more about how the address is reached than its range.
    if (is_zerotier_interface(interface_name)) return QStringLiteral("← ZeroTier / VPN");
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
    std::vector<QString> ipv6_ips;
    for (const LocalAddress& carried : interface_addresses()) {
        if (parse_ipv6(carried.ip)) ipv6_ips.push_back(carried.ip);
    }
    return combine_local_addresses(host_name_ips, default_route, range_probes, ipv6_ips);
}

QStringList combine_local_addresses(const std::vector<QString>& host_name_ips,
                                    const std::optional<QString>& default_route,
                                    const std::vector<std::optional<QString>>& range_probes,
                                    const std::vector<QString>& ipv6_ips) {
    QStringList ips;
    for (const QString& ip : host_name_ips) {
        if (ip != LOOPBACK && !ips.contains(ip)) ips.append(ip);
    }
    // Taken as it is, loopback included: it is the address the system itself would use.
    if (default_route && !ips.contains(*default_route)) ips.prepend(*default_route);
    for (const auto& local : range_probes) {
        if (local && *local != LOOPBACK && !ips.contains(*local)) ips.append(*local);
    }

    // A link-local address reaches only machines on the same link, and the peer must type
    // its own zone to use it: the least useful address to hand someone, so it comes last.
    QStringList routable;
    QStringList link_local;
    for (const QString& text : ipv6_ips) {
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
            found.push_back({ip.toString(), entry.prefixLength(), iface.name()});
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

QString tag_ip(const LocalAddress& local) {
    const auto address = parse_ipv6(local.ip);
    return address ? tag_ipv6(*address, local.interface_name) : tag_ip(local.ip);
}

QString tag_ip(const QString& ip) {
    if (const auto address = parse_ipv6(ip)) return tag_ipv6(*address, QString());
    if (ip.startsWith(QLatin1String("100."))) return QStringLiteral("← Tailscale");
    if (ip.startsWith(QLatin1String("10."))) return QStringLiteral("← ZeroTier / VPN");
    if (ip.startsWith(QLatin1String("172."))) {
        const QStringList fields = ip.split(QLatin1Char('.'));
        bool ok = false;
        const int second = fields.size() > 1 ? fields[1].toInt(&ok, 10) : 0;
        if (ok && second >= 16 && second <= 31) return QStringLiteral("← ZeroTier / VPN");
    }
    if (ip.startsWith(QLatin1String("192.168."))) return QStringLiteral("← LAN");
    return QString();
}

QString address_line_text(const QStringList& ips) {
    const QString separator = ips.size() <= 3 ? QStringLiteral("  |  ") : QStringLiteral("\n");
    QStringList shown;
    for (const QString& ip : ips) shown.append(canonical_ip_text(ip));
    return QStringLiteral("Your IPs:  ") + shown.join(separator);
}
