#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// Every local IPv4 address, by host-name lookup, the default route and the probes of the
// usual VPN and LAN ranges (UDP connects: nothing is sent). Never empty.
QStringList get_all_local_ips();

// The list get_all_local_ips makes of what its steps found: the host-name addresses in the
// resolver's order, the local address towards the default route (prepended unless already
// there) and those towards the range probes (appended), each address once; "127.0.0.1" only
// from the default route, or alone when nothing else was found. nullopt: no route.
QStringList combine_local_addresses(const std::vector<QString>& host_name_ips,
                                    const std::optional<QString>& default_route,
                                    const std::vector<std::optional<QString>>& range_probes);

// One local IPv4 address with the network it belongs to, as its interface declares it.
struct LocalAddress {
    QString ip;
    int prefix_length = -1;  // -1: no interface carries the address (the check assumes /24)
    QString interface_name;  // "zt3jnqkmxb", "tailscale0", "eth0"; empty when unknown
};

// The IPv4 addresses of the interfaces that are up, with their prefix lengths and names.
std::vector<LocalAddress> interface_addresses();

// Each address of ips (in order) with the prefix and interface that interface_addresses
// reported for it; an address no interface carries keeps the defaults.
std::vector<LocalAddress> describe_local_addresses(const QStringList& ips, const std::vector<LocalAddress>& interfaces);

// "← Tailscale", "← ZeroTier / VPN", "← LAN" or "" by prefix tests on the text.
QString tag_ip(const QString& ip);

// "Your IPs:  a  |  b  |  c", or one address a line from four addresses on.
QString address_line_text(const QStringList& ips);
