/*
 * One thread accepts connections and gives each two worker threads, one per direction, both
 * running the same copying routine. Inside a direction, a reader queues pieces with their due
 * times and its own writer thread sleeps until the front one is due, so slow sending does not hold
 * up reading. Sockets stay in a shared list until the destructor, which shuts them down to wake
 * blocked threads and closes them after the joins.
 */
#include "bench/delay_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <random>
#include <string>

using Clock = std::chrono::steady_clock;

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Without this the kernel could keep small pieces back to merge them, adding a delay of its own to
// the drawn one.
void no_delay(int fd) {
    const int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

}  // namespace

// Jitter is capped at the delay so that a hold is not drawn below zero: delay 20 with jitter 50
// gives 0 to 40 ms. Binding to port 0 lets the kernel choose, and getsockname reads the choice
// back. On failure no thread starts and port_ stays 0.
DelayRelay::DelayRelay(uint16_t target_port, double delay_ms, double jitter_ms)
    : target_port_(target_port), delay_ms_(delay_ms), jitter_ms_(std::min(jitter_ms, delay_ms)) {
    server_ = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(server_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = loopback(0);
    socklen_t length = sizeof addr;
    if (bind(server_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(server_, 8) != 0 ||
        getsockname(server_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        std::perror("relay listen");
        return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

DelayRelay::~DelayRelay() {
    stopping_ = true;
    ::shutdown(server_, SHUT_RDWR);
    // Joined first, because after this nothing adds to sockets_ or workers_.
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard guard(links_mutex_);
        for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : workers_) t.join();
    for (int fd : sockets_) ::close(fd);
    ::close(server_);
}

void DelayRelay::accept_loop() {
    unsigned seed = 1;
    while (!stopping_) {
        pollfd p{server_, POLLIN, 0};
        // The 100 ms limit bounds how long a quiet listener goes without looking at stopping_.
        if (poll(&p, 1, 100) <= 0) continue;
        const int caller = accept(server_, nullptr, nullptr);
        if (caller < 0) continue;
        const int callee = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in target = loopback(target_port_);
        if (connect(callee, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            std::perror("relay connect");
            ::close(caller);
            ::close(callee);
            continue;
        }
        no_delay(caller);
        no_delay(callee);
        std::lock_guard guard(links_mutex_);
        sockets_.push_back(caller);
        sockets_.push_back(callee);
        // Fixed seeds make the draws repeatable: the first connection gets 1 and 2, the next 3 and
        // 4.
        workers_.emplace_back([this, caller, callee, s = seed++] { pass_on(caller, callee, s); });
        workers_.emplace_back([this, caller, callee, s = seed++] { pass_on(callee, caller, s); });
    }
}

// One direction: a reader that stamps each piece with the time it may go, and a writer
// that sends it then.
void DelayRelay::pass_on(int from, int to, unsigned seed) {
    struct Piece {
        Clock::time_point due;
        Clock::time_point read;
        std::string bytes;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Piece> pieces;
    bool ended = false;

    std::thread writer([&] {
        for (;;) {
            Piece piece;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return ended || !pieces.empty(); });
                // An ended stream still drains: queued pieces go out at their due times before the
                // half-close is passed on.
                if (pieces.empty()) break;
                const Clock::time_point due = pieces.front().due;
                if (changed.wait_until(lock, due, [&] { return ended && pieces.empty(); })) break;
                if (Clock::now() < due) continue;
                piece = std::move(pieces.front());
                pieces.pop_front();
            }
            const auto held = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - piece.read).count();
            long long longest = longest_hold_us_.load();
            // A failed exchange reloads longest, so a larger value stored by another direction is
            // kept.
            while (held > longest && !longest_hold_us_.compare_exchange_weak(longest, held)) {
            }
            for (size_t sent = 0; sent < piece.bytes.size();) {
                const ssize_t m = send(to, piece.bytes.data() + sent, piece.bytes.size() - sent, MSG_NOSIGNAL);
                // Shutting down the source wakes the reader from recv; ended then stops it
                // queueing more.
                if (m <= 0) {
                    ::shutdown(from, SHUT_RDWR);
                    std::lock_guard guard(mutex);
                    pieces.clear();
                    ended = true;
                    return;
                }
                sent += static_cast<size_t>(m);
            }
        }
        ::shutdown(to, SHUT_WR);
    });

    std::mt19937 random(seed);
    std::uniform_real_distribution<double> hold(delay_ms_ - jitter_ms_, delay_ms_ + jitter_ms_);
    Clock::time_point last_due{};
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = recv(from, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        const auto now = Clock::now();
        // With holds of 50 then 30 ms for pieces read at 0 and 5, the second is due at 50, not 35.
        const auto due =
            std::max(last_due, now + std::chrono::microseconds(static_cast<long long>(hold(random) * 1000)));
        last_due = due;
        std::lock_guard guard(mutex);
        if (ended) break;
        pieces.push_back({due, now, std::string(buffer, static_cast<size_t>(n))});
        changed.notify_all();
    }
    {
        std::lock_guard guard(mutex);
        ended = true;
        changed.notify_all();
    }
    // The writer uses this function's locals by reference, so it must finish before they go.
    writer.join();
}
