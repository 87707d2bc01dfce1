/*
 * Reads the text of a port field as a whole number and accepts it only within a range. Both range
 * checks share port_in() and differ only in their lowest port, and the refusal texts use the same
 * constants, so a rule and its message stay in step.
 */
#include "net/port_text.h"

#include <algorithm>

std::optional<PortNumber> parse_port_number(const QString& text) {
    const QString trimmed = text.trimmed();
    qsizetype at = 0;
    bool negative = false;
    if (at < trimmed.size() && (trimmed[at] == QLatin1Char('+') || trimmed[at] == QLatin1Char('-'))) {
        negative = trimmed[at] == QLatin1Char('-');
        ++at;
    }
    // Refuses an empty text and a lone sign alike, so at least one character follows from here on.
    if (at == trimmed.size()) return std::nullopt;
    // Only ASCII digits: a port is never written in other scripts' digits.
    for (qsizetype i = at; i < trimmed.size(); ++i) {
        if (trimmed[i] < QLatin1Char('0') || trimmed[i] > QLatin1Char('9')) return std::nullopt;
    }
    while (at + 1 < trimmed.size() && trimmed[at] == QLatin1Char('0')) ++at;
    // The loop above stops before the last digit: "+0080" leaves "80", and "000" leaves "0" rather
    // than nothing.
    const QString digits = trimmed.mid(at);

    PortNumber number;
    const bool zero = digits == QLatin1String("0");
    number.decimal = negative && !zero ? QLatin1Char('-') + digits : digits;
    // Six digits and more are out of range whatever they say; fewer always fit an int.
    const int magnitude = digits.size() > 5 ? MAX_PORT + 1 : digits.toInt();
    if (negative && !zero) {
        number.value = -1;
    } else {
        // Five digits can still be too large: "99999" becomes 65536.
        number.value = std::min(magnitude, MAX_PORT + 1);
    }
    return number;
}

namespace {

std::optional<int> port_in(const QString& text, int lowest) {
    const auto number = parse_port_number(text);
    // The clamped values -1 and 65536 lie outside both ranges, so "-70000" is refused like "-1".
    if (!number || number->value < lowest || number->value > MAX_PORT) return std::nullopt;
    return number->value;
}

QString invalid_port_text(int lowest) {
    return QStringLiteral("Invalid port (must be %1–%2)").arg(lowest).arg(MAX_PORT);
}

}  // namespace

std::optional<int> parse_call_port(const QString& text) { return port_in(text, MIN_CALL_PORT); }

std::optional<int> parse_listen_port(const QString& text) { return port_in(text, MIN_LISTEN_PORT); }

QString invalid_call_port_text() { return invalid_port_text(MIN_CALL_PORT); }

QString invalid_listen_port_text() { return invalid_port_text(MIN_LISTEN_PORT); }
