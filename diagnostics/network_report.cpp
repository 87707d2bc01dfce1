#include "diagnostics/network_report.h"

#include "diagnostics/local_addresses.h"

namespace {

QStringList first_three_fields(const QString& ip) { return ip.split(QLatin1Char('.')).mid(0, 3); }

}  // namespace

QString subnet_text(const QString& ip) { return first_three_fields(ip).join(QLatin1Char('.')) + QStringLiteral(".x"); }

bool on_same_slash24(const QString& peer_ip, const QString& local_ip) {
    const QStringList peer = first_three_fields(peer_ip);
    return peer.size() == 3 && peer == first_three_fields(local_ip);
}

QString network_report_text(const QStringList& local_ips, const QString& peer_ip, int server_port,
                            bool server_running) {
    QStringList lines;
    lines << QStringLiteral("=== Your Network Interfaces ===");
    for (const QString& ip : local_ips) {
        // Padded, never cut; an empty tag leaves the line ending in the two blanks before it.
        lines << QStringLiteral("  %1  subnet: %2  %3")
                     .arg(ip.leftJustified(18), subnet_text(ip).leftJustified(14), tag_ip(ip));
    }

    lines << QString() << QStringLiteral("=== Subnet Compatibility ===");
    if (peer_ip.isEmpty()) {
        lines << QStringLiteral("  (enter a peer IP in the Connection tab to check)");
    } else {
        bool matched = false;
        for (const QString& ip : local_ips) {
            if (!on_same_slash24(peer_ip, ip)) continue;
            matched = true;
            lines << QStringLiteral("  ✅  %1  and  %2  are on the same /24 — direct connect should work")
                         .arg(ip, peer_ip);
        }
        if (!matched) {
            lines << QStringLiteral("  ❌  %1 is NOT on the same /24 as any of your IPs").arg(peer_ip)
                  << QStringLiteral("       Direct connect will fail unless both are on the same VPN");
        }
    }

    lines << QString() << QStringLiteral("=== Server Status ===");
    if (server_running) {
        lines << QStringLiteral("  ✅  Port %1 — server thread running").arg(server_port);
    } else {
        lines << QStringLiteral("  ❌  Port %1 — server not running, click Apply Port").arg(server_port);
    }
    return lines.join(QLatin1Char('\n'));
}
