#pragma once

// The one-line connection figure of the Meeting Room, updated each second: how long a
// round trip takes and how much goes each way.

#include <QString>

#include <optional>

struct ConnectionFigures {
    // Smoothed round-trip time of the connection (TCP_INFO); nullopt where unknown.
    std::optional<double> rtt_ms;
    double sent_kbit_per_s = 0;
    double received_kbit_per_s = 0;
    double sent_fps = 0;
    double received_fps = 0;
};

// "RTT 12 ms  ·  ↑ 820 kbit/s, 15 fps  ·  ↓ 790 kbit/s, 14 fps"; rates of 10,000 kbit/s
// and more in Mbit/s with one decimal, an unknown round trip as "RTT —".
QString connection_figure_text(const ConnectionFigures& figures);
