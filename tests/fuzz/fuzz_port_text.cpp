// The port fields (Apply Port, the peer's Port for Call and the Diagnostics tests) on
// arbitrary text, against a reading of "a whole decimal number" written out here by hand;
// and the same text as the Peer IP field, whose accepted forms must be stable.

#include "diagnostics/port_checks.h"
#include "net/peer_address.h"
#include "net/port_text.h"

#include <cstddef>
#include <cstdint>

namespace {

struct Expected {
    bool number = false;
    QString decimal;  // normalised, as the parser must give it
    bool fits = false;
    int value = 0;  // when fits: the number, if it lies in 0..99999
};

Expected read_by_hand(const QString& text) {
    qsizetype begin = 0, end = text.size();
    while (begin < end && text[begin].isSpace()) ++begin;
    while (end > begin && text[end - 1].isSpace()) --end;
    Expected e;
    bool negative = false;
    if (begin < end && (text[begin] == u'-' || text[begin] == u'+')) negative = text[begin++] == u'-';
    if (begin == end) return e;
    QString digits;
    for (qsizetype i = begin; i < end; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9') return e;
        if (digits.isEmpty() && c == u'0') continue;
        digits += QChar(c);
    }
    e.number = true;
    if (digits.isEmpty()) digits = QStringLiteral("0");
    e.decimal = (negative && digits != QLatin1String("0") ? QStringLiteral("-") : QString()) + digits;
    if (digits.size() <= 5) {
        int v = 0;
        for (QChar c : digits) v = v * 10 + (c.unicode() - u'0');
        e.fits = true;
        e.value = negative ? -v : v;
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const Expected e = read_by_hand(text);

    const auto number = parse_port_number(text);
    if (number.has_value() != e.number) __builtin_trap();
    const bool in_port_range = e.number && e.fits && e.value >= 0 && e.value <= 65535;
    if (number) {
        if (number->decimal != e.decimal) __builtin_trap();
        // The value handed to the socket layer is the number itself whenever it is a port,
        // and never a port when the number is not one.
        const bool value_is_port = number->value >= 0 && number->value <= 65535;
        if (value_is_port != in_port_range) __builtin_trap();
        if (in_port_range && number->value != e.value) __builtin_trap();
    }

    const auto listen = parse_listen_port(text);
    const bool listen_ok = in_port_range && e.value >= 1024;
    if (listen.has_value() != listen_ok || (listen && *listen != e.value)) __builtin_trap();

    // The peer's Port: the Call button and the reachability test share one rule.
    const auto call = parse_call_port(text);
    const bool call_ok = in_port_range && e.value >= 1;
    if (call.has_value() != call_ok || (call && *call != e.value)) __builtin_trap();

    const ReachInput reach = check_reach_input(QStringLiteral("10.0.0.2"), text);
    if (call_ok) {
        if (!reach.problem.isEmpty() || reach.port != e.value) __builtin_trap();
    } else if (reach.problem != QStringLiteral("⚠  Invalid port (must be 1–65535)")) {
        __builtin_trap();
    }

    // The Peer IP field: an accepted text gives a host that is accepted again as itself
    // (the form dialled is the form shown), never with blanks or brackets; a refused one
    // says so in the one status text.
    const PeerHost host = parse_peer_host(text);
    if (host.problem.isEmpty()) {
        if (host.host.isEmpty() || host.host.contains(QLatin1Char(' ')) || host.host.contains(QLatin1Char('[')))
            __builtin_trap();
        const PeerHost again = parse_peer_host(host.host);
        if (!again.problem.isEmpty() || again.host != host.host || again.kind != host.kind) __builtin_trap();
        const QString shown = peer_address_text(host.host, 8765);
        if ((host.kind == PeerHost::Kind::IPv6) != shown.startsWith(QLatin1Char('['))) __builtin_trap();
    } else if (host.problem != invalid_peer_host_text(text.trimmed())) {
        __builtin_trap();
    }
    return 0;
}
