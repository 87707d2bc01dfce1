/*
 * Typed text is sorted by its shape into IPv6, IPv4 or host name and then checked against the
 * rules of that one form; a text that fails them is refused, not tried as the next form.
 * parse_peer_host() makes the choice and the helpers in the unnamed namespace do the checking,
 * without lookups or shared state. The remaining functions work the other way, writing an address
 * with its port or reducing it to a group key.
 */
#include "net/peer_address.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <cstring>

namespace {

bool is_ipv4_literal(const QString& text) {
    // Four decimal fields of 0-255 without leading zeros: the resolver would read
    // "10.1" or "010.0.0.1" in older, surprising ways, so such texts are refused.
    const QStringList fields = text.split(QLatin1Char('.'));
    if (fields.size() != 4) return false;
    for (const QString& field : fields) {
        // An empty field comes from a stray dot, as in "1.2.3.". The length limit keeps the number
        // at 999 or less, so toInt() below cannot overflow.
        if (field.isEmpty() || field.size() > 3) return false;
        if (field.size() > 1 && field.front() == QLatin1Char('0')) return false;
        for (const QChar c : field) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
        }
        if (field.toInt() > 255) return false;
    }
    return true;
}

// True for digits and dots in any arrangement, "1.2.3" and "..." included, and for an empty text,
// which parse_peer_host() has turned away before it asks.
bool looks_numeric(const QString& text) {
    for (const QChar c : text) {
        if (c != QLatin1Char('.') && (c < QLatin1Char('0') || c > QLatin1Char('9'))) return false;
    }
    return true;
}

// A zone is an interface name or number ("eth0", "3").
bool is_zone(const QString& zone) {
    if (zone.isEmpty() || zone.size() > 64) return false;
    for (const QChar c : zone) {
        // isLetterOrNumber() accepts letters of other scripts, hence the ASCII test beside it. A
        // second '%' fails here too, because canonical_ipv6() splits at the first.
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('_') && c != QLatin1Char('-') &&
            c != QLatin1Char('.')) {
            return false;
        }
    }
    return true;
}

// The canonical text of an IPv6 address with an optional zone, or nothing.
std::optional<QString> canonical_ipv6(const QString& text) {
    // The zone is kept away from inet_pton(): "fe80::1%eth0" is parsed as "fe80::1", and "%eth0"
    // is put back at the end. A '%' with nothing after it is refused.
    const qsizetype percent = text.indexOf(QLatin1Char('%'));
    const QString address = percent < 0 ? text : text.left(percent);
    const QString zone = percent < 0 ? QString() : text.mid(percent + 1);
    if (percent >= 0 && !is_zone(zone)) return std::nullopt;
    in6_addr bytes{};
    if (::inet_pton(AF_INET6, address.toLatin1().constData(), &bytes) != 1) return std::nullopt;
    char out[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &bytes, out, sizeof out);
    QString canonical = QString::fromLatin1(out);
    if (percent >= 0) canonical += QLatin1Char('%') + zone;
    return canonical;
}

// Something the resolver may take as a host name: dot-separated labels of letters,
// digits, '-' and '_', an optional final dot. Lengths are the resolver's to judge: it
// says why a name cannot be found.
bool is_host_name(const QString& text) {
    QString name = text;
    // Only one dot comes off, so "host.." still has an empty label and is refused. The caller's
    // text keeps its dot.
    if (name.endsWith(QLatin1Char('.'))) name.chop(1);
    if (name.isEmpty()) return false;
    for (const QString& label : name.split(QLatin1Char('.'))) {
        if (label.isEmpty()) return false;
        if (label.front() == QLatin1Char('-') || label.back() == QLatin1Char('-')) return false;
        for (const QChar c : label) {
            if (c.unicode() >= 128) return false;
            if (!c.isLetterOrNumber() && c != QLatin1Char('-') && c != QLatin1Char('_')) return false;
        }
    }
    return true;
}

}  // namespace

// A refused text leaves kind at its default, Name, and host empty, so problem has to be tested
// before kind is used.
PeerHost parse_peer_host(const QString& text) {
    const QString typed = text.trimmed();
    PeerHost out;
    if (typed.isEmpty()) {
        out.problem = invalid_peer_host_text(typed);
        return out;
    }
    if (typed.startsWith(QLatin1Char('[')) || typed.endsWith(QLatin1Char(']'))) {
        const bool closed = typed.startsWith(QLatin1Char('[')) && typed.endsWith(QLatin1Char(']'));
        const std::optional<QString> v6 = closed ? canonical_ipv6(typed.mid(1, typed.size() - 2)) : std::nullopt;
        if (!v6) {
            out.problem = invalid_peer_host_text(typed);
            return out;
        }
        return {PeerHost::Kind::IPv6, *v6, QString()};
    }
    if (typed.contains(QLatin1Char(':'))) {
        // Also "10.0.0.2:8765": the port belongs in its own field.
        const std::optional<QString> v6 = canonical_ipv6(typed);
        if (!v6) {
            out.problem = invalid_peer_host_text(typed);
            return out;
        }
        return {PeerHost::Kind::IPv6, *v6, QString()};
    }
    if (looks_numeric(typed)) {
        if (!is_ipv4_literal(typed)) {
            out.problem = invalid_peer_host_text(typed);
            return out;
        }
        return {PeerHost::Kind::IPv4, typed, QString()};
    }
    if (!is_host_name(typed)) {
        out.problem = invalid_peer_host_text(typed);
        return out;
    }
    return {PeerHost::Kind::Name, typed, QString()};
}

QString invalid_peer_host_text(const QString& text) {
    return QStringLiteral("Status: ❌  Not an IP address or host name: %1").arg(text);
}

QString peer_address_text(const QString& host, int port) { return peer_address_text(host, QString::number(port)); }

QString peer_address_text(const QString& host, const QString& port) {
    // Both values go into one arg() call. Chained calls would read the zone in "fe80::1%2" as the
    // place of the port.
    if (host.contains(QLatin1Char(':'))) return QStringLiteral("[%1]:%2").arg(host, port);
    return QStringLiteral("%1:%2").arg(host, port);
}

QString peer_address_text(const SocketAddress& address) {
    return peer_address_text(QString::fromStdString(address.ip), address.port);
}

QString address_group(const QString& ip) {
    const qsizetype percent = ip.indexOf(QLatin1Char('%'));
    const QString address = percent < 0 ? ip : ip.left(percent);
    in6_addr bytes{};
    if (!address.contains(QLatin1Char(':')) || ::inet_pton(AF_INET6, address.toLatin1().constData(), &bytes) != 1) {
        return ip;
    }
    // Clearing the last 8 of 16 bytes leaves the /64 prefix, and the zone is already gone:
    // "fe80::1:2%eth0" becomes "fe80::/64".
    std::memset(reinterpret_cast<unsigned char*>(&bytes) + 8, 0, 8);
    char out[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &bytes, out, sizeof out);
    return QString::fromLatin1(out) + QStringLiteral("/64");
}
