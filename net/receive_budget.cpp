/*
 * One mutex guards the total, the waiter count and the cancel flag; release() and cancel() wake
 * the reader after letting go of it.
 */
#include "net/receive_budget.h"

void ReceiveBudget::add(int64_t payload_bytes) {
    std::lock_guard guard(mutex_);
    outstanding_ += cost(payload_bytes);
}

void ReceiveBudget::release(int64_t payload_bytes) {
    {
        std::lock_guard guard(mutex_);
        outstanding_ -= cost(payload_bytes);
    }
    room_.notify_all();
}

bool ReceiveBudget::wait_for_room() {
    std::unique_lock lock(mutex_);
    ++waiters_;
    // A total equal to the limit still passes. add() never blocks, so packets added after this
    // wait can push the total over.
    room_.wait(lock, [this] { return cancelled_ || outstanding_ <= limit_; });
    --waiters_;
    return !cancelled_;
}

void ReceiveBudget::cancel() {
    {
        std::lock_guard guard(mutex_);
        cancelled_ = true;
    }
    room_.notify_all();
}

int64_t ReceiveBudget::outstanding() const {
    std::lock_guard guard(mutex_);
    return outstanding_;
}

bool ReceiveBudget::is_waiting() const {
    std::lock_guard guard(mutex_);
    return waiters_ > 0;
}
