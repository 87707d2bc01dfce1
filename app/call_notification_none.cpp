// Where the desktop has no freedesktop notification service (Windows, macOS) the ring
// shows in the window and the task bar alone.

#include "app/call_notification.h"

CallNotification::CallNotification(QObject* parent) : QObject(parent) {}

CallNotification::~CallNotification() = default;

void CallNotification::show_incoming(const QString& /*body*/) {}

void CallNotification::close() {}

void CallNotification::_on_action_invoked(uint /*id*/, const QString& /*action_key*/) {}

void CallNotification::_on_notification_closed(uint /*id*/, uint /*reason*/) {}
