// Local address discovery: the tags of the known ranges, the Connection tab's address
// line and the discovered list itself.

#include "diagnostics/local_addresses.h"

#include <QSet>

#include <arpa/inet.h>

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
    for (const auto& c : cases) EXPECT_EQ(tag_ip(c.ip), QString::fromUtf8(c.tag)) << c.ip;
}

TEST(AddressLine, OneLineUpToThreeAddressesThenOneAddressALine) {
    EXPECT_EQ(address_line_text({"127.0.0.1"}), "Your IPs:  127.0.0.1");
    EXPECT_EQ(address_line_text({"100.64.1.2", "10.0.0.5", "192.168.1.20"}),
              "Your IPs:  100.64.1.2  |  10.0.0.5  |  192.168.1.20");
    EXPECT_EQ(address_line_text({"100.64.1.2", "10.0.0.5", "192.168.1.20", "172.16.0.1"}),
              "Your IPs:  100.64.1.2\n10.0.0.5\n192.168.1.20\n172.16.0.1");
}

TEST(CombineLocalAddresses, OrderAndExclusions) {
    using Probes = std::vector<std::optional<QString>>;
    const std::nullopt_t none = std::nullopt;
    const struct {
        const char* name;
        std::vector<QString> host_name;
        std::optional<QString> default_route;
        Probes probes;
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
        EXPECT_EQ(combine_local_addresses(c.host_name, c.default_route, c.probes), c.expected) << c.name;
    }
}

TEST(GetAllLocalIps, NeverEmptyAndEachAddressOnceInDottedForm) {
    const QStringList ips = get_all_local_ips();
    ASSERT_FALSE(ips.isEmpty());
    EXPECT_EQ(QSet<QString>(ips.begin(), ips.end()).size(), ips.size()) << ips.join(", ").toStdString();
    for (const QString& ip : ips) {
        in_addr parsed{};
        ASSERT_EQ(inet_pton(AF_INET, ip.toLatin1().constData(), &parsed), 1) << ip.toStdString();
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &parsed, text, sizeof text);
        EXPECT_EQ(QString::fromLatin1(text), ip) << "not in plain dotted-decimal form";
    }
}

}  // namespace
