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

// What this side sends the peer in, for the same line: "Opus 24 kbit/s · VP8 480x360
// 15 fps 410 kbit/s" once the peer has announced the compressed forms (a stream not sent
// at the moment is named without figures: "Opus · VP8"), and "original format" for a
// peer that speaks only that.
struct CodecFigures {
    bool compressed = false;             // the peer decodes Opus and VP8
    std::optional<int> opus_kbit_per_s;  // sending Opus at this bitrate
    struct Vp8 {
        int width = 0;
        int height = 0;
        double fps = 0;
        double kbit_per_s = 0;
    };
    std::optional<Vp8> vp8;  // sending VP8
};
QString codec_figure_text(const CodecFigures& figures);
