#include "app/call_notification.h"

#include "app/constants.h"
#include "platform/console.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include <utility>

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString PATH = QStringLiteral("/org/freedesktop/Notifications");
const QString INTERFACE = QStringLiteral("org.freedesktop.Notifications");

const QString ACCEPT_KEY = QStringLiteral("accept");
const QString DECLINE_KEY = QStringLiteral("decline");
constexpr uchar URGENCY_CRITICAL = 2;  // stays on screen until closed: the ring's end closes it
constexpr int NEVER_EXPIRES = 0;
// A service that has not answered by then will not help with this ring.
constexpr int CALL_TIMEOUT_MS = 10000;

QDBusMessage method(const QString& name) { return QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, name); }

}  // namespace

CallNotification::CallNotification(QObject* parent) : QObject(parent) {}

CallNotification::~CallNotification() { close(); }

bool CallNotification::_connect_bus() {
    if (bus_tried_) return bus_ready_;
    bus_tried_ = true;
    // Connecting is a short exchange with the local bus daemon, done once, at the first ring.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        console_line(QStringLiteral("Desktop notifications unavailable: %1").arg(bus.lastError().message()));
        return false;
    }
    // Any sender: the ids tell our notifications apart, and no owner of the service's name
    // has to be looked up first.
    bus.connect(QString(), PATH, INTERFACE, QStringLiteral("ActionInvoked"), this,
                SLOT(_on_action_invoked(uint, QString)));
    bus.connect(QString(), PATH, INTERFACE, QStringLiteral("NotificationClosed"), this,
                SLOT(_on_notification_closed(uint, uint)));
    bus_ready_ = true;
    return true;
}

void CallNotification::show_incoming(const QString& body) {
    close();
    const quint64 ring = ++ring_;
    ringing_ = true;
    if (!_connect_bus()) return;
    if (capabilities_) {
        _notify(ring, body);
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(method(QStringLiteral("GetCapabilities")), CALL_TIMEOUT_MS), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, ring, body] {
        watcher->deleteLater();
        const QDBusPendingReply<QStringList> reply = *watcher;
        if (reply.isError()) {
            console_line(QStringLiteral("Desktop notifications unavailable: %1").arg(reply.error().message()));
            return;
        }
        capabilities_ = reply.value();
        if (ring == ring_ && ringing_) _notify(ring, body);
    });
}

void CallNotification::_notify(quint64 ring, const QString& body) {
    QStringList actions;
    if (capabilities_->contains(QStringLiteral("actions"))) {
        actions = {ACCEPT_KEY, QStringLiteral("Accept"), DECLINE_KEY, QStringLiteral("Decline")};
    }
    // A caller's name may look like markup to a service that reads it.
    const QString text = capabilities_->contains(QStringLiteral("body-markup")) ? body.toHtmlEscaped() : body;
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(URGENCY_CRITICAL));
    QDBusMessage message = method(QStringLiteral("Notify"));
    message << QString::fromLatin1(APP_NAME) << uint(0) << QStringLiteral("call-start")
            << QStringLiteral("Incoming call") << text << actions << hints << NEVER_EXPIRES;
    auto* watcher =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message, CALL_TIMEOUT_MS), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, ring] {
        watcher->deleteLater();
        const QDBusPendingReply<uint> reply = *watcher;
        if (reply.isError()) {
            console_line(QStringLiteral("Desktop notification failed: %1").arg(reply.error().message()));
            return;
        }
        // A ring that ended while the service was answering closes its notification now.
        if (ring == ring_ && ringing_) {
            shown_id_ = reply.value();
        } else {
            _close_id(reply.value());
        }
    });
}

void CallNotification::close() {
    ringing_ = false;
    if (const uint id = std::exchange(shown_id_, 0)) _close_id(id);
}

void CallNotification::_close_id(uint id) {
    if (id == 0 || !bus_ready_) return;
    QDBusMessage message = method(QStringLiteral("CloseNotification"));
    message << id;
    // The answer carries nothing of use (a notification already gone is no fault).
    QDBusConnection::sessionBus().asyncCall(message, CALL_TIMEOUT_MS);
}

void CallNotification::_on_action_invoked(uint id, const QString& action_key) {
    if (id == 0 || id != shown_id_) return;
    if (action_key == ACCEPT_KEY) {
        emit accept_requested();
    } else if (action_key == DECLINE_KEY) {
        emit decline_requested();
    }
}

void CallNotification::_on_notification_closed(uint id, uint /*reason*/) {
    // Dismissed (or expired) on the desktop: the ring goes on in the window; only the id is
    // no longer ours to close.
    if (id != 0 && id == shown_id_) shown_id_ = 0;
}
