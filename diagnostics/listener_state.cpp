// Kept apart from the port checks so that these stay free of the listener thread (the
// port fields' fuzz target links them alone).

#include "diagnostics/port_checks.h"
#include "net/server_listener.h"

ListenerState listener_state(const ServerListener* listener) {
    if (!listener) return {};
    ListenerState state;
    state.listening = listener->is_listening();
    state.error = listener->listen_error();
    state.starting = !state.listening && state.error.isEmpty() && !listener->stop_requested() && listener->isRunning();
    return state;
}
