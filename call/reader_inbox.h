#pragma once

// What a call's reader hands to the GUI thread besides media: the mark of the peer's first
// packet, chat lines, nickname packets and the loss report, in the order they happened.
// However many tiny packets a peer sends, the GUI thread hears of them through one queued
// event at a time and takes them in short slices, so that a flood cannot hold its event
// loop (a queued signal per packet would be handled in one long run, starving timers and
// paints). The reader's receive budget still bounds how many may wait.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

struct ReaderEvent {
    enum class Kind { FirstPacket, Chat, Nickname, Lost };
    Kind kind = Kind::Chat;
    QByteArray payload;  // Chat, Nickname
    QString reason;      // Lost
};

class ReaderInbox {
public:
    // `wake` asks the owner's thread for a drain (normally a queued call of drain()). It is
    // called with the inbox's lock held, at most once per drain, and never after close().
    explicit ReaderInbox(std::function<void()> wake);

    // Any thread. False once the inbox is closed: the event was dropped, and what it held
    // (its share of the receive budget) is the caller's to give back.
    bool push(ReaderEvent event);

    // Owner's thread: hands events to `handle` in order until none is left or `slice` has
    // passed; in that case it wakes the owner again for the rest.
    void drain(const std::function<void(ReaderEvent&)>& handle, std::chrono::microseconds slice);

    // Owner's thread: takes out what waits, unhandled, and returns it; after it returns,
    // `wake` is never called again, so the owner may go.
    std::deque<ReaderEvent> close();

    size_t size() const;

private:
    mutable std::mutex mutex_;
    std::deque<ReaderEvent> events_;
    std::function<void()> wake_;
    // A hand-made wake (the queued drain) that coalesces many pushes into one event. Its
    // invariant, kept by reading and writing it only with mutex_ held, together with
    // events_: while events wait and the inbox is open, drain_pending_ is true and exactly
    // one wake is on its way (asked for and its drain not yet past the point where it
    // looks at events_). It is cleared only by a drain that found events_ empty under the
    // same lock, so a push after that sees it false and wakes again; a drain that stops
    // for its slice leaves it set and asks for the next wake itself.
    bool drain_pending_ = false;
    bool closed_ = false;
};
