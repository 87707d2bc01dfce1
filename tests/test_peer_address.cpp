// Peers' addresses: what the Peer IP field and the port fields accept, how addresses are written, the
// gate's per-machine key, and the socket layer over both families on real loopback
// sockets (127.0.0.1 and ::1).

#include "net/peer_address.h"
#include "net/peer_socket.h"
#include "net/port_text.h"
#include "net/server_listener.h"
#include "platform/socket_api.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using testing_support::free_tcp_port;
using testing_support::wait_until;

namespace {

// Every port field reads its text by one of two rules: a port to call (the peer's Port,
// for Call and for the reachability test) or a port to listen on (Apply Port).
TEST(PortFields, OneRuleToCallAndOneToListenEachWithItsMessage) {
    const struct {
        const char* typed;
        std::optional<int> call;    // nothing: refused
        std::optional<int> listen;  // nothing: refused
    } cases[] = {
        {"0", std::nullopt, std::nullopt},  // no listener is ever there
        {"-0", std::nullopt, std::nullopt},
        {"1", 1, std::nullopt},
        {"80", 80, std::nullopt},
        {"1023", 1023, std::nullopt},
        {"1024", 1024, 1024},
        {"8765", 8765, 8765},
        {" 8765\t", 8765, 8765},
        {"+080", 80, std::nullopt},
        {"0008765", 8765, 8765},
        {"65535", 65535, 65535},
        {"65536", std::nullopt, std::nullopt},
        {"70000", std::nullopt, std::nullopt},
        {"99999999999999999999", std::nullopt, std::nullopt},  // too large for any integer type
        {"-1", std::nullopt, std::nullopt},
        {"-8765", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"   ", std::nullopt, std::nullopt},
        {"abc", std::nullopt, std::nullopt},
        {"87 65", std::nullopt, std::nullopt},
        {"80.5", std::nullopt, std::nullopt},
        {"0x50", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"\u0668\u0660", std::nullopt, std::nullopt},  // Arabic-Indic digits: not a port here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        const QString typed = QString::fromUtf8(c.typed);
        EXPECT_EQ(parse_call_port(typed), c.call);
        EXPECT_EQ(parse_listen_port(typed), c.listen);
    }
    EXPECT_EQ(invalid_call_port_text(), "Invalid port (must be 1–65535)");
    EXPECT_EQ(invalid_listen_port_text(), "Invalid port (must be 1024–65535)");
}

// Each row goes through parse_peer_host once and stands alone, so rows can be added in any order.
// A row with a kind must parse without a problem to that kind and host; a row without one must
// come back with the refusal text.
TEST(ParsePeerHost, TakesAddressesOfBothFamiliesAndNamesAndRefusesTheRest) {
    using Kind = PeerHost::Kind;
    const struct {
        const char* typed;
        std::optional<Kind> kind;  // nothing: refused
        // Differs from `typed` where the parser normalises: surrounding blanks and brackets go,
        // and IPv6 is lowercased and compressed, so FD7A:115C:A1E0:0:0:0:0:1 becomes
        // fd7a:115c:a1e0::1. A zone such as %eth0 stays. Not compared for refused rows.
        const char* host;          // what the socket layer is given
    } cases[] = {
        {"10.0.0.2", Kind::IPv4, "10.0.0.2"},
        {" 100.64.1.2\t", Kind::IPv4, "100.64.1.2"},
        {"2001:db8::5", Kind::IPv6, "2001:db8::5"},
        {"[2001:db8::5]", Kind::IPv6, "2001:db8::5"},
        {"FD7A:115C:A1E0:0:0:0:0:1", Kind::IPv6, "fd7a:115c:a1e0::1"},
        {"::1", Kind::IPv6, "::1"},
        {"fe80::1%eth0", Kind::IPv6, "fe80::1%eth0"},
        {"[fe80::1%3]", Kind::IPv6, "fe80::1%3"},
        {"::ffff:100.64.1.2", Kind::IPv6, "::ffff:100.64.1.2"},
        {"localhost", Kind::Name, "localhost"},
        {"my-laptop.tail1234.ts.net", Kind::Name, "my-laptop.tail1234.ts.net"},
        {"peer_box.", Kind::Name, "peer_box."},
        {"", std::nullopt, ""},
        {"10.0.0.2:8765", std::nullopt, ""},  // the port has a field of its own
        {"10.0.0", std::nullopt, ""},
        {"10.0.0.256", std::nullopt, ""},
        {"010.0.0.1", std::nullopt, ""},
        {"[10.0.0.2]", std::nullopt, ""},
        {"[2001:db8::5", std::nullopt, ""},
        {"2001:db8::5]", std::nullopt, ""},
        {"2001:db8:::5", std::nullopt, ""},
        {"fe80::1%", std::nullopt, ""},
        {"fe80::1%eth 0", std::nullopt, ""},
        {"peer box", std::nullopt, ""},
        {"peer..box", std::nullopt, ""},
        {"-peer", std::nullopt, ""},
        {"bücher.example", std::nullopt, ""},
        {"host;rm -rf", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // Decoded as UTF-8 because one row holds a non-ASCII letter.
        const PeerHost parsed = parse_peer_host(QString::fromUtf8(c.typed));
        if (!c.kind) {
            EXPECT_EQ(parsed.problem, invalid_peer_host_text(QString::fromUtf8(c.typed).trimmed()));
            // Skips the checks below, which dereference c.kind and so need a row that has one.
            continue;
        }
        EXPECT_TRUE(parsed.problem.isEmpty()) << parsed.problem.toStdString();
        EXPECT_EQ(parsed.kind, *c.kind);
        EXPECT_EQ(parsed.host, QString::fromUtf8(c.host));
    }
    // The loop compares against this same function and would pass whatever it returned; the
    // literal here pins the wording.
    EXPECT_EQ(invalid_peer_host_text("a b"), "Status: ❌  Not an IP address or host name: a b");
}

// A host with colons gets brackets, with the zone kept inside them; IPv4 addresses and names are
// written as they are.
TEST(PeerAddressText, BracketsIpv6SoThePortStandsApart) {
    EXPECT_EQ(peer_address_text("10.0.0.2", 8765), "10.0.0.2:8765");
    EXPECT_EQ(peer_address_text("my-laptop", 8765), "my-laptop:8765");
    EXPECT_EQ(peer_address_text("2001:db8::5", 8765), "[2001:db8::5]:8765");
    EXPECT_EQ(peer_address_text("fe80::1%eth0", 8765), "[fe80::1%eth0]:8765");
    EXPECT_EQ(peer_address_text(SocketAddress{"::1", 40000}), "[::1]:40000");
}

// A /64 covers the first four groups: 2001:db8:1:2::5 and 2001:db8:1:2:aaaa:bbbb:cccc:dddd share
// 2001:db8:1:2 and get one key, while a change in the fourth group gives another. IPv4 addresses
// stay whole, a zone is dropped, and text that is no address comes back unchanged.
TEST(AddressGroup, OneIpv6SlashSixtyFourIsOneMachine) {
    EXPECT_EQ(address_group("10.0.0.2"), "10.0.0.2");
    EXPECT_EQ(address_group("2001:db8:1:2::5"), "2001:db8:1:2::/64");
    EXPECT_EQ(address_group("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), "2001:db8:1:2::/64");
    EXPECT_NE(address_group("2001:db8:1:3::5"), address_group("2001:db8:1:2::5"));
    EXPECT_EQ(address_group("fe80::1%eth0"), "fe80::/64");
    EXPECT_EQ(address_group("unknown"), "unknown");
}

// --- sockets of both families ----------------------------------------------------------

SocketAddress accept_from(ServerListener& server, const std::function<std::unique_ptr<Socket>()>& dial) {
    std::shared_ptr<PeerSocket> got;
    QObject context;
    // Connected before dialling, so the signal cannot come before there is a slot for it. The
    // direct connection runs the lambda in the emitting thread instead of queueing it for this
    // one.
    QObject::connect(
        &server, &ServerListener::new_connection, &context, [&](std::shared_ptr<PeerSocket> s) { got = std::move(s); },
        Qt::DirectConnection);
    auto client = dial();
    // EXPECT rather than ASSERT, since ASSERT can only be used in a function returning void; the
    // null check below does the stopping.
    EXPECT_TRUE(wait_until([&] { return got != nullptr; }, 10000));
    // From here on a further caller cannot replace `got` while its addresses are compared.
    QObject::disconnect(&server, nullptr, &context, nullptr);
    if (!got) return {};
    // The accepted end names the client as the client names itself.
    const SocketAddress remote = got->sock->remote_address();
    const SocketAddress local = client->local_address();
    EXPECT_EQ(remote.ip, local.ip);
    EXPECT_EQ(remote.port, local.port);
    return remote;
}

TEST(DualStackListener, AcceptsIpv4AndIpv6CallersAndNamesEachInItsFamily) {
    ServerListener server(free_tcp_port());
    server.start();
    // Dialling before the server listens would be refused, so the test stops here if it never
    // does.
    ASSERT_TRUE(wait_until([&] { return server.is_listening(); }, 10000)) << server.listen_error().toStdString();

    const SocketAddress v4 = accept_from(server, [&] {
        auto s = std::make_unique<Socket>();
        s->set_timeout(5.0);
        s->connect("127.0.0.1", server.port);
        return s;
    });
    EXPECT_EQ(v4.ip, "127.0.0.1") << "an IPv4 caller must not show as ::ffff:127.0.0.1";

    // The same server and port as for the IPv4 caller, so one listener has to serve both families.
    const SocketAddress v6 = accept_from(server, [&] {
        auto s = std::make_unique<Socket>(Socket::Type::Tcp, AddressFamily::IPv6);
        s->set_timeout(5.0);
        s->connect("::1", server.port);
        return s;
    });
    EXPECT_EQ(v6.ip, "::1");
    EXPECT_EQ(peer_address_text(v6), QStringLiteral("[::1]:%1").arg(v6.port));

    server.request_stop();
    server.wait(3000);
}

TEST(ConnectTcp, TriesEachAddressInTurn) {
    // A name with both families, in either order, and a listener on one family only: the
    // connection can only come from trying the next address after a refusal.
    const ResolvedAddress v4{AddressFamily::IPv4, "127.0.0.1"};
    const ResolvedAddress v6{AddressFamily::IPv6, "::1"};
    // Two listening families times two orders make four rounds. In two of them the first address
    // answers at once; in the other two it is refused and the second must be tried.
    for (const AddressFamily family : {AddressFamily::IPv4, AddressFamily::IPv6}) {
        Socket listener(Socket::Type::Tcp, family);
        // Port 0 lets the system choose a free port, which is read back below.
        listener.bind(family == AddressFamily::IPv4 ? "127.0.0.1" : "::1", 0);
        listener.listen(5);
        listener.set_timeout(5.0);
        const int port = listener.local_address().port;
        for (const auto& order : {std::vector<ResolvedAddress>{v4, v6}, std::vector<ResolvedAddress>{v6, v4}}) {
            SCOPED_TRACE(testing::Message() << "listening on " << (family == AddressFamily::IPv4 ? "IPv4" : "IPv6")
                                            << ", " << order.front().ip << " first");
            std::unique_ptr<Socket> client = connect_tcp(order, port, 5.0);
            ASSERT_TRUE(client);
            EXPECT_EQ(client->family(), family);
            // Accepting in every round empties the queue, so the port compared next belongs to
            // this round's client.
            auto accepted = listener.accept();
            EXPECT_EQ(accepted->remote_address().port, client->local_address().port);
        }
    }
    // By name, through the resolver: every address localhost has here is tried.
    Socket listener(Socket::Type::Tcp, AddressFamily::IPv4);
    listener.bind("127.0.0.1", 0);
    listener.listen(5);
    // No accept is needed: the system completes the handshake for a listening socket.
    EXPECT_TRUE(connect_tcp("localhost", listener.local_address().port, 5.0));
}

// Three kinds of failure must stay distinguishable: a name that is not found, a refused connection
// and an unusable port. The exceptions are caught by hand because their contents are checked, not
// just their type.
TEST(ConnectTcp, FailuresSayWhatWentWrong) {
    // A name the resolver refuses without asking anyone (a label over 63 characters).
    try {
        connect_tcp(std::string(64, 'x') + ".invalid", 80, 3.0);
        // FAIL records the failure and returns from the test, so later cases do not run.
        FAIL() << "connected to a name that cannot exist";
    } catch (const SocketError& e) {
        EXPECT_TRUE(e.name_not_found());
        EXPECT_STRNE(e.what(), "");
    }
    // Nothing listens: refused on the address that was tried, not "not found".
    const int closed = free_tcp_port();
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        try {
            connect_tcp(host, closed, 3.0);
            FAIL() << "connected to a closed port";
        } catch (const SocketError& e) {
            EXPECT_FALSE(e.name_not_found());
            EXPECT_EQ(e.kind(), SocketErrorKind::Refused);
        }
    }
    // A port that is no port is refused before any lookup.
    try {
        // Ports end at 65535. Cut to 16 bits, 70000 would become 4464 and a different port would
        // be dialled, so the number has to be checked before it is converted.
        connect_tcp("localhost", 70000, 3.0);
        FAIL();
    } catch (const SocketError& e) {
        EXPECT_FALSE(e.name_not_found());
        // Other, not Refused: no peer turned this connection down.
        EXPECT_EQ(e.kind(), SocketErrorKind::Other);
    }
}

}  // namespace
