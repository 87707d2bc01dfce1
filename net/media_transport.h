#pragma once

// What a call's media senders need of the way out to the peer: post a packet of a kind,
// and read the link's figures. The call's PacketSender implements it over the TCP
// connection; another way out (a reconnected connection, a datagram path) implements it
// the same and the senders do not change.
//
// Every function: any thread, never waits.

#include "net/send_kind.h"
#include "net/wire_protocol.h"

#include <QByteArray>

struct LinkSample;

class MediaTransport {
public:
    virtual ~MediaTransport() = default;

    // Queued in the order of its kind (Control, Audio, then pictures).
    virtual void post(SendKind kind, DataPacketType type, QByteArray payload) = 0;
    // Nothing more goes out (the connection failed or the call ended): senders stop by
    // themselves, and the reader is the one to report the broken call.
    virtual bool ended() const = 0;
    // Whether the link has room for a picture now.
    virtual bool video_wanted() const = 0;
    // How long what waits to be sent would take at the link's pace, ms.
    virtual double backlog_ms() const = 0;
    // The figures the link estimate is fed (net/link_estimate.h), read together.
    virtual LinkSample link_sample() const = 0;
    // Audio dropped since the start because it waited too long.
    virtual long long audio_dropped() const = 0;
};
