// The ring of an unanswered caller; see ringer.h.

#include "app/ringer.h"

#include "app/call_notification.h"
#include "call/call.h"
#include "media/ring_tone.h"
#include "net/chat_text.h"
#include "net/peer_socket.h"
#include "platform/console.h"
#include "platform/thread_release.h"

#include <QTime>
#include <QTimer>

#include <utility>

namespace texts = call_texts;

Ringer::Ringer(std::function<QString()> speaker, QObject* parent) : QObject(parent), speaker_(std::move(speaker)) {
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, [this] { _missed(texts::not_answered_why()); });

    notification_ = new CallNotification(this);
    connect(notification_, &CallNotification::accept_requested, this, [this] {
        if (call_) emit accept_requested();
    });
    connect(notification_, &CallNotification::decline_requested, this, &Ringer::decline_requested);
}

Ringer::~Ringer() { end_quietly(); }

void Ringer::end_quietly() {
    timer_->stop();
    prompting_ = false;
    if (RingTone* tone = std::exchange(tone_, nullptr)) {
        tone->request_stop();
        release_when_finished(tone);
    }
    notification_->close();
    if (Call* call = std::exchange(call_, nullptr)) {
        disconnect(call, nullptr, this, nullptr);
        call->end_quietly();
        delete call;  // not emitting: nothing of it is on the stack
    }
}

bool Ringer::refuse_if_busy(PeerSocket& peer_socket, const QString& peer_addr) {
    if (!call_) return false;
    console_line(texts::busy_console(peer_addr));
    peer_socket.close();
    return true;
}

void Ringer::hold(Call* call, const std::optional<QByteArray>& first_nickname) {
    if (call_) end();  // the owner checks for busy first
    call_ = call;
    sent_name_.clear();
    caller_name_.clear();
    if (first_nickname) {
        if (const std::optional<QString> name = peer_nickname_from_payload(*first_nickname)) {
            sent_name_ = name->trimmed();
        }
    }
}

void Ringer::ring(const RingPrompt& prompt, const QString& caller_name, bool during_call) {
    Call* call = call_;
    if (!call) return;
    caller_name_ = caller_name;
    // A caller who gives up while it rings: the ring stops, and the call counts as missed.
    connect(call, &Call::ended, this, [this, call](Call::EndReason reason) {
        if (call == call_ && reason == Call::EndReason::CallerLeft) _missed(texts::caller_left_why());
    });
    timer_->start(timeout_ms_);
    emit status_changed(texts::incoming_status(prompt.peer_addr));
    prompting_ = true;
    emit started(prompt);
    // During a call the tone is a quieter knock that leaves the conversation audible (and
    // less of it reaches the peer through the microphone).
    tone_ = new RingTone(speaker_ ? speaker_() : QString(),
                         during_call ? RingTone::Kind::CallWaiting : RingTone::Kind::Ring);
    tone_->start();
    notification_->show_incoming(prompt.caller);
}

Call* Ringer::take() {
    Call* call = std::exchange(call_, nullptr);
    if (call) disconnect(call, nullptr, this, nullptr);
    _stop();
    return call;
}

void Ringer::decline() {
    if (!call_) return;
    const QString peer_addr = call_->peer_addr();
    end();
    console_line(texts::declined_console(peer_addr));
    emit status_changed(texts::declined_status(peer_addr));
}

void Ringer::end() {
    _stop();
    if (Call* call = std::exchange(call_, nullptr)) {
        // Let go of once the signal it may be emitting has returned.
        disconnect(call, nullptr, this, nullptr);
        call->end_quietly();
        call->deleteLater();
    }
}

// A ring that ended unanswered: the status line and a line in the history say who called.
void Ringer::_missed(const QString& why) {
    if (!call_) return;
    const QString peer_addr = call_->peer_addr();
    const QString caller = texts::ring_caller(caller_name_, peer_addr);
    end();
    console_line(texts::missed_console(peer_addr, why));
    emit status_changed(texts::missed_status(peer_addr));
    // The status line is overwritten by the next event; the history keeps who called and when.
    emit history_line(
        {texts::missed_line(caller, QTime::currentTime().toString(QStringLiteral("HH:mm"))), texts::ORANGE});
}

// Silences the tone, closes the notification and the prompt, without a word.
void Ringer::_stop() {
    timer_->stop();
    if (RingTone* tone = std::exchange(tone_, nullptr)) {
        tone->request_stop();  // fades out on its own thread
        release_when_finished(tone);
    }
    notification_->close();
    if (std::exchange(prompting_, false)) emit ended();
}
