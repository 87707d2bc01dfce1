#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// Every local IPv4 address, by host-name lookup, the default route and the probes of the
// usual VPN and LAN ranges (UDP connects: nothing is sent), then the IPv4 addresses of the
// interfaces that are up and not loopback, then their IPv6 addresses. Never empty.
QStringList get_all_local_ips();

// The list get_all_local_ips makes of what its steps found: the host-name addresses in the
// resolver's order, the local address towards the default route (prepended unless already
// there) and those towards the range probes (appended), each address once; "127.0.0.1" only
// from the default route, or alone when nothing else was found, IPv6 included. nullopt: no
// route. After them the interfaces' addresses (interface_ips): the IPv4 ones not yet listed
// and outside 127.0.0.0/8, in their order; then the IPv6 ones in canonical form, each once,
// without "::1", link-local ones (with their zone) last. Texts that are neither are left out.
QStringList combine_local_addresses(const std::vector<QString>& host_name_ips,
                                    const std::optional<QString>& default_route,
                                    const std::vector<std::optional<QString>>& range_probes,
                                    const std::vector<QString>& interface_ips = {});

// What an interface is, as far as its name and its hardware type tell.
enum class InterfaceKind {
    Unknown,  // no interface carries the address, or nothing is known of it
    Loopback,
    ZeroTier,   // "zt…", "feth…", or named so by the system ("ZeroTier One [8056c2e21c000001]")
    Tailscale,  // "tailscale…", or named so by the system
    Lan,        // an Ethernet or Wi-Fi port (a bridge or virtual Ethernet included) no VPN claims
    Other,      // a tunnel, PPP and the like
};

// kind from the interface's name, the name the system shows (Windows: "Tailscale") and
// whether it is loopback, Ethernet or Wi-Fi (as QNetworkInterface reports it).
InterfaceKind interface_kind(const QString& name, const QString& shown_name, bool loopback, bool ethernet_or_wifi);

// One local IPv4 or IPv6 address with the network it belongs to, as its interface declares it.
struct LocalAddress {
    QString ip;              // link-local IPv6 with its zone: "fe80::1%eth0"
    int prefix_length = -1;  // -1: no interface carries the address (the check assumes /24, /64 for IPv6)
    QString interface_name;  // "zt3jnqkmxb", "tailscale0", "eth0"; empty when unknown
    // Unknown: judged by the name alone (a ZeroTier or Tailscale name still counts).
    InterfaceKind kind = InterfaceKind::Unknown;
};

// Whether the address is carried by a ZeroTier (Tailscale) interface, by its kind or its name.
bool on_zerotier(const LocalAddress& local);
bool on_tailscale(const LocalAddress& local);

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
// As above, corrected by the interface that carries the address: any address on a ZeroTier
// interface is "← ZeroTier / VPN", on a Tailscale one "← Tailscale"; on a LAN port an IPv4
// address of a private range (10/8, 172.16/12, 192.168/16) is "← LAN" and any other gets no
// VPN's tag, since no VPN carries it there.
QString tag_ip(const LocalAddress& local);

// "Your IPs:  a  |  b  |  c", or one address a line from four addresses on; IPv6 addresses
// in canonical form.
QString address_line_text(const QStringList& ips);
