// The Diagnostics tab's logic without its widgets: the network report, the check of the
// reachability test's fields, the TCP probe, and the Winsock repair's sequence.

#include "diagnostics/network_report.h"
#include "diagnostics/port_checks.h"
#include "diagnostics/winsock_repair_flow.h"
#include "net/server_listener.h"
#include "tests/support/test_support.h"

#include <QDir>

#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

namespace {

// --- network report -----------------------------------------------------------------

// The lines between "=== Subnet Compatibility ===" and the empty line after them.
QStringList subnet_section(const QString& report) {
    // The split keeps empty lines, so the blank line that closes the section is still there for
    // the loop below to stop at.
    const QStringList lines = report.split('\n');
    const qsizetype start = lines.indexOf("=== Subnet Compatibility ===");
    // A missing heading yields a marker line that no case expects, so the comparison fails and
    // prints the cause. An empty list would look like a section without lines.
    if (start < 0) return {"<no subnet section>"};
    QStringList section;
    // The bound on the list's size matters as well as the empty line: a report that ended inside
    // the section must not be read past its end.
    for (qsizetype i = start + 1; i < lines.size() && !lines[i].isEmpty(); ++i) section << lines[i];
    return section;
}

// A prefix of -1 stands for unknown, as for an address that no interface carries, and an empty
// name for no interface. The interface kind is not set here, so entries built this way are told
// apart by name and address. The one test that needs an explicit kind writes its LocalAddress out
// in full.
LocalAddress on(const char* ip, int prefix = -1, const char* interface_name = "") {
    return LocalAddress{ip, prefix, interface_name};
}

TEST(NetworkReport, SubnetCheckUsesEachInterfacesPrefixAndKnowsTheVpns) {
    const QString no_match_tail =
        "       Direct connect will fail unless a route or a VPN (Tailscale, ZeroTier) joins the two";
    // The peer is put in exactly as typed, which is why the same helper serves malformed addresses
    // and host names: they are reported as not matching, not as errors.
    const auto no_match = [&](const char* peer) {
        return QStringList{QString("  ❌  %1 is NOT on the same network as any of your IPs").arg(peer), no_match_tail};
    };
    const struct {
        const char* name;
        std::vector<LocalAddress> local;
        QString peer;
        QStringList expected;
    } cases[] = {
        {"same /24",
         {on("10.0.0.2", 8, "eth1"), on("192.168.1.20", 24, "eth0")},
         "192.168.1.50",
         {"  ✅  192.168.1.20  and  192.168.1.50  are on the same /24 — direct connect should work"}},
        {"same /16 network, different third field",
         {on("192.168.2.20", 16, "eth0")},
         "192.168.1.50",
         {"  ✅  192.168.2.20  and  192.168.1.50  are on the same /16 — direct connect should work"}},
        {"a /25 splits what a /24 would join",
         {on("192.168.1.20", 25, "eth0")},
         "192.168.1.200",
         no_match("192.168.1.200")},
        {"two tailnet addresses on different /24s: the tailnet joins them despite the /32",
         {on("100.101.7.8", 32, "tailscale0")},
         "100.64.3.9",
         {"  ✅  100.101.7.8  and  100.64.3.9  are both in the Tailscale range (100.64.0.0/10) — they reach each "
          "other through the tailnet"}},
        {"100.x outside 100.64.0.0/10 is not Tailscale",
         {on("100.101.7.8", 32, "tailscale0")},
         "100.128.0.1",
         no_match("100.128.0.1")},
        {"inside a ZeroTier network",
         {on("192.168.1.20", 24, "eth0"), on("10.147.17.5", 24, "ztc3q5vlbi")},
         "10.147.17.200",
         {"  ✅  10.147.17.5  and  10.147.17.200  are on the same ZeroTier network (ztc3q5vlbi, /24) — they reach each "
          "other through the VPN"}},
        {"outside the ZeroTier network's prefix",
         {on("10.147.17.5", 24, "ztc3q5vlbi")},
         "10.147.18.1",
         no_match("10.147.18.1")},
        {"unrelated",
         {on("192.168.1.20", 24, "eth0"), on("100.101.7.8", 32, "tailscale0")},
         "203.0.113.9",
         no_match("203.0.113.9")},
        {"every matching address gets its line, in list order",
         {on("192.168.1.20", 24, "eth0"), on("192.168.1.21", 24, "wlan0")},
         "192.168.1.50",
         {"  ✅  192.168.1.20  and  192.168.1.50  are on the same /24 — direct connect should work",
          "  ✅  192.168.1.21  and  192.168.1.50  are on the same /24 — direct connect should work"}},
        {"an address no interface carries is taken as a /24",
         {on("192.168.1.20")},
         "192.168.1.50",
         {"  ✅  192.168.1.20  and  192.168.1.50  are on the same /24 — direct connect should work"}},
        {"a leading zero is no address", {on("10.0.0.2", 8, "eth0")}, "010.0.0.5", no_match("010.0.0.5")},
        {"a host name never matches", {on("10.0.0.2", 8, "eth0")}, "peer-box.example", no_match("peer-box.example")},
        {"a field above 255 is no address", {on("10.0.0.2", 8, "eth0")}, "10.0.0.256", no_match("10.0.0.256")},
        {"a prefix of 0 holds every address",
         {on("10.0.0.2", 0, "eth0")},
         "8.8.8.8",
         {"  ✅  10.0.0.2  and  8.8.8.8  are on the same /0 — direct connect should work"}},
        {"no peer address yet",
         {on("10.0.0.2", 8, "eth0")},
         "",
         {"  (enter a peer IP in the Connection tab to check)"}},
    };
    // Port and server state are fixed because they only affect the status section, which
    // subnet_section leaves out.
    for (const auto& c : cases) {
        EXPECT_EQ(subnet_section(network_report_text(c.local, c.peer, 8765, ServerState::NotRunning)), c.expected)
            << c.name;
    }
}

// The same scheme as the IPv4 test, with prefixes that end inside a 16-bit group. A comparison by
// whole groups would pass the /64 cases and fail the /56, /61 and /88 ones. The last cases guard
// the border between families: a /0 holds every address of its own family and none of the other.
TEST(NetworkReport, Ipv6SubnetCheckByRealPrefixesWithoutMixingFamilies) {
    const QString no_match_tail =
        "       Direct connect will fail unless a route or a VPN (Tailscale, ZeroTier) joins the two";
    const auto no_match = [&](const char* peer) {
        return QStringList{QString("  ❌  %1 is NOT on the same network as any of your IPs").arg(peer), no_match_tail};
    };
    // Both addresses go in with one call and the prefix with a second, which fills the lowest
    // marker left, %3. A zone such as %eth0 in an address is not taken for a marker, because no
    // digit follows its percent sign. The peer appears as typed, so brackets and capitals stay in
    // the expected line.
    const auto same = [](const char* local, const char* peer, int prefix) {
        return QString("  ✅  %1  and  %2  are on the same /%3 — direct connect should work")
            .arg(local, peer)
            .arg(prefix);
    };
    const char* tailnet_tail =
        "are both in the Tailscale range (fd7a:115c:a1e0::/48) — they reach each other through "
        "the tailnet";
    // Kept in a variable because the address is both input and part of the expected line. Its /88
    // covers five groups and the top byte of the sixth: 1122 and 1199 share 11 and match, 2299
    // starts with 22 and does not.
    const char* zt = "fd8b:d512:4fd6:ded6:9993:1122:3344:5566";
    // Where a prefix ends inside the fourth group, the neighbouring cases sit on both sides of the
    // border. A /56 fixes that group's top 8 bits: 00ff still has 00, 0100 has 01. A /61 fixes its
    // top 13 bits and leaves 3 free: 0007 belongs to the network of 0000, 0008 starts the next
    // one.
    const struct {
        const char* name;
        std::vector<LocalAddress> local;
        QString peer;
        QStringList expected;
    } cases[] = {
        {"same /64",
         {on("192.168.1.20", 24, "eth0"), on("fd00::2", 64, "eth0")},
         "fd00::5",
         {same("fd00::2", "fd00::5", 64)}},
        {"different /64", {on("fd00::2", 64, "eth0")}, "fd00:0:0:1::5", no_match("fd00:0:0:1::5")},
        {"a /56 joins the /64s in it",
         {on("fd00::2", 56, "eth0")},
         "fd00:0:0:ff::5",
         {same("fd00::2", "fd00:0:0:ff::5", 56)}},
        {"and ends where it ends", {on("fd00::2", 56, "eth0")}, "fd00:0:0:100::5", no_match("fd00:0:0:100::5")},
        {"a prefix inside a 16-bit field",
         {on("2001:db8::2", 61, "eth0")},
         "2001:db8:0:7::1",
         {same("2001:db8::2", "2001:db8:0:7::1", 61)}},
        {"a prefix inside a 16-bit field, one past",
         {on("2001:db8::2", 61, "eth0")},
         "2001:db8:0:8::1",
         no_match("2001:db8:0:8::1")},
        {"an address no interface carries is taken as a /64",
         {on("fd00::2")},
         "fd00::ffff:5",
         {same("fd00::2", "fd00::ffff:5", 64)}},
        {"as a /64, not more", {on("fd00::2")}, "fd00:0:0:1::5", no_match("fd00:0:0:1::5")},
        {"peer in another case and other zero compression",
         {on("fd00::2", 64, "eth0")},
         "FD00:0:0:0::5",
         {same("fd00::2", "FD00:0:0:0::5", 64)}},
        {"peer in brackets", {on("fd00::2", 64, "eth0")}, "[fd00::5]", {same("fd00::2", "[fd00::5]", 64)}},
        {"two tailnet nodes: the /48 joins them despite the /128",
         {on("fd7a:115c:a1e0:ab12:4843:cd96:6258:b240", 128, "tailscale0")},
         "fd7a:115c:a1e0::5",
         {QString("  ✅  fd7a:115c:a1e0:ab12:4843:cd96:6258:b240  and  fd7a:115c:a1e0::5  ") + tailnet_tail}},
        {"the next /48 is no tailnet",
         {on("fd7a:115c:a1e0::1234", 128, "tailscale0")},
         "fd7a:115c:a1e1::5",
         no_match("fd7a:115c:a1e1::5")},
        {"inside a ZeroTier network",
         {on("fd00::2", 64, "eth0"), on(zt, 88, "ztc3q5vlbi")},
         "fd8b:d512:4fd6:ded6:9993:1199:8877:6655",
         {QString("  ✅  %1  and  fd8b:d512:4fd6:ded6:9993:1199:8877:6655  are on the same ZeroTier network "
                  "(ztc3q5vlbi, /88) — they reach each other through the VPN")
              .arg(zt)}},
        {"outside the ZeroTier network's /88",
         {on(zt, 88, "ztc3q5vlbi")},
         "fd8b:d512:4fd6:ded6:9993:2299:8877:6655",
         no_match("fd8b:d512:4fd6:ded6:9993:2299:8877:6655")},
        {"an IPv4 peer is in no IPv6 network, not even a /0",
         {on("fd00::2", 0, "eth0")},
         "192.168.1.50",
         no_match("192.168.1.50")},
        {"an IPv6 peer is in no IPv4 network, not even a /0",
         {on("10.0.0.2", 0, "eth0")},
         "fd00::5",
         no_match("fd00::5")},
        {"the tailnet does not cross families",
         {on("100.101.7.8", 32, "tailscale0")},
         "fd7a:115c:a1e0::5",
         no_match("fd7a:115c:a1e0::5")},
        {"an IPv4-mapped peer is its IPv4 address",
         {on("fd00::2", 0, "eth0"), on("192.168.1.20", 24, "eth0")},
         "::ffff:192.168.1.50",
         {same("192.168.1.20", "::ffff:192.168.1.50", 24)}},
        {"an IPv4-mapped tailnet peer",
         {on("100.101.7.8", 32, "tailscale0")},
         "::ffff:100.64.3.9",
         {"  ✅  100.101.7.8  and  ::ffff:100.64.3.9  are both in the Tailscale range (100.64.0.0/10) — they reach "
          "each other through the tailnet"}},
        {"a zoned link-local peer is on that link only",
         {on("fe80::1%eth0", 64, "eth0"), on("fe80::2%wlan0", 64, "wlan0")},
         "fe80::5%wlan0",
         {same("fe80::2%wlan0", "fe80::5%wlan0", 64)}},
        {"a zoned link-local peer in brackets",
         {on("fe80::1%eth0", 64, "eth0")},
         "[fe80::5%eth0]",
         {same("fe80::1%eth0", "[fe80::5%eth0]", 64)}},
        {"a link-local peer on a link we are not on",
         {on("fe80::1%eth0", 64, "eth0")},
         "fe80::5%eth1",
         no_match("fe80::5%eth1")},
        {"without a zone it may be on any of our links",
         {on("fe80::1%eth0", 64, "eth0"), on("fe80::2%wlan0", 64, "wlan0")},
         "fe80::5",
         {same("fe80::1%eth0", "fe80::5", 64), same("fe80::2%wlan0", "fe80::5", 64)}},
        {"a host name never matches", {on("fd00::2", 0, "eth0")}, "peer-box.example", no_match("peer-box.example")},
        {"a malformed address never matches", {on("fd00::2", 0, "eth0")}, "fd00::5::6", no_match("fd00::5::6")},
        {"an empty zone is no address", {on("fe80::1%eth0", 64, "eth0")}, "fe80::5%", no_match("fe80::5%")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(subnet_section(network_report_text(c.local, c.peer, 8765, ServerState::NotRunning)), c.expected)
            << c.name;
    }
}

// Adds what is known about the peer beyond its text: the state of a name lookup, the addresses
// found, and the host of an active call. The order of the lines is part of the contract: first
// what the name resolves to, then loopback and network matches, then the active call. With an
// active call the "NOT on the same network" lines must not appear, since the connection itself
// disproves them.
TEST(NetworkReport, LoopbackIsThisMachineANameIsJudgedByItsAddressesAnActiveCallStands) {
    const QString tail = "       Direct connect will fail unless a route or a VPN (Tailscale, ZeroTier) joins the two";
    const auto no_match = [&](const char* peer) {
        return QStringList{QString("  ❌  %1 is NOT on the same network as any of your IPs").arg(peer), tail};
    };
    const auto this_machine = [](const char* ip) {
        return QString("  ✅  %1 is this machine (loopback) — a call to it reaches a Vostrel on this computer").arg(ip);
    };
    const auto active = [](const char* peer) {
        return QString("  ✅  A call with %1 is active — this machine reaches it").arg(peer);
    };
    const QString lan_match = "  ✅  192.168.1.20  and  192.168.1.50  are on the same /24 — direct connect should work";
    // Builds the facts of a finished lookup. An empty call_host means that no call is active, so
    // only the cases that pass one expect the active line.
    const auto resolved = [](std::initializer_list<const char*> addresses, const char* call_host = "") {
        PeerFacts facts;
        facts.lookup = PeerFacts::Lookup::Done;
        for (const char* a : addresses) facts.addresses << a;
        facts.call_host = call_host;
        return facts;
    };
    // Sets the call's host and leaves the lookup at its default: the peers used with it are
    // address literals, or a name that matches the call's host by its text alone, so no resolved
    // addresses are needed.
    const auto in_call_with = [](const char* host) {
        PeerFacts facts;
        facts.call_host = host;
        return facts;
    };
    PeerFacts pending;
    pending.lookup = PeerFacts::Lookup::Pending;
    PeerFacts failed;
    failed.lookup = PeerFacts::Lookup::Failed;
    // The resolver's text is shown unchanged after the name, so the expected line repeats this
    // string.
    failed.lookup_error = "Name or service not known";

    // Only the first entry shares a network with a peer below. The ZeroTier entry is there to show
    // that an interface without a match adds no line.
    const std::vector<LocalAddress> local{on("192.168.1.20", 24, "eth0"), on("10.147.17.5", 24, "ztabc123")};
    const struct {
        const char* name;
        QString peer;
        PeerFacts facts;
        QStringList expected;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", {}, {this_machine("127.0.0.1")}},
        {"all of 127/8", "127.5.6.7", {}, {this_machine("127.5.6.7")}},
        {"and only that", "128.0.0.1", {}, no_match("128.0.0.1")},
        {"IPv6 loopback", "::1", {}, {this_machine("::1")}},
        {"in brackets", "[::1]", {}, {this_machine("[::1]")}},
        {"IPv4-mapped loopback", "::ffff:127.0.0.1", {}, {this_machine("::ffff:127.0.0.1")}},
        {"a name while it is looked up", "peer-box", pending, {"  ⏳  Looking up peer-box…"}},
        {"a name not found", "peer-box", failed, {"  ❌  Cannot find peer-box: Name or service not known"}},
        {"localhost",
         "localhost",
         resolved({"127.0.0.1", "::1"}),
         {"  localhost is 127.0.0.1, ::1", this_machine("127.0.0.1"), this_machine("::1")}},
        {"a name on the LAN", "peer-box", resolved({"192.168.1.50"}), {"  peer-box is 192.168.1.50", lan_match}},
        {"a name on no network of ours", "peer-box", resolved({"203.0.113.9", "2001:db8::9"}),
         QStringList{"  peer-box is 203.0.113.9, 2001:db8::9"} + no_match("peer-box")},
        {"an active call is never contradicted", "203.0.113.9", in_call_with("203.0.113.9"), {active("203.0.113.9")}},
        {"the call's peer in another spelling",
         "[2001:DB8:0::9]",
         in_call_with("2001:db8::9"),
         {active("[2001:DB8:0::9]")}},
        {"the call's peer by name, in another case", "Peer-Box.", in_call_with("peer-box"), {active("Peer-Box.")}},
        {"a call with one of the name's addresses",
         "peer-box",
         resolved({"203.0.113.9"}, "203.0.113.9"),
         {"  peer-box is 203.0.113.9", active("peer-box")}},
        {"a call with someone else proves nothing here", "203.0.113.9", in_call_with("198.51.100.1"),
         no_match("203.0.113.9")},
        {"a call and a shared network",
         "192.168.1.50",
         in_call_with("192.168.1.50"),
         {lan_match, active("192.168.1.50")}},
        {"a call to this machine",
         "127.0.0.1",
         in_call_with("127.0.0.1"),
         {this_machine("127.0.0.1"), active("127.0.0.1")}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(subnet_section(network_report_text(local, c.peer, 8765, ServerState::Listening, c.facts)), c.expected)
            << c.name;
    }
}

// Brackets mark where an IPv6 host ends, and they are dropped from the result while a zone is
// kept. A bare IPv6 address carries no port: cutting it at its last colon would turn fd00::5 into
// "fd00:", so it has to come back whole, as does a name without a port.
TEST(NetworkReport, TheHostOfAPeerAsTheCallWritesIt) {
    const struct {
        const char* peer_addr;
        const char* host;
    } cases[] = {
        {"10.0.0.2:8765", "10.0.0.2"},
        {"[fd00::5]:8765", "fd00::5"},
        {"[fe80::1%eth0]:9", "fe80::1%eth0"},
        {"peer-box.example:8765", "peer-box.example"},
        {"fd00::5", "fd00::5"},
        {"peer-box", "peer-box"},
    };
    for (const auto& c : cases) EXPECT_EQ(peer_addr_host(c.peer_addr), c.host) << c.peer_addr;
}

TEST(NetworkReport, AVpnRangeOnALanPortIsNoVpn) {
    // 100.64.0.0/10 is also a provider's shared space: on an Ethernet port no tailnet routes it.
    const std::vector<LocalAddress> lan{{"100.72.1.2", 24, "eth0", InterfaceKind::Lan}};
    EXPECT_EQ(subnet_section(network_report_text(lan, "100.101.7.8", 8765, ServerState::Listening)),
              QStringList({"  ❌  100.101.7.8 is NOT on the same network as any of your IPs",
                           "       Direct connect will fail unless a route or a VPN (Tailscale, ZeroTier) joins the "
                           "two"}));
    // Here neither the name, which lacks the usual zt start, nor the address, an ordinary private
    // one, gives the VPN away. Only the kind does, and it has to win over the plain "same /24"
    // wording.
    const std::vector<LocalAddress> zerotier{{"192.168.192.5", 24, "ethernet_32777", InterfaceKind::ZeroTier}};
    EXPECT_EQ(subnet_section(network_report_text(zerotier, "192.168.192.9", 8765, ServerState::Listening)),
              QStringList({"  ✅  192.168.192.5  and  192.168.192.9  are on the same ZeroTier network (ethernet_32777, "
                           "/24) — they reach each other through the VPN"}));
}

// The bits past the prefix are cleared and the rest is written in the shortest lower-case form,
// without brackets or zone. In the group 12ff, a /56 keeps 8 bits and gives 1200, a /60 keeps 12
// and gives 12f0, a /63 keeps 15 and gives 12fe. A /128 clears nothing, and a /0 leaves just "::".
TEST(NetworkReport, Ipv6NetworkIsTheCanonicalNetworkAddressAndPrefix) {
    const struct {
        LocalAddress local;
        const char* subnet;
    } cases[] = {
        {on("fd00::2", 64, "eth0"), "fd00::/64"},
        {on("FD00:0:0:0:0:0:0:2", 64, "eth0"), "fd00::/64"},
        {on("fd00::2"), "fd00::/64"},  // unknown prefix
        {on("2001:db8:abcd:12ff::5", 56, "eth0"), "2001:db8:abcd:1200::/56"},
        {on("2001:db8:abcd:12ff::5", 60, "eth0"), "2001:db8:abcd:12f0::/60"},
        {on("2001:db8:abcd:12ff::5", 63, "eth0"), "2001:db8:abcd:12fe::/63"},
        {on("fe80::fc:ff:fe00:1%eth0", 64, "eth0"), "fe80::/64"},
        {on("fd7a:115c:a1e0:ab12:4843:cd96:6258:b240", 128, "tailscale0"),
         "fd7a:115c:a1e0:ab12:4843:cd96:6258:b240/128"},
        {on("fd00::2", 0, "eth0"), "::/0"},
        {on("[fd00::2]", 8, "eth0"), "fd00::/8"},
    };
    for (const auto& c : cases) EXPECT_EQ(subnet_text(c.local), c.subnet) << c.local.ip.toStdString();
}

// Pins the interface lines character by character. Both columns are padded to 18 characters and
// followed by two blanks, so a short value takes 20 in total. A longer one keeps its full length
// and only the two blanks: fd7a:115c:a1e0::1234 has 20 characters and pushes the rest of its line
// to the right.
TEST(NetworkReport, Ipv6LinesInTheInterfaceList) {
    const QString report = network_report_text(
        {on("192.168.1.20", 24, "eth0"), on("FD00::2", 64, "eth0"), on("fd7a:115c:a1e0::1234", 128, "tailscale0"),
         on("fd8b:d512:4fd6:ded6:9993:1122:3344:5566", 88, "ztc3q5vlbi"), on("fe80::1%eth0", 64, "eth0"),
         on("2001:db8::5")},
        "fd00::9", 9100, ServerState::Listening);
    // The local address given as FD00::2 is listed as fd00::2. The last interface line has no
    // interface behind it: its network is taken as a /64 and it gets no tag, but the padding
    // stays, so the trailing blanks in the string are needed.
    const QStringList expected{
        "=== Your Network Interfaces ===",
        "  192.168.1.20        subnet: 192.168.1.0/24      ← LAN",
        "  fd00::2             subnet: fd00::/64           ← LAN",
        "  fd7a:115c:a1e0::1234  subnet: fd7a:115c:a1e0::1234/128  ← Tailscale",
        "  fd8b:d512:4fd6:ded6:9993:1122:3344:5566  subnet: fd8b:d512:4fd6:ded6:9993:1100::/88  ← ZeroTier / VPN",
        "  fe80::1%eth0        subnet: fe80::/64           ← link-local (this network only)",
        "  2001:db8::5         subnet: 2001:db8::/64       ",
        "",
        "=== Subnet Compatibility ===",
        "  ✅  fd00::2  and  fd00::9  are on the same /64 — direct connect should work",
        "",
        "=== Server Status ===",
        "  ✅  Port 9100 — server listening",
    };
    // Comparing the split lines also fixes the end of the report: a final newline would add an
    // empty element and fail.
    EXPECT_EQ(report.split('\n'), expected);
}

TEST(NetworkReport, WholeLayoutWithPaddedColumnsAndTags) {
    const QString report =
        network_report_text({on("100.101.7.8", 32, "tailscale0"), on("10.147.17.5", 24, "ztc3q5vlbi"),
                             on("192.168.1.20", 16, "eth0"), on("203.0.113.7")},
                            "192.168.9.50", 9100, ServerState::Running);
    const QStringList expected{
        "=== Your Network Interfaces ===",
        "  100.101.7.8         subnet: 100.101.7.8/32      ← Tailscale",
        "  10.147.17.5         subnet: 10.147.17.0/24      ← ZeroTier / VPN",
        "  192.168.1.20        subnet: 192.168.0.0/16      ← LAN",
        "  203.0.113.7         subnet: 203.0.113.x         ",  // no interface, no tag: ends with the two blanks
        "",
        "=== Subnet Compatibility ===",
        "  ✅  192.168.1.20  and  192.168.9.50  are on the same /16 — direct connect should work",
        "",
        "=== Server Status ===",
        "  ✅  Port 9100 — server thread running",
    };
    EXPECT_EQ(report.split('\n'), expected);
}

TEST(NetworkReport, ServerLineFollowsWhatIsKnownOfTheAcceptThread) {
    const struct {
        ServerState state;
        const char* line;
    } cases[] = {
        {ServerState::NotRunning, "  ❌  Port 8766 — server not running, click Apply Port"},
        {ServerState::Running, "  ✅  Port 8766 — server thread running"},
        {ServerState::Starting, "  ⏳  Port 8766 — server starting…"},
        {ServerState::Listening, "  ✅  Port 8766 — server listening"},
        {ServerState::ListenFailed,
         "  ❌  Port 8766 — server could not listen (port in use?), change the Listen Port and click Apply Port"},
    };
    for (const auto& c : cases) {
        // The newline in front makes the comparison cover the whole last line. Without it, stray
        // text before the expected words would go unnoticed.
        EXPECT_TRUE(
            network_report_text({on("10.0.0.2", 8, "eth0")}, "", 8766, c.state).endsWith(QString("\n") + c.line))
            << c.line;
    }
}

TEST(NetworkReport, LongerValuesAreNeverCut) {
    // Not an address the discovery can produce, but the padding must only ever add.
    const QString report = network_report_text({on("1234567890.123456789.1.2")}, "", 1, ServerState::NotRunning);
    // Element 0 is the section heading, so element 1 is the first interface line. The address has
    // 24 characters, more than the column's 18, and must be followed by exactly two blanks.
    EXPECT_EQ(report.split('\n').at(1), "  1234567890.123456789.1.2  subnet: 1234567890.123456789.1.x  ");
}

// The result has one entry per requested address, in the order of the request and not of the
// interface list. An address that no interface carries is kept with a prefix of -1 instead of
// being dropped, so callers can rely on the sizes being equal.
TEST(LocalInterfaces, EachAddressGetsThePrefixOfTheInterfaceThatCarriesIt) {
    const std::vector<LocalAddress> interfaces{on("127.0.0.1", 8, "lo"), on("10.147.17.5", 24, "ztc3q5vlbi"),
                                               on("192.168.1.20", 22, "eth0")};
    const auto described = describe_local_addresses({"192.168.1.20", "203.0.113.7", "10.147.17.5"}, interfaces);
    ASSERT_EQ(described.size(), 3u);
    EXPECT_EQ(described[0].ip, "192.168.1.20");
    EXPECT_EQ(described[0].prefix_length, 22);
    EXPECT_EQ(described[0].interface_name, "eth0");
    EXPECT_EQ(described[1].ip, "203.0.113.7");
    EXPECT_EQ(described[1].prefix_length, -1);
    EXPECT_EQ(described[2].interface_name, "ztc3q5vlbi");

    // IPv6 by address, whatever its spelling; a link-local address by its zone as well.
    const std::vector<LocalAddress> v6_interfaces{on("fd00::2", 64, "eth0"), on("fe80::1%eth0", 64, "eth0"),
                                                  on("fe80::1%wlan0", 10, "wlan0")};
    // fe80::1 exists on both links, and the differing prefixes, 64 and 10, show which entry was
    // taken. With %wlan0 the match is exact. Without a zone it is ambiguous and stays unknown.
    // fd00::3 lies in the /64 of fd00::2, but sharing a network is not enough: the address itself
    // must be carried.
    const auto v6 = describe_local_addresses({"FD00:0::2", "fe80::1%wlan0", "fe80::1", "fd00::3"}, v6_interfaces);
    ASSERT_EQ(v6.size(), 4u);
    EXPECT_EQ(v6[0].ip, "fd00::2");
    EXPECT_EQ(v6[0].prefix_length, 64);
    EXPECT_EQ(v6[1].interface_name, "wlan0");
    EXPECT_EQ(v6[1].prefix_length, 10);
    EXPECT_EQ(v6[2].prefix_length, -1);
    EXPECT_EQ(v6[3].prefix_length, -1);

    // This machine's loopback is always there, with its real /8.
    const auto mine = describe_local_addresses({"127.0.0.1"}, interface_addresses());
    // Read from the machine that runs the test, so it needs a loopback interface called lo, as on
    // Linux.
    EXPECT_EQ(mine.at(0).prefix_length, 8);
    EXPECT_EQ(mine.at(0).interface_name, "lo");
}

// --- reachability input -------------------------------------------------------------

TEST(ReachInput, PortIsCheckedBeforeTheAddress) {
    const QString invalid = "⚠  Invalid port (must be 1–65535)";
    const QString no_ip = "⚠  Enter peer IP in the Connection tab first.";
    // Two rules are covered at once. When both fields are bad, the port's message wins, so an
    // empty address with "abc" reports the port. The port must be a whole number from 1 to 65535
    // after trimming: 0, 65536, 80.5 and a number too large for any integer type fail, while
    // "+080" is read as decimal 80. An address of blanks alone counts as empty.
    const struct {
        const char* ip;
        const char* port;
        QString problem;
        int port_value;  // when there is no problem
        const char* peer_ip;
    } cases[] = {
        {"", "abc", invalid, 0, ""},
        {"10.0.0.2", "abc", invalid, 0, ""},
        {"", "70000", invalid, 0, ""},
        {"10.0.0.2", "70000", invalid, 0, ""},
        {"", "-1", invalid, 0, ""},
        {"10.0.0.2", "-1", invalid, 0, ""},
        {"10.0.0.2", "65536", invalid, 0, ""},
        {"10.0.0.2", "", invalid, 0, ""},
        {"10.0.0.2", "80.5", invalid, 0, ""},
        {"10.0.0.2", "99999999999999999999", invalid, 0, ""},
        {"", "8765", no_ip, 0, ""},
        {"   ", "8765", no_ip, 0, ""},
        {" 10.0.0.2\t", " 8765 ", "", 8765, "10.0.0.2"},
        {"peer-box", "0", invalid, 0, ""},
        {"peer-box", "1", "", 1, "peer-box"},
        {"10.0.0.2", "65535", "", 65535, "10.0.0.2"},
        {"10.0.0.2", "+080", "", 80, "10.0.0.2"},
    };
    for (const auto& c : cases) {
        const ReachInput input = check_reach_input(c.ip, c.port);
        const std::string where = std::string("ip '") + c.ip + "' port '" + c.port + "'";
        EXPECT_EQ(input.problem, c.problem) << where;
        // The parsed port and address have a meaning only when there is no problem, so the failing
        // cases do not check them.
        if (c.problem.isEmpty()) {
            EXPECT_EQ(input.port, c.port_value) << where;
            EXPECT_EQ(input.peer_ip, c.peer_ip) << where;
        }
    }
    EXPECT_EQ(reach_testing_text("10.0.0.2", 8765), "Testing 10.0.0.2:8765 …");
}

// --- the probe ------------------------------------------------------------------------

int open_descriptors() {
    // Each open descriptor of the process has one entry in /proc/self/fd. Reading the directory
    // may itself hold a descriptor, but that affects every count equally, so two counts can be
    // compared while a single one should not be taken as exact.
    return static_cast<int>(QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

// One thread is enough for both ends: the kernel completes the connection from the listen backlog,
// so the probe can succeed before accept is called. Binding to port 0 lets the system choose a
// free port, which is then read back from the socket.
TEST(TcpProbe, ConnectsAndClosesWithoutSendingAnything) {
    Socket listener;
    listener.bind("127.0.0.1", 0);
    listener.listen(5);
    // Keeps a probe that never connects from blocking accept, and with it the whole test run.
    listener.set_timeout(5.0);
    const int port = listener.local_address().port;

    // An empty result means that the connection was made; otherwise the probe returns the error.
    EXPECT_FALSE(probe_tcp_port("127.0.0.1", port, 3.0).has_value());

    auto accepted = listener.accept();
    accepted->set_timeout(5.0);
    char byte = 0;
    // A return of 0 is the end of the stream, so the peer closed without sending. A single byte
    // sent by the probe would give 1 instead.
    EXPECT_EQ(accepted->recv(&byte, 1), 0u) << "the probe must close at once without data";
}

TEST(TcpProbe, ReleasesItsSocketOnEveryPath) {
    Socket listener;
    listener.bind("127.0.0.1", 0);
    listener.listen(5);
    const int open_port = listener.local_address().port;
    const int closed_port = testing_support::free_tcp_port();

    // Counted after the listener is open, so its descriptor is in both numbers. The successful
    // probe's connection is left in the backlog and costs this process no descriptor, as it is
    // never accepted.
    const int before = open_descriptors();
    EXPECT_FALSE(probe_tcp_port("127.0.0.1", open_port, 3.0).has_value());
    const auto refused = probe_tcp_port("127.0.0.1", closed_port, 3.0);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->kind(), SocketErrorKind::Refused);
    // A port beyond 65535 has to come back as an error of kind Other, neither thrown nor cut down
    // to 16 bits, which would turn 70000 into 4464 and probe some other port.
    const auto out_of_range = probe_tcp_port("127.0.0.1", 70000, 3.0);
    ASSERT_TRUE(out_of_range.has_value());
    EXPECT_EQ(out_of_range->kind(), SocketErrorKind::Other);
    // A label longer than 63 characters fails inside the resolver, before any query leaves
    // the machine.
    const auto unresolved = probe_tcp_port(std::string(64, 'x') + ".invalid", 80, 3.0);
    ASSERT_TRUE(unresolved.has_value());
    EXPECT_EQ(unresolved->kind(), SocketErrorKind::Other);
    // Covers the four paths together: connected, refused, port out of range and name not resolved.
    // A leak on one of them leaves the count higher.
    EXPECT_EQ(open_descriptors(), before);
}

// The kind selects the wording and the error's own text is used only where a kind has no sentence
// of its own. That is why the reset error reaches the self-test's line as "Connection reset by
// peer", while refused and timed-out errors get advice that fits the test at hand.
TEST(OutcomeTexts, SelfTestAndReachTextsByFailureKind) {
    const SocketError refused(SocketErrorKind::Refused, 111, "Connection refused");
    const SocketError timed_out(SocketErrorKind::TimedOut, 0, "timed out");
    const SocketError unreachable(SocketErrorKind::Other, 101, "Network is unreachable");
    const SocketError reset(SocketErrorKind::Reset, 104, "Connection reset by peer");

    EXPECT_EQ(self_test_text(8765, std::nullopt),
              "✅  PASS — Server is listening on port 8765. Your server is working correctly.");
    EXPECT_EQ(self_test_text(8765, refused),
              "❌  FAIL — Connection refused on port 8765. Server not running? Click Apply Port to restart.");
    EXPECT_EQ(self_test_text(8765, timed_out), "❌  FAIL — Timeout on port 8765.");
    EXPECT_EQ(self_test_text(8765, reset), "❌  FAIL — Connection reset by peer");

    EXPECT_EQ(reach_test_text("10.0.0.2", 8766, std::nullopt),
              "✅  PASS — Port 8766 is open on 10.0.0.2. The peer's server is reachable.");
    EXPECT_EQ(reach_test_text("10.0.0.2", 8766, refused),
              "❌  FAIL — Connection refused.  Port 8766 is closed on 10.0.0.2.  Is Vostrel running on the peer?");
    EXPECT_EQ(reach_test_text("10.0.0.2", 8766, timed_out),
              "❌  FAIL — Timeout reaching 10.0.0.2:8766.  Most likely: (1) not on the same VPN, (2) firewall on "
              "peer, (3) wrong IP.");
    EXPECT_EQ(reach_test_text("10.0.0.2", 8766, unreachable),
              "❌  FAIL — Network is unreachable.  IP 10.0.0.2 may not be routable from this machine.");
    // A typed address is inserted as it is, even when it looks like a placeholder.
    EXPECT_EQ(reach_test_text("%1", 8766, refused),
              "❌  FAIL — Connection refused.  Port 8766 is closed on %1.  Is Vostrel running on the peer?");
}

TEST(SelfTest, FailsWithTheReasonWhenOurListenerIsNotListening) {
    // Another program holds the port and accepts connections: a probe alone would pass.
    Socket holder;
    holder.bind("0.0.0.0", 0);
    holder.listen(5);
    const int port = holder.local_address().port;
    // Checks the premise: the port does answer, so the failure expected below can only come from
    // the listener's own state.
    ASSERT_FALSE(probe_tcp_port("127.0.0.1", port, 3.0).has_value());

    ServerListener ours(port);
    ours.start();
    // No stop is requested. The listener's thread has to end by itself once it cannot bind, and
    // only then is its state read.
    ASSERT_TRUE(ours.wait(10000));
    // Taken from the system's own error table, so the comparison does not depend on the platform's
    // wording.
    const QString in_use = QString::fromStdString(std::error_code(EADDRINUSE, std::generic_category()).message());
    const ListenerState state = listener_state(&ours);
    EXPECT_FALSE(state.listening);
    EXPECT_EQ(state.error, in_use);
    EXPECT_EQ(run_self_test_text(port, state),
              QStringLiteral("❌  FAIL — Cannot listen on port %1: %2. Another program may hold the port: choose "
                             "another Listen Port and click Apply Port.")
                  .arg(port)
                  .arg(in_use));

    // No listener at all, or one that was stopped: not listening, no system reason.
    const QString not_listening =
        QStringLiteral("❌  FAIL — Server is not listening on port %1. Click Apply Port to restart.").arg(port);
    EXPECT_EQ(run_self_test_text(port, listener_state(nullptr)), not_listening);
    // A listener whose thread has not opened its port yet.
    ListenerState starting;
    // Starting is neither listening nor failed. It gets its own text, because advice to restart
    // would be wrong while the port is still being opened.
    starting.starting = true;
    EXPECT_EQ(run_self_test_text(port, starting),
              QStringLiteral("❌  FAIL — Server is still opening port %1. Try again in a moment.").arg(port));
}

TEST(SelfTest, PassesAgainstOurOwnListener) {
    const int port = testing_support::free_tcp_port();
    ServerListener ours(port);
    ours.start();
    // start returns before the thread has opened the port, so testing at once could meet the
    // starting state.
    ASSERT_TRUE(testing_support::wait_until([&] { return ours.is_listening(); }));
    EXPECT_EQ(run_self_test_text(port, listener_state(&ours)),
              QStringLiteral("✅  PASS — Server is listening on port %1. Your server is working correctly.").arg(port));
    ours.request_stop();
    // The state is read only after the thread has ended. A requested stop leaves no system error
    // behind, so the text is the plain "not listening" one, the same as for no listener at all.
    ASSERT_TRUE(ours.wait(3000));
    EXPECT_EQ(run_self_test_text(port, listener_state(&ours)),
              QStringLiteral("❌  FAIL — Server is not listening on port %1. Click Apply Port to restart.").arg(port));
}

// --- Winsock repair -------------------------------------------------------------------

TEST(WinsockRepair, ResultTextForEachWayThroughTheSteps) {
    const QString manual = "Run manually as Admin: netsh winsock reset";
    // Launch values follow the Windows ShellExecute convention, where anything above 32 means
    // started: 32 fails and 33 passes, which pins the border. The value is ignored when the launch
    // throws, and the reboot's exception matters only after a yes. A failed launch must end the
    // sequence before the question is asked.
    const struct {
        const char* name;
        long long launch_value;
        bool launch_throws;
        bool answer_yes;
        bool reboot_throws;
        QString expected;
        bool asked;
        bool rebooted;
    } cases[] = {
        {"UAC prompt declined", 5, false, false, false, "❌  Failed to launch elevated command (code 5).  " + manual,
         false, false},
        {"32 is still a failure", 32, false, false, false, "❌  Failed to launch elevated command (code 32).  " + manual,
         false, false},
        {"started, reboot declined", 33, false, false, false,
         "✅  Winsock reset complete — remember to reboot before retrying.", true, false},
        {"started, reboot now", 42, false, true, false, "Rebooting in 10 seconds… Save your work!", true, true},
        {"launch fails", 0, true, false, false, "❌  Error: no shell\n" + manual, false, false},
        {"shutdown cannot start", 42, false, true, true, "❌  Error: no shutdown\n" + manual, true, true},
    };
    for (const auto& c : cases) {
        // The flags are new for each case and the steps hold references to them, so they show
        // which steps were reached and not only which text came out.
        bool asked = false;
        bool rebooted = false;
        WinsockRepairSteps steps;
        steps.launch_reset = [&] {
            if (c.launch_throws) throw std::runtime_error("no shell");
            return c.launch_value;
        };
        steps.confirm_reboot = [&] {
            asked = true;
            return c.answer_yes;
        };
        steps.reboot = [&] {
            // Set before the throw, so that it records the attempt. The last case can then expect
            // both a reboot step that was reached and the error text.
            rebooted = true;
            if (c.reboot_throws) throw std::runtime_error("no shutdown");
        };
        // An exception from a step must not leave this call: it becomes an error line with its
        // message, followed by the manual command. If it escaped, the test would fail here.
        EXPECT_EQ(run_winsock_repair(steps), c.expected) << c.name;
        EXPECT_EQ(asked, c.asked) << c.name;
        EXPECT_EQ(rebooted, c.rebooted) << c.name;
    }
}

}  // namespace
