#pragma once

// The port fields the user types into (Listen Port, the peer's Port, read by call control
// and by the Diagnostics tab), read without their widgets. Every field goes through one
// of two rules, each with its one message: a port to call (or to test) and a port to
// listen on.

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

inline constexpr int MIN_CALL_PORT = 1;
inline constexpr int MIN_LISTEN_PORT = 1024;
inline constexpr int MAX_PORT = 65535;

// The peer's Port (Call, the reachability test): a number from 1 to 65535. Port 0 names
// no peer's listener: the system would refuse it, or pick a port of its own.
std::optional<int> parse_call_port(const QString& text);
// Listen Port (Apply Port): a number from 1024 to 65535, below which a user's program
// may not listen on most systems.
std::optional<int> parse_listen_port(const QString& text);

// What each field says of a text its rule refuses, without the label's own prefix
// ("Invalid port (must be 1–65535)").
QString invalid_call_port_text();
QString invalid_listen_port_text();
