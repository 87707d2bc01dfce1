/*
 * Registers two types with Qt's runtime type system for queued signals.
 */
#include "app/metatypes.h"

#include "net/peer_socket.h"

void register_metatypes() {
    qRegisterMetaType<std::shared_ptr<PeerSocket>>();
    qRegisterMetaType<std::optional<QByteArray>>();
}
