#pragma once

// Every type that crosses threads in a queued signal is declared and registered here, in
// the layer that wires the threads together and so sees every layer's types (the
// platform layer below knows none of them).

#include <QByteArray>
#include <QMetaType>

#include <memory>
#include <optional>

class PeerSocket;

Q_DECLARE_METATYPE(std::shared_ptr<PeerSocket>)
// The NICKNAME a connection's first packet carried, when the ConnectionGate read it.
Q_DECLARE_METATYPE(std::optional<QByteArray>)

// Registers the cross-thread types with Qt. Call once, before any worker starts.
void register_metatypes();
