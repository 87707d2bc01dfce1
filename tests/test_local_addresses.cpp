// Local address discovery: the tags of the known ranges, the Connection tab's address
// line and the discovered list itself.

#include "diagnostics/local_addresses.h"

#include <QFile>
#include <QSet>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

namespace {

TEST(TagIp, TagsByPrefixAndSecondField) {
    const struct {
        const char* ip;
        const char* tag;
    } cases[] = {
        {"100.64.1.2", "← Tailscale"},
        {"100.1.2.3", "← Tailscale"},  // every 100. address, not only Tailscale's range
        {"10.0.0.5", "← ZeroTier / VPN"},
        {"172.16.0.1", "← ZeroTier / VPN"},
        {"172.31.255.1", "← ZeroTier / VPN"},
        {"192.168.0.10", "← LAN"},
        {"172.32.0.1", ""},
        {"172.15.0.1", ""},
        {"11.0.0.1", ""},
        {"127.0.0.1", ""},
        {"1.100.0.1", ""},  // prefix tests, not substring tests
        {"192.169.0.1", ""},
    };
    // The tags hold an arrow outside ASCII, so the expected bytes are read as UTF-8 before the
    // comparison. The IP streamed at the end names the failing row, since all rows share this one
    // line.
    for (const auto& c : cases) EXPECT_EQ(tag_ip(c.ip), QString::fromUtf8(c.tag)) << c.ip;
}

// The count alone decides the layout: with three addresses they are joined by a bar on one line,
// with a fourth the separator becomes a line break for the whole list.
TEST(AddressLine, OneLineUpToThreeAddressesThenOneAddressALine) {
    EXPECT_EQ(address_line_text({"127.0.0.1"}), "Your IPs:  127.0.0.1");
    EXPECT_EQ(address_line_text({"100.64.1.2", "10.0.0.5", "192.168.1.20"}),
              "Your IPs:  100.64.1.2  |  10.0.0.5  |  192.168.1.20");
    // The label stands only before the first address; the following lines start with the bare
    // address, without indentation.
    EXPECT_EQ(address_line_text({"100.64.1.2", "10.0.0.5", "192.168.1.20", "172.16.0.1"}),
              "Your IPs:  100.64.1.2\n10.0.0.5\n192.168.1.20\n172.16.0.1");
}

TEST(CombineLocalAddresses, OrderAndExclusions) {
    using Probes = std::vector<std::optional<QString>>;
    // One value that converts both to an empty default route and to an empty probe result:
    // Probes(5, none) is five probes that found nothing, while {} is no probe at all.
    const std::nullopt_t none = std::nullopt;
    const struct {
        const char* name;
        std::vector<QString> host_name;
        std::optional<QString> default_route;
        Probes probes;
        // The comparison is of whole lists, so a wrong order fails just as a missing or extra
        // address does.
        QStringList expected;
    } cases[] = {
        {"only loopback from the host name, no route", {"127.0.0.1"}, none, Probes(5, none), {"127.0.0.1"}},
        {"nothing at all", {}, none, {}, {"127.0.0.1"}},
        {"other loopback addresses stay", {"127.0.1.1"}, none, {}, {"127.0.1.1"}},
        {"the default route goes first", {"192.168.1.20"}, "100.101.7.8", {}, {"100.101.7.8", "192.168.1.20"}},
        {"a default route found by the host name keeps its place",
         {"192.168.1.20", "10.0.0.2"},
         "10.0.0.2",
         {},
         {"192.168.1.20", "10.0.0.2"}},
        {"the default route is not tested for loopback", {"10.0.0.2"}, "127.0.0.1", {}, {"127.0.0.1", "10.0.0.2"}},
        {"range probes append new addresses only, never loopback",
         {"192.168.1.20", "192.168.1.20"},
         "192.168.1.20",
         {"192.168.1.20", none, "100.101.7.8", "127.0.0.1", "10.147.17.3", "100.101.7.8"},
         {"192.168.1.20", "100.101.7.8", "10.147.17.3"}},
    };
    for (const auto& c : cases) {
        // Called without interface addresses: the expected lists come from the first three sources
        // alone.
        EXPECT_EQ(combine_local_addresses(c.host_name, c.default_route, c.probes), c.expected) << c.name;
    }
}

TEST(CombineLocalAddresses, InterfaceAddressesFollowWhatTheProbesFound) {
    using Probes = std::vector<std::optional<QString>>;
    const std::nullopt_t none = std::nullopt;
    const struct {
        const char* name;
        std::vector<QString> host_name;
        std::optional<QString> default_route;
        Probes probes;
        // Also takes IPv6 texts, with their zone where they have one.
        std::vector<QString> interfaces;
        QStringList expected;
    } cases[] = {
        // Every probe is routed through the LAN: the overlay is known only by its interface.
        {"an overlay no probe reaches",
         {},
         "10.9.9.1",
         Probes(5, "10.9.9.1"),
         {"10.9.9.1", "10.147.17.5", "fe80::1%ztabc123"},
         {"10.9.9.1", "10.147.17.5", "fe80::1%ztabc123"}},
        {"the probes' order stays for what they found",
         {"192.168.1.20"},
         "10.9.9.1",
         {none, "100.101.7.8", none, none, none},
         {"10.147.17.5", "100.101.7.8", "192.168.1.20", "10.9.9.1"},
         {"10.9.9.1", "192.168.1.20", "100.101.7.8", "10.147.17.5"}},
        {"an interface address is enough: no 127.0.0.1",
         {"127.0.0.1"},
         none,
         Probes(5, none),
         {"10.147.17.5"},
         {"10.147.17.5"}},
        {"never a loopback address from an interface",
         {},
         none,
         Probes(5, none),
         {"127.0.0.1", "127.0.1.1", "::1"},
         {"127.0.0.1"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(combine_local_addresses(c.host_name, c.default_route, c.probes, c.interfaces), c.expected) << c.name;
    }
}

// The name has to be looked at before the hardware: ztabc123 and tap0 both count as Ethernet to
// the system, yet must not come out as Lan. Only names that match no known overlay or tunnel may
// fall back on the hardware flag, as eth0 and docker0 do.
TEST(InterfaceKind, FromTheNameTheSystemsNameAndTheHardware) {
    const struct {
        const char* name;
        // The name the system shows to people. For the ethernet_ rows it is the only clue, because
        // ethernet_32777 and ethernet_32778 say nothing of the network behind them.
        const char* shown;
        bool loopback;
        bool ethernet_or_wifi;
        InterfaceKind kind;
    } cases[] = {
        {"lo", "lo", true, false, InterfaceKind::Loopback},
        {"ztabc123", "ztabc123", false, true, InterfaceKind::ZeroTier},  // a tap: Ethernet to the system
        {"feth2451", "feth2451", false, true, InterfaceKind::ZeroTier},
        {"ethernet_32777", "ZeroTier One [8056c2e21c000001]", false, true, InterfaceKind::ZeroTier},
        {"tailscale0", "tailscale0", false, false, InterfaceKind::Tailscale},
        {"ethernet_32778", "Tailscale", false, false, InterfaceKind::Tailscale},
        {"eth0", "eth0", false, true, InterfaceKind::Lan},
        {"wlp2s0", "wlp2s0", false, true, InterfaceKind::Lan},
        {"docker0", "docker0", false, true, InterfaceKind::Lan},
        {"tap0", "tap0", false, true, InterfaceKind::Other},  // a VPN's Ethernet-like tap
        {"wg0", "wg0", false, false, InterfaceKind::Other},
        {"utun4", "utun4", false, false, InterfaceKind::Other},
        {"ppp0", "ppp0", false, false, InterfaceKind::Other},
    };
    for (const auto& c : cases) {
        // Both names go into the message, since for some rows only the shown one tells what the
        // interface is.
        EXPECT_EQ(interface_kind(c.name, c.shown, c.loopback, c.ethernet_or_wifi), c.kind) << c.name << " " << c.shown;
    }
}

TEST(TagIp, TheInterfaceCorrectsTheRangeWhereTheRangeAloneIsWrong) {
    const struct {
        const char* ip;
        const char* interface_name;
        InterfaceKind kind;
        const char* tag;
    } cases[] = {
        {"10.9.9.1", "eth0", InterfaceKind::Lan, "← LAN"},  // by range alone "← ZeroTier / VPN"
        {"172.17.0.1", "docker0", InterfaceKind::Lan, "← LAN"},
        {"192.168.1.20", "wlan0", InterfaceKind::Lan, "← LAN"},
        {"100.72.1.2", "eth0", InterfaceKind::Lan, ""},  // a provider's shared space, not a tailnet
        {"203.0.113.7", "eth0", InterfaceKind::Lan, ""},
        {"fd7a:115c:a1e0::5", "eth0", InterfaceKind::Lan, "← LAN"},
        {"fe80::1%eth0", "eth0", InterfaceKind::Lan, "← link-local (this network only)"},
        {"10.147.17.5", "ztabc123", InterfaceKind::ZeroTier, "← ZeroTier / VPN"},
        {"192.168.192.5", "ethernet_32777", InterfaceKind::ZeroTier, "← ZeroTier / VPN"},
        {"100.101.7.8", "tailscale0", InterfaceKind::Tailscale, "← Tailscale"},
        {"10.20.30.40", "ethernet_32778", InterfaceKind::Tailscale, "← Tailscale"},
        // Where the interface tells nothing better, the range stands.
        {"10.8.0.2", "tun0", InterfaceKind::Other, "← ZeroTier / VPN"},
        {"100.101.7.8", "utun4", InterfaceKind::Other, "← Tailscale"},
        {"10.9.9.1", "", InterfaceKind::Unknown, "← ZeroTier / VPN"},
    };
    for (const auto& c : cases) {
        // The prefix length is 24 in each row, IPv6 ones included: the expected tags vary only
        // with the address and the interface.
        EXPECT_EQ(tag_ip(LocalAddress{c.ip, 24, c.interface_name, c.kind}), QString::fromUtf8(c.tag))
            << c.ip << " on " << c.interface_name;
    }
}

TEST(TagIp, Ipv6ByRangeAndByTheInterfaceThatCarriesIt) {
    // text_tag: tag_ip of the text alone; tag: with the interface; shown: on the address line.
    const struct {
        // The spelling as it might arrive, with capitals or uncompressed zeros; only the shown
        // column is canonical.
        const char* ip;
        const char* interface_name;
        const char* text_tag;
        const char* tag;
        const char* shown;
    } cases[] = {
        {"192.168.1.20", "eth0", "← LAN", "← LAN", "192.168.1.20"},
        // ZeroTier's networks use any range, 192.168.192.0/24 among the usual ones: its
        // interface says which network the address is on.
        {"192.168.192.5", "ztc3q5vlbi", "← LAN", "← ZeroTier / VPN", "192.168.192.5"},
        {"2001:db8::5", "eth0", "", "", "2001:db8::5"},
        {"2001:DB8:0:0:0:0:0:5", "eth0", "", "", "2001:db8::5"},
        {"fd00::2", "eth0", "← LAN", "← LAN", "fd00::2"},
        {"fc12:3456::7", "eth0", "← LAN", "← LAN", "fc12:3456::7"},  // fc00::/7, not only fd00::/8
        {"fe00::1", "eth0", "", "", "fe00::1"},                      // just outside it
        {"fd7a:115c:a1e0::1234", "tailscale0", "← Tailscale", "← Tailscale", "fd7a:115c:a1e0::1234"},
        {"FD7A:115C:A1E0:0:0::1234", "tailscale0", "← Tailscale", "← Tailscale", "fd7a:115c:a1e0::1234"},
        {"fd7a:115c:a1e0:ffff::1", "tailscale0", "← Tailscale", "← Tailscale", "fd7a:115c:a1e0:ffff::1"},
        {"fd7a:115c:a1e1::1", "eth0", "← LAN", "← LAN", "fd7a:115c:a1e1::1"},  // next /48: a plain ULA
        {"fe80::1%eth0", "eth0", "← link-local (this network only)", "← link-local (this network only)",
         "fe80::1%eth0"},
        {"FE80:0::0:1%eth0", "eth0", "← link-local (this network only)", "← link-local (this network only)",
         "fe80::1%eth0"},
        {"febf::1%eth0", "eth0", "← link-local (this network only)", "← link-local (this network only)",
         "febf::1%eth0"},                        // fe80::/10 ends here
        {"fec0::1", "eth0", "", "", "fec0::1"},  // and no longer holds this one
        {"::ffff:100.64.1.2", "", "← Tailscale", "← Tailscale", "::ffff:100.64.1.2"},
        {"::FFFF:192.168.1.20", "", "← LAN", "← LAN", "::ffff:192.168.1.20"},
        {"::ffff:8.8.8.8", "", "", "", "::ffff:8.8.8.8"},
        // ZeroTier's rfc4193 and 6plane addresses, its link-local ones, and a managed global
        // range: what the interface is says more than the range.
        {"fd8b:d512:4fd6:ded6:9993:1122:3344:5566", "ztc3q5vlbi", "← LAN", "← ZeroTier / VPN",
         "fd8b:d512:4fd6:ded6:9993:1122:3344:5566"},
        {"fc12:3456:78ab:cd::1", "feth2451", "← LAN", "← ZeroTier / VPN", "fc12:3456:78ab:cd::1"},
        {"fe80::99:93ff:fe11:2233%ztc3q5vlbi", "ztc3q5vlbi", "← link-local (this network only)", "← ZeroTier / VPN",
         "fe80::99:93ff:fe11:2233%ztc3q5vlbi"},
        {"2001:db8:1::5", "ztc3q5vlbi", "", "← ZeroTier / VPN", "2001:db8:1::5"},
        {"peer-box", "", "", "", "peer-box"},
    };
    for (const auto& c : cases) {
        // No kind is given here, so the ZeroTier tags expected on the zt and feth rows have to
        // follow from the interface's name and not from a kind handed in by the test.
        const LocalAddress local{c.ip, 64, c.interface_name};
        // The explicit QString picks the overload that knows the text alone, with no interface to
        // correct the range.
        EXPECT_EQ(tag_ip(QString(c.ip)), QString::fromUtf8(c.text_tag)) << c.ip;
        EXPECT_EQ(tag_ip(local), QString::fromUtf8(c.tag)) << c.ip << " on " << c.interface_name;
        // The line shows the canonical spelling, so 2001:DB8:0:0:0:0:0:5 must appear as
        // 2001:db8::5, while peer-box, which is no address, passes through unchanged.
        EXPECT_EQ(address_line_text({c.ip}), QString("Your IPs:  ") + c.shown) << c.ip;
    }
    // Canonical spelling and joining together: FD00:0::2 is rewritten inside a list, and IPv6
    // addresses count towards the limit of three like IPv4 ones.
    EXPECT_EQ(address_line_text({"192.168.1.20", "FD00:0::2", "fe80::1%eth0"}),
              "Your IPs:  192.168.1.20  |  fd00::2  |  fe80::1%eth0");
}

// Brackets are accepted only as one matching pair around the whole text, and a zone only when it
// is not empty and holds no second percent sign. Spaces are not trimmed, and a port after the
// brackets makes the text refused instead of being cut off.
TEST(ParseIpv6, TakesBracketsAndZonesAndRefusesEverythingElse) {
    const struct {
        const char* text;
        const char* parsed;  // canonical form; nullptr: refused
    } cases[] = {
        {"fd00::5", "fd00::5"},
        {"[fd00::5]", "fd00::5"},
        {"[FE80::5%eth0]", "fe80::5%eth0"},
        {"fe80::5%eth0", "fe80::5%eth0"},
        {"::", "::"},
        {"::ffff:10.0.0.2", "::ffff:10.0.0.2"},
        {"", nullptr},
        {"[]", nullptr},
        {"10.0.0.2", nullptr},
        {"1.2.3", nullptr},  // QHostAddress alone would take it as 1.2.0.3
        {"peer-box.example", nullptr},
        {"fd00::5 ", nullptr},
        {" fd00::5", nullptr},
        {"fe80::5%", nullptr},
        {"fe80::5%eth0%1", nullptr},
        {"[fd00::5", nullptr},
        {"fd00::5]", nullptr},
        {"[[fd00::5]]", nullptr},
        {"[fd00::5]:8765", nullptr},
        {"fd00::5::6", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"fd00::g", nullptr},
        {"::ffff:1.2.3", nullptr},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_ipv6(c.text);
        if (!c.parsed) {
            // The message is evaluated only when the expectation fails, that is when parsed does
            // hold a value, so reading it there is allowed.
            EXPECT_FALSE(parsed.has_value()) << "'" << c.text << "' read as " << parsed->toString().toStdString();
            EXPECT_EQ(canonical_ip_text(c.text), c.text) << "a text that is no IPv6 address is shown as it is";
        } else {
            // A refusal is turned into a text that matches no expected value, so an address
            // wrongly refused fails with a readable message and the empty optional is not read.
            EXPECT_EQ(parsed ? parsed->toString() : QString("<refused>"), c.parsed) << c.text;
        }
    }
}

// Duplicates are found after rewriting: FD00::2 and fd00:0::2 both become fd00::2 and are listed
// once, at the place of the first. The zone is part of the address, so fe80::1%eth0 and
// fe80::1%wlan0 are two entries. Within the routable and the link-local group the order given is
// kept.
TEST(CombineLocalAddresses, Ipv6AddressesFollowTheIpv4OnesLinkLocalLast) {
    using Probes = std::vector<std::optional<QString>>;
    const std::nullopt_t none = std::nullopt;
    const struct {
        const char* name;
        std::vector<QString> host_name;
        std::optional<QString> default_route;
        std::vector<QString> ipv6;
        QStringList expected;
    } cases[] = {
        {"in canonical form, each once",
         {"192.168.1.20"},
         "192.168.1.20",
         {"FD00::2", "2001:db8::5", "fd00:0::2"},
         {"192.168.1.20", "fd00::2", "2001:db8::5"}},
        {"link-local last, one per link",
         {"192.168.1.20"},
         none,
         {"fe80::1%eth0", "fd7a:115c:a1e0::1234", "fe80::1%wlan0", "fd00::2"},
         {"192.168.1.20", "fd7a:115c:a1e0::1234", "fd00::2", "fe80::1%eth0", "fe80::1%wlan0"}},
        {"never ::1, in any spelling", {"10.0.0.2"}, none, {"::1", "0:0::1", "[::1]"}, {"10.0.0.2"}},
        {"IPv6 alone is enough: no 127.0.0.1", {"127.0.0.1"}, none, {"fd00::2"}, {"fd00::2"}},
        {"only loopback in both families", {"127.0.0.1"}, none, {"::1"}, {"127.0.0.1"}},
        {"a default route through loopback stays, in front",
         {"10.0.0.2"},
         "127.0.0.1",
         {"fd00::2"},
         {"127.0.0.1", "10.0.0.2", "fd00::2"}},
        {"texts that are no address are left out; IPv4 ones go with the IPv4 list",
         {"10.0.0.2"},
         none,
         {"fd00::2", "10.0.0.9", "peer-box", "fe80::1%", "1.2.3"},
         {"10.0.0.2", "10.0.0.9", "fd00::2"}},
    };
    for (const auto& c : cases) {
        // The IPv6 texts go in by the same argument as the interface addresses above, with five
        // empty probes, so that whatever is added to the list comes from that argument.
        EXPECT_EQ(combine_local_addresses(c.host_name, c.default_route, Probes(5, none), c.ipv6), c.expected) << c.name;
    }
}

// What the kernel itself says of this machine's IPv6 addresses (Linux): canonical text
// (link-local ones with their interface as zone) to prefix and interface, for the
// interfaces that are up. Read apart from Qt, so that it checks what Qt made of them.
struct KernelIpv6 {
    int prefix_length;
    QString interface_name;
};

// Each line of the kernel's table gives one address as 32 hex digits without colons, followed by
// interface index, prefix length, scope, flags and interface name. The result is keyed by the text
// that Qt's side should report, which lets the tests look addresses up directly. ::1 is included
// when its interface is up.
std::map<QString, KernelIpv6> kernel_ipv6_addresses() {
    std::map<QString, KernelIpv6> found;
    QFile table("/proc/net/if_inet6");  // absent when IPv6 is off: then there are none
    if (!table.open(QIODevice::ReadOnly)) return found;
    for (const QByteArray& line : table.readAll().split('\n')) {
        // The kernel pads its columns, so runs of blanks are reduced to one first; otherwise the
        // split would give empty fields and shift the count.
        const QList<QByteArray> fields = line.simplified().split(' ');
        // Also drops the empty piece after the last line break, which splits into a single field.
        if (fields.size() != 6 || fields[0].size() != 32) continue;
        const QString name = QString::fromLatin1(fields[5]);
        QFile flags("/sys/class/net/" + name + "/flags");
        // The flags file holds a hex number such as 0x1003, where bit 0x1 means the interface is
        // up. An interface whose flags can't be read is skipped like one that is down.
        if (!flags.open(QIODevice::ReadOnly) || !(flags.readAll().trimmed().toUInt(nullptr, 16) & 0x1)) continue;
        in6_addr bytes{};
        for (int i = 0; i < 16; ++i) {
            // Two hex digits make one byte: for an address starting fd7a, i = 0 reads "fd" and i =
            // 1 reads "7a".
            bytes.s6_addr[i] = static_cast<uint8_t>(fields[0].mid(2 * i, 2).toUInt(nullptr, 16));
        }
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &bytes, text, sizeof text);
        // Scope 0x20 is the kernel's mark for link-local.
        const bool link_local = fields[3].toUInt(nullptr, 16) == 0x20;
        // The zone keeps apart equal link-local addresses on two interfaces, which would otherwise
        // overwrite each other in the map. The prefix length is hex as well: 40 in the table is
        // 64.
        found[QString::fromLatin1(text) + (link_local ? "%" + name : QString())] = {
            static_cast<int>(fields[2].toUInt(nullptr, 16)), name};
    }
    return found;
}

TEST(InterfaceAddresses, ReportEveryIpv6AddressTheKernelHasWithPrefixAndZone) {
    std::map<QString, KernelIpv6> reported;
    for (const LocalAddress& carried : interface_addresses()) {
        // A colon tells IPv6 from dotted IPv4; the IPv4 entries are left out because the kernel
        // table read here has none.
        if (carried.ip.contains(':')) reported[carried.ip] = {carried.prefix_length, carried.interface_name};
    }
    const auto kernel = kernel_ipv6_addresses();
    for (const auto& [ip, expected] : kernel) {
        const auto found = reported.find(ip);
        // Goes on to the next address after noting the failure, so one run names all that are
        // missing and the end iterator is not read.
        if (found == reported.end()) {
            ADD_FAILURE() << "missing " << ip.toStdString();
            continue;
        }
        EXPECT_EQ(found->second.prefix_length, expected.prefix_length) << ip.toStdString();
        EXPECT_EQ(found->second.interface_name, expected.interface_name) << ip.toStdString();
    }
    // The loop proves that no kernel address is missing; equal sizes then prove that none is
    // reported that the kernel doesn't have. Without IPv6 both maps are empty and the test passes.
    EXPECT_EQ(reported.size(), kernel.size());
}

// The IPv4 addresses of the interfaces that are up and not loopback, as the C library
// reports them (apart from Qt).
QStringList kernel_ipv4_addresses() {
    QStringList found;
    ifaddrs* all = nullptr;
    // On failure there is no list to walk or to free, and the caller simply has no addresses to
    // check.
    if (getifaddrs(&all) != 0) return found;
    for (const ifaddrs* entry = all; entry; entry = entry->ifa_next) {
        // An entry may come without an address, so the pointer is tested before its family is
        // read. The family test is also what makes the cast to sockaddr_in below valid.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
        found << QString::fromLatin1(text);
    }
    // Frees the whole chain at once; the texts in found are copies and outlive it.
    freeifaddrs(all);
    return found;
}

TEST(GetAllLocalIps, NeverEmptyEachAddressOnceIpv4DottedThenIpv6Canonical) {
    const QStringList ips = get_all_local_ips();
    // Every interface's address is there, whatever the probes reached.
    for (const QString& ip : kernel_ipv4_addresses()) EXPECT_TRUE(ips.contains(ip)) << ip.toStdString();
    ASSERT_FALSE(ips.isEmpty());
    // A set drops repeats, so equal sizes mean that each address occurs once.
    EXPECT_EQ(QSet<QString>(ips.begin(), ips.end()).size(), ips.size()) << ips.join(", ").toStdString();
    // Declared outside the loop because its final value is needed later: it is the index of the
    // first IPv6 address, or the list's size when there is none.
    qsizetype i = 0;
    for (; i < ips.size() && !ips[i].contains(':'); ++i) {
        const QString& ip = ips[i];
        in_addr parsed{};
        // Stops the test on a text that is no IPv4 address, since the round trip below needs the
        // parsed bytes.
        ASSERT_EQ(inet_pton(AF_INET, ip.toLatin1().constData(), &parsed), 1) << ip.toStdString();
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &parsed, text, sizeof text);
        EXPECT_EQ(QString::fromLatin1(text), ip) << "not in plain dotted-decimal form";
    }

    // After the IPv4 ones: every IPv6 address the kernel has but ::1, in its canonical form
    // (the C library's, independent of Qt), link-local ones last.
    const auto kernel = kernel_ipv6_addresses();
    QStringList routable;
    QStringList link_local;
    for (const auto& [ip, carried] : kernel) {
        // The kernel's table includes IPv6 loopback, which the combined list leaves out, so it is
        // taken from the expected side too.
        if (ip == "::1") continue;
        (ip.contains('%') ? link_local : routable) << ip;
    }
    QStringList listed = ips.mid(i);
    // Counts the addresses without a zone and then cuts the list at that count, which tests the
    // order without looking at positions. If fe80::1%eth0 stood before fd00::2, the count would be
    // 1, the first part would hold the link-local address and the comparison would fail.
    const qsizetype routable_listed =
        std::count_if(listed.begin(), listed.end(), [](const QString& ip) { return !ip.contains('%'); });
    QStringList listed_routable = listed.mid(0, routable_listed);
    QStringList listed_link_local = listed.mid(routable_listed);
    // The order inside each group is not under test: the map yields the kernel's addresses sorted
    // by text, the list has them in order of discovery, so all four lists are sorted before
    // comparing.
    listed_routable.sort();
    listed_link_local.sort();
    routable.sort();
    link_local.sort();
    EXPECT_EQ(listed_routable, routable) << ips.join(", ").toStdString();
    EXPECT_EQ(listed_link_local, link_local) << ips.join(", ").toStdString();
}

}  // namespace
