#include "net/send_queue.h"

#include "net/link_estimate.h"

#include "net/peer_socket.h"

#include <algorithm>
#include <thread>

namespace {
// Below this the rate is not trusted for turning bytes into time: at the start of a call,
// and while little is being sent (the acknowledged rate then shows what was sent, not
// what the link could carry).
constexpr double RATE_FLOOR_BYTES_PER_S = 16000;
// How often the sender looks at the kernel's queue while something waits for room.
constexpr std::chrono::milliseconds SENDER_POLL{4};
}  // namespace

// --- RateWindow ---------------------------------------------------------------------

void RateWindow::add_total(std::chrono::steady_clock::time_point now, int64_t total) {
    samples_.push_back({now, total});
    // Keep one sample at or before the window's start, so that the span covers it all.
    while (samples_.size() > 2 && samples_[1].at <= now - window_) samples_.pop_front();
}

double RateWindow::bytes_per_second() const {
    if (samples_.size() < 2) return 0;
    const double span = std::chrono::duration<double>(samples_.back().at - samples_.front().at).count();
    if (span < 0.1) return 0;
    return std::max(0.0, double(samples_.back().total - samples_.front().total) / span);
}

// --- SendQueue ----------------------------------------------------------------------

std::deque<SendQueue::Packet> SendQueue::take_control_dropping_media() {
    std::deque<Packet> control = std::exchange(control_, {});
    audio_.clear();
    video_.reset();
    video_stream_.clear();
    queued_bytes_ = 0;
    return control;
}

void SendQueue::push(SendKind kind, DataPacketType type, QByteArray payload, Clock::time_point now) {
    Packet packet{kind, type, std::move(payload), now};
    queued_bytes_ += packet.wire_size();
    switch (kind) {
        case SendKind::Control: control_.push_back(std::move(packet)); break;
        case SendKind::Audio: audio_.push_back(std::move(packet)); break;
        case SendKind::Video:
            if (video_) {
                queued_bytes_ -= video_->wire_size();
                ++counters_.video_replaced;
            }
            video_ = std::move(packet);
            break;
        case SendKind::VideoStream:
            // An older picture that nothing needs would only be shown after a newer one.
            if (video_) {
                queued_bytes_ -= video_->wire_size();
                video_.reset();
                ++counters_.video_replaced;
            }
            video_stream_.push_back(std::move(packet));
            break;
    }
}

double SendQueue::effective_rate() const { return std::max(link_.rate_bytes_per_s, RATE_FLOOR_BYTES_PER_S); }

int64_t SendQueue::kernel_limit() const {
    const double seconds = (link_.min_rtt_ms + double(limits_.kernel_headroom.count())) / 1000.0;
    return std::max(limits_.kernel_min_bytes, static_cast<int64_t>(link_.rate_bytes_per_s * seconds)) +
           link_.segment_bytes;
}

int64_t SendQueue::video_kernel_limit() const {
    const double headroom = link_.rate_bytes_per_s * double(limits_.video_kernel_headroom.count()) / 1000.0;
    return std::max(limits_.video_kernel_min_bytes, static_cast<int64_t>(in_flight_bytes() + headroom));
}

bool SendQueue::picture_may_go() const {
    if (link_.kernel_queued >= video_kernel_limit()) return false;
    // Bytes the kernel has not sent yet wait, whatever the acknowledgements say.
    if (link_.kernel_unsent < 0) return true;
    const double headroom = link_.rate_bytes_per_s * double(limits_.video_kernel_headroom.count()) / 1000.0;
    return link_.kernel_unsent < std::max(limits_.video_kernel_min_bytes, static_cast<int64_t>(headroom));
}

double SendQueue::in_flight_bytes() const {
    // One round trip's worth at the acknowledged rate; on a link carrying less than it
    // could, that rate says too little, and what went out within the round trip counts.
    // One segment more: its acknowledgement may be held back by the receiver.
    return std::max(link_.rate_bytes_per_s * link_.min_rtt_ms / 1000.0, double(handed_bytes_)) +
           double(link_.segment_bytes);
}

double SendQueue::kernel_waiting_bytes() const {
    // What the kernel has not sent waits for certain; of what it sent and has no
    // acknowledgement for, what is beyond what is on its way waits in a queue on the path.
    if (link_.kernel_unsent < 0) return std::max(0.0, double(link_.kernel_queued) - in_flight_bytes());
    const double unsent = double(std::min(link_.kernel_unsent, link_.kernel_queued));
    const double sent = double(link_.kernel_queued) - unsent;
    return unsent + std::max(0.0, sent - in_flight_bytes());
}

