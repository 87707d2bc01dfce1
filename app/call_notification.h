#pragma once

// The desktop's notification for a ringing call, through the freedesktop notification
// service on the session bus, with Accept and Decline actions where the service offers
// them. Every bus call is asynchronous: the window never waits for the service, and a
// desktop without a session bus or without a notification service costs one console line.
// GUI thread only.

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

class CallNotification : public QObject {
    Q_OBJECT

public:
    explicit CallNotification(QObject* parent = nullptr);
    // Closes the notification still shown.
    ~CallNotification() override;

    // Shows "Incoming call" with `body` (plain text), replacing the one of an earlier ring.
    void show_incoming(const QString& body);
    // The ring has ended: closes the notification, also one whose Notify is still on its way.
    void close();

    // The service's id of the notification shown for the current ring; 0 for none (yet).
    uint shown_id() const { return shown_id_; }

signals:
    // The user chose an action of the current ring's notification.
    void accept_requested();
    void decline_requested();

private slots:
    void _on_action_invoked(uint id, const QString& action_key);
    void _on_notification_closed(uint id, uint reason);

private:
    bool _connect_bus();
    void _notify(quint64 ring, const QString& body);
    void _close_id(uint id);

    bool bus_tried_ = false;
    bool bus_ready_ = false;
    std::optional<QStringList> capabilities_;  // asked once per process's bus connection
    quint64 ring_ = 0;                         // counts show_incoming calls
    bool ringing_ = false;                     // between show_incoming and close
    uint shown_id_ = 0;
};
