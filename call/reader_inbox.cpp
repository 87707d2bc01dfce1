#include "call/reader_inbox.h"

#include <utility>

ReaderInbox::ReaderInbox(std::function<void()> wake) : wake_(std::move(wake)) {}

bool ReaderInbox::push(ReaderEvent event) {
    std::lock_guard guard(mutex_);
    if (closed_) return false;
    events_.push_back(std::move(event));
    if (!drain_pending_) {
        drain_pending_ = true;
        wake_();
    }
    return true;
}

void ReaderInbox::drain(const std::function<void(ReaderEvent&)>& handle, std::chrono::microseconds slice) {
    const auto until = std::chrono::steady_clock::now() + slice;
    // At least one event per turn, however late the turn starts: a drain that is always
    // behind its slice would otherwise wake itself for ever without handling anything.
    bool handled_one = false;
    for (;;) {
        ReaderEvent event;
        {
            std::lock_guard guard(mutex_);
            if (closed_ || events_.empty()) {
                drain_pending_ = false;
                return;
            }
            if (handled_one && std::chrono::steady_clock::now() >= until) {
                // The rest waits for the next turn of the event loop; the drain stays pending.
                wake_();
                return;
            }
            event = std::move(events_.front());
            events_.pop_front();
        }
        // Unlocked: the handler may end the call, which closes the inbox.
        handle(event);
        handled_one = true;
    }
}

std::deque<ReaderEvent> ReaderInbox::close() {
    std::lock_guard guard(mutex_);
    closed_ = true;
    return std::exchange(events_, {});
}

size_t ReaderInbox::size() const {
    std::lock_guard guard(mutex_);
    return events_.size();
}