void SendQueue::forget_handed(Clock::time_point now) {
    const auto rtt = std::chrono::duration<double, std::milli>(link_.min_rtt_ms);
    while (!handed_.empty() && now - handed_.front().first >= rtt) {
        handed_bytes_ -= handed_.front().second;
        handed_.pop_front();
    }
}

double SendQueue::backlog_ms() const {
    return (double(queued_bytes_) + kernel_waiting_bytes()) / effective_rate() * 1000.0;
}

double SendQueue::settled_backlog_ms(Clock::time_point now) const {
    // Behind a kernel that holds nothing waiting, a fresh packet goes as soon as the
    // sender thread runs; behind one that does, it waits like the rest.
    const double kernel_waiting = kernel_waiting_bytes();
    if (kernel_waiting > 0) return backlog_ms();
    int64_t fresh = 0;
    const auto add_fresh = [&](const Packet& packet) {
        if (now - packet.queued_at < limits_.settling) fresh += packet.wire_size();
    };
    // Only pictures: they are what the media thread has just posted when it reads.
    for (const Packet& packet : video_stream_) add_fresh(packet);
    if (video_) add_fresh(*video_);
    return double(queued_bytes_ - fresh) / effective_rate() * 1000.0;
}

bool SendQueue::video_wanted(Clock::time_point now) const {
    return settled_backlog_ms(now) < double(limits_.video_backlog.count());
}

SendQueue::Packet SendQueue::take(std::deque<Packet>& from) {
    Packet packet = std::move(from.front());
    from.pop_front();
    queued_bytes_ -= packet.wire_size();
    return packet;
}

void SendQueue::drop_stale(Clock::time_point now) {
    while (!audio_.empty() && now - audio_.front().queued_at > limits_.audio_max_wait) {
        take(audio_);
        ++counters_.audio_dropped;
        last_audio_drop_ = now;
    }
    if (video_ && now - video_->queued_at > limits_.video_max_wait) {
        queued_bytes_ -= video_->wire_size();
        video_.reset();
        ++counters_.video_expired;
    }
}

std::optional<SendQueue::Packet> SendQueue::next(const LinkState& link, Clock::time_point now) {
    observe(link, now);
    drop_stale(now);
    if (empty() || link.kernel_queued >= kernel_limit()) return std::nullopt;
    std::optional<Packet> out;
    if (!control_.empty()) {
        out = take(control_);
    } else if (!audio_.empty()) {
        out = take(audio_);
    } else {
        if (!picture_may_go()) return std::nullopt;
        if (!video_stream_.empty()) {
            out = take(video_stream_);
        } else {
            out = std::move(video_);
            video_.reset();
            queued_bytes_ -= out->wire_size();
        }
    }
    ++counters_.sent_packets;
    counters_.sent_bytes += out->wire_size();
    handed_.emplace_back(now, out->wire_size());
    handed_bytes_ += out->wire_size();
    return out;
}

SendQueue::Status SendQueue::status(Clock::time_point now) const {
    Status s;
    s.too_slow_for_audio = last_audio_drop_ && now - *last_audio_drop_ < limits_.too_slow_hold;
    s.kbit_per_s = link_.rate_bytes_per_s * 8.0 / 1000.0;
    return s;
}

// --- PacketSender -------------------------------------------------------------------

PacketSender::PacketSender(std::shared_ptr<PeerSocket> peer_socket, SendQueue::Limits limits)
    : peer_socket_(std::move(peer_socket)), queue_(limits) {}

PacketSender::~PacketSender() { stop_and_wait(); }

void PacketSender::post(SendKind kind, DataPacketType type, QByteArray payload) {
    {
        std::lock_guard guard(mutex_);
        queue_.push(kind, type, std::move(payload), SendQueue::Clock::now());
    }
    wake_.notify_one();
}

void PacketSender::finish_with(DataPacketType type, QByteArray payload, std::chrono::milliseconds limit) {
    {
        std::lock_guard guard(mutex_);
        if (last_) return;
        const auto now = SendQueue::Clock::now();
        last_ = SendQueue::Packet{SendKind::Control, type, std::move(payload), now};
        close_by_ = now + limit;
    }
    wake_.notify_all();
}

