#include "diagnostics/local_addresses.h"

#include "platform/socket_api.h"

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
    QStringList ips;

    try {
        for (const auto& ip : resolve_ipv4(local_host_name())) {
            const QString text = QString::fromStdString(ip);
            if (text != LOOPBACK && !ips.contains(text)) ips.append(text);
        }
    } catch (const SocketError&) {
    }

    // Default route: a well-known public resolver.
    if (const auto local = route_probe("8.8.8.8"); local && !ips.contains(*local)) {
        ips.prepend(*local);
    }

    for (const char* target : {"1.1.1.1", "100.64.0.1", "10.0.0.1", "192.168.1.1", "172.16.0.1"}) {
        if (const auto local = route_probe(target); local && *local != LOOPBACK && !ips.contains(*local)) {
            ips.append(*local);
        }
    }

    if (ips.isEmpty()) ips.append(LOOPBACK);
    return ips;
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
