#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// Every local IPv4 address, by host-name lookup, the default route and the probes of the
// usual VPN and LAN ranges (UDP connects: nothing is sent), then the IPv6 addresses of the
// interfaces that are up. Never empty.
QStringList get_all_local_ips();

// The list get_all_local_ips makes of what its steps found: the host-name addresses in the
// resolver's order, the local address towards the default route (prepended unless already
// there) and those towards the range probes (appended), each address once; "127.0.0.1" only
// from the default route, or alone when nothing else was found, IPv6 included. nullopt: no
// route. After them the IPv6 addresses in canonical form, each once, without "::1" and
// without texts that are no IPv6 address, link-local ones (with their zone) last.
QStringList combine_local_addresses(const std::vector<QString>& host_name_ips,
                                    const std::optional<QString>& default_route,
                                    const std::vector<std::optional<QString>>& range_probes,
                                    const std::vector<QString>& ipv6_ips = {});

// One local IPv4 or IPv6 address with the network it belongs to, as its interface declares it.
struct LocalAddress {
    QString ip;              // link-local IPv6 with its zone: "fe80::1%eth0"
    int prefix_length = -1;  // -1: no interface carries the address (the check assumes /24, /64 for IPv6)
    QString interface_name;  // "zt3jnqkmxb", "tailscale0", "eth0"; empty when unknown
};

// The IPv4 and IPv6 addresses of the interfaces that are up, with their prefix lengths and
// names; loopback included, as the interface declares it.
std::vector<LocalAddress> interface_addresses();

// Each address of ips (in order) with the prefix and interface that interface_addresses
// reported for it; an address no interface carries keeps the defaults.
std::vector<LocalAddress> describe_local_addresses(const QStringList& ips, const std::vector<LocalAddress>& interfaces);

// An IPv6 address as the system writes it or a user types it: optionally in brackets
// ("[fd00::5]"), optionally with a zone ("fe80::5%eth0"), in any case and zero compression.
// Strict: no blanks, no empty zone; an IPv4 text or a host name is none.
std::optional<QHostAddress> parse_ipv6(const QString& text);

// An IPv6 text in canonical form (lowercase, zeros compressed, zone kept, no brackets);
// any other text as it is.
QString canonical_ip_text(const QString& ip);

// Whether address lies in fd7a:115c:a1e0::/48, the range Tailscale gives its nodes' IPv6
// addresses from.
bool is_tailscale_ipv6(const QHostAddress& address);

// Whether an interface name is one ZeroTier creates ("zt…" on Linux and the BSDs,
// "feth…" on macOS).
bool is_zerotier_interface(const QString& interface_name);

// IPv4: "← Tailscale", "← ZeroTier / VPN", "← LAN" or "" by prefix tests on the text.
// IPv6: "← Tailscale" for its range, "← link-local (this network only)", "← LAN" for other
// unique local addresses, "" otherwise; an IPv4-mapped address as its IPv4 address.
QString tag_ip(const QString& ip);
// As above, and an IPv6 address carried by a ZeroTier interface is "← ZeroTier / VPN".
// IPv4 addresses keep their tag by range alone.
QString tag_ip(const LocalAddress& local);

// "Your IPs:  a  |  b  |  c", or one address a line from four addresses on; IPv6 addresses
// in canonical form.
QString address_line_text(const QStringList& ips);