void PacketSender::send_last_and_close() {
    std::deque<SendQueue::Packet> out;
    SendQueue::Clock::time_point close_by;
    {
        std::lock_guard guard(mutex_);
        if (!last_) return;
        out = queue_.take_control_dropping_media();
        out.push_back(std::move(*last_));
        last_.reset();
        close_by = close_by_;
    }
    try {
        for (const SendQueue::Packet& packet : out) peer_socket_->send_data(packet.payload, packet.type);
        // Until the peer's machine holds it all: a close with the peer's media still unread
        // here is a reset, and a reset discards what was not yet delivered.
        constexpr std::chrono::milliseconds LOOK_EVERY{2};
        while (SendQueue::Clock::now() < close_by) {
            const std::optional<TcpLinkInfo> info = peer_socket_->sock ? peer_socket_->sock->link_info() : std::nullopt;
            if (!info || info->queued_bytes <= 0) break;
            std::this_thread::sleep_for(LOOK_EVERY);
        }
    } catch (const SocketError&) {
        // The connection is gone already: there is no one left to say goodbye to.
    }
    peer_socket_->close();
}

bool PacketSender::video_wanted() const {
    std::lock_guard guard(mutex_);
    return queue_.video_wanted(SendQueue::Clock::now());
}

double PacketSender::backlog_ms() const {
    std::lock_guard guard(mutex_);
    return queue_.backlog_ms();
}

SendQueue::Status PacketSender::status() const {
    std::lock_guard guard(mutex_);
    return queue_.status(SendQueue::Clock::now());
}

SendQueue::Counters PacketSender::counters() const {
    std::lock_guard guard(mutex_);
    return queue_.counters();
}

double PacketSender::rate_bytes_per_s() const {
    std::lock_guard guard(mutex_);
    return rate_;
}

double PacketSender::rtt_ms() const {
    std::lock_guard guard(mutex_);
    return rtt_ms_;
}

void PacketSender::wake_for_stop() {
    {
        // The flag is already raised. Passing through the lock the idle wait checks it
        // under means the thread is either still before its check (and sees the flag) or
        // already in its wait (and gets the wake): without it, the flag could rise between
        // the thread's check and its wait, and the wake would reach nobody (the thread
        // would see the stop only when its idle wait timed out).
        std::lock_guard guard(mutex_);
    }
    wake_.notify_all();
}

// Sender thread; called with mutex_ held.
LinkState PacketSender::read_link(SendQueue::Clock::time_point now) {
    LinkState link;
    const auto info = peer_socket_->sock ? peer_socket_->sock->link_info() : std::nullopt;
    if (info) {
        link.kernel_queued = info->queued_bytes;
        link.kernel_unsent = info->unsent_bytes;
        link.segment_bytes = info->mss_bytes;
        link.min_rtt_ms = double(info->min_rtt_us) / 1000.0;
        link.delivery_rate_bytes_per_s = double(info->delivery_rate);
        link.delivery_app_limited = info->delivery_app_limited;
        rtt_ms_ = double(info->rtt_us) / 1000.0;
        // Without an acknowledged-bytes count, what has left the kernel's queue will do.
        const int64_t acked = info->bytes_acked >= 0 ? info->bytes_acked : written_ - info->queued_bytes;
        acked_.add_total(now, acked);
        if (info->queued_bytes <= 0 || acked != last_acked_) last_progress_ = now;
        last_acked_ = acked;
        stalled_ms_ = std::chrono::duration<double, std::milli>(now - last_progress_).count();
    } else {
        acked_.add_total(now, written_);
    }
    rate_ = acked_.bytes_per_second();
    link.rate_bytes_per_s = rate_;
    return link;
}

long long PacketSender::audio_dropped() const { return counters().audio_dropped; }

LinkSample PacketSender::link_sample() const {
    std::lock_guard guard(mutex_);
    return ::link_sample(queue_.link(), queue_, SendQueue::Clock::now());
}

void PacketSender::work() {
    while (!stop_requested()) {
        std::unique_lock guard(mutex_);
        if (last_) break;
        const auto now = SendQueue::Clock::now();
        const LinkState link = read_link(now);
        queue_.observe(link, now);
        if (queue_.empty()) {
            // Woken by a post or a stop (see wake_for_stop()); the time-out only refreshes
            // the link figures while nothing is sent.
            wake_.wait_for(guard, queue_.limits().sender_idle_wait,
                           [this] { return stop_requested() || !queue_.empty() || last_; });
            continue;
        }
        std::optional<SendQueue::Packet> packet = queue_.next(link, now);
        if (!packet) {
            // The kernel holds enough: look again shortly (a post does not make room).
            guard.unlock();
            sleep_until_stop(SENDER_POLL);
            continue;
        }
        guard.unlock();
        try {
            peer_socket_->send_data(packet->payload, packet->type);
        } catch (const SocketError& e) {
            if (!stop_requested()) emit send_failed(QString::fromLocal8Bit(e.what()));
            return;
        }
        guard.lock();
        written_ += packet->wire_size();
    }
    // A stop that came with (or after) finish_with() still sends the last packet.
    send_last_and_close();
}
