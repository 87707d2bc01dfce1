#pragma once

// The port fields the user types into (Listen Port, the peer's Port, read by call control
// and by the Diagnostics tab), read without their widgets.

#include <QString>

#include <optional>

// A whole decimal number as typed: white space around it is ignored, a sign is allowed,
// and it may have any number of digits.
struct PortNumber {
    QString decimal;  // the number in plain decimal, no leading zeros or '+' ("-0" is "0")
    int value = 0;    // the number itself when it lies in -1..65536, else -1 or 65536, so
                      // that a number too large for an int is still out of every port range
};

// The number in a port field, or nothing when the text is not a whole decimal number.
std::optional<PortNumber> parse_port_number(const QString& text);

// Apply Port: a number from 1024 to 65535.
inline constexpr int MIN_LISTEN_PORT = 1024;
inline constexpr int MAX_PORT = 65535;
std::optional<int> parse_listen_port(const QString& text);
