#pragma once

// Every type that crosses threads in a queued signal is declared and registered here.

#include <QMetaType>

#include <memory>

class PeerSocket;

Q_DECLARE_METATYPE(std::shared_ptr<PeerSocket>)

// Registers the cross-thread types with Qt. Call once, before any worker starts.
void register_metatypes();
