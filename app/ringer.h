#pragma once

// The ring of a caller that has not been answered yet: the caller's call (nothing is read
// from it or sent to it meanwhile), the timer after which it counts as missed, the tone,
// the desktop's notification with its Accept and Decline, and busy for a second caller.
// It says what happens to the ring itself (incoming, declined, missed); what answering
// means is for its owner. GUI thread only; it never waits (the tone fades out on its own
// thread, the notification closes asynchronously).

#include "app/call_texts.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class Call;
class CallNotification;
class PeerSocket;
class QTimer;
class RingTone;

// What the window shows while a caller rings.
struct RingPrompt {
    QString peer_addr;
    QString text;    // the prompt's words, with a note when accepting ends a call in progress
    QString caller;  // "{nickname} ({peer_addr})", or the address of a caller without a name
    // How the call is protected ("🔒  Encrypted · …", "🔓  Not encrypted"), with what the
    // user should know before answering (a changed key's two safety numbers). Plain text.
    QString security;
};

class Ringer : public QObject {
    Q_OBJECT

public:
    // `speaker`: the catalogue entry the tone plays on, read as each ring starts (unset: the
    // default device).
    explicit Ringer(std::function<QString()> speaker = {}, QObject* parent = nullptr);
    // Ends the ring without a signal, as end_quietly().
    ~Ringer() override;

    // The caller that rings (or is about to be answered at once); null otherwise.
    Call* call() const { return call_; }
    // The name in the caller's first NICKNAME, trimmed; empty when it sent none.
    const QString& sent_name() const { return sent_name_; }

    // An unanswered ring counts as missed after this.
    int timeout_ms() const { return timeout_ms_; }
    void set_timeout_ms(int ms) { timeout_ms_ = ms; }
    QTimer* timer() const { return timer_; }
    // The ring's sound while it rings; null otherwise (let go of, not waited for, at its end).
    RingTone* tone() const { return tone_; }
    CallNotification* notification() const { return notification_; }

    // A second caller while one rings is busy: its connection closes before a word. True
    // when it was.
    bool refuse_if_busy(PeerSocket& peer_socket, const QString& peer_addr);
    // Takes `call` as the caller (owned from now on), and the name in its first NICKNAME.
    void hold(Call* call, const std::optional<QByteArray>& first_nickname);
    // Rings for the held caller: the timer, the status line, started(prompt), the tone (a
    // quieter knock `during_call`), the notification. `caller_name`: the name it is shown
    // by (the kept name of a known caller, else sent_name()); its missed call names it.
    void ring(const RingPrompt& prompt, const QString& caller_name, bool during_call);
    // The caller is answered: the ring ends and the call is handed over (null when none).
    Call* take();
    // The user declines: said on the status line; the caller hears the connection close.
    void decline();
    // The ring ends without a word, and its caller with it.
    void end();
    // The owner is going: the ring ends without a signal, whoever listened is going too,
    // and the ringing call is deleted here, not later (no event loop may run after this).
    void end_quietly();

signals:
    void status_changed(const QString& text);
    void history_line(const CallHistoryLine& line);
    void started(const RingPrompt& prompt);
    // The ring is over, whichever way; emitted only after started().
    void ended();
    // The desktop's notification was answered (only while a caller is held).
    void accept_requested();
    void decline_requested();

private:
    void _missed(const QString& why);
    void _stop();

    std::function<QString()> speaker_;
    Call* call_ = nullptr;
    QString sent_name_;
    QString caller_name_;
    bool prompting_ = false;  // started was emitted and ended not yet
    int timeout_ms_ = 30000;
    QTimer* timer_ = nullptr;
    RingTone* tone_ = nullptr;
    CallNotification* notification_ = nullptr;
};
