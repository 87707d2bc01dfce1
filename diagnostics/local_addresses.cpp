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
    return combine_local_addresses(host_name_ips, default_route, range_probes);
}

QStringList combine_local_addresses(const std::vector<QString>& host_name_ips,
                                    const std::optional<QString>& default_route,
                                    const std::vector<std::optional<QString>>& range_probes) {
    QStringList ips;
    for (const QString& ip : host_name_ips) {
        if (ip != LOOPBACK && !ips.contains(ip)) ips.append(ip);
    }
    // Taken as it is, loopback included: it is the address the system itself would use.
    if (default_route && !ips.contains(*default_route)) ips.prepend(*default_route);
    for (const auto& local : range_probes) {
        if (local && *local != LOOPBACK && !ips.contains(*local)) ips.append(*local);
    }
    if (ips.isEmpty()) ips.append(LOOPBACK);
    return ips;
}

std::vector<LocalAddress> interface_addresses() {
    std::vector<LocalAddress> found;
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        if (!iface.flags().testFlag(QNetworkInterface::IsUp)) continue;
        for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
            if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol) continue;
            found.push_back({entry.ip().toString(), entry.prefixLength(), iface.name()});
        }
    }
    return found;
}

std::vector<LocalAddress> describe_local_addresses(const QStringList& ips,
                                                   const std::vector<LocalAddress>& interfaces) {
    std::vector<LocalAddress> described;
    for (const QString& ip : ips) {
        LocalAddress address{ip, -1, QString()};
        for (const LocalAddress& carried : interfaces) {
            if (carried.ip == ip) {
                address = carried;
                break;
            }
        }
        described.push_back(address);
    }
    return described;
}

QString tag_ip(const QString& ip) {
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
    return QStringLiteral("Your IPs:  ") + ips.join(separator);
}
