#pragma once

// The program's own queue in front of the call's socket. On a link slower than what
// the call produces, whatever waits in the kernel's send buffer waits in arrival order,
// and audio would sit behind seconds of pictures. So the kernel is handed only a little
// at a time, and what waits, waits here, where the order can be chosen: nickname and
// chat first, then audio, then video; video only when the queue is nearly empty, a
// picture that cannot go is replaced by the next one, and audio that has waited too long
// is dropped (oldest first) so that the delay stays bounded.
//
// Plain logic with the time passed in, so that it can be driven by a simulated link.
// PacketSender (below) wires it to a PeerSocket on a thread of its own.

#include "net/media_transport.h"
#include "net/send_kind.h"
#include "net/wire_protocol.h"
#include "platform/worker_thread.h"

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

class PeerSocket;
struct LinkSample;

// What the sender knows of the link at one moment.
struct LinkState {
    // Bytes in the kernel not yet acknowledged (in flight plus not sent).
    int64_t kernel_queued = 0;
    // Bytes acknowledged per second lately; 0 while unknown.
    double rate_bytes_per_s = 0;
    // The path's round-trip time without queueing (the lowest seen); 0 while unknown.
    double min_rtt_ms = 0;
    // Of kernel_queued, the bytes not yet sent at all; -1 while unknown.
    int64_t kernel_unsent = -1;
    // The connection's segment size; 0 while unknown. A receiver may hold back the
    // acknowledgement of the last segment it got (delayed acknowledgement, 40 ms on
    // Linux, up to 200 ms elsewhere): that much unacknowledged is not waiting. On
    // loopback a segment is up to 64 KiB, a whole picture.
    int64_t segment_bytes = 0;
    // The kernel's latest delivery-rate sample in bytes per second; 0 while unknown. While
    // app-limited (the sender had too little to fill the path), it is a lower bound.
    double delivery_rate_bytes_per_s = 0;
    bool delivery_app_limited = false;
};

// Bytes per second over a sliding window, from a running total sampled now and then
// (the kernel's acknowledged-bytes counter, or bytes received).
class RateWindow {
public:
    explicit RateWindow(std::chrono::milliseconds window = std::chrono::milliseconds(1000)) : window_(window) {}
    void add_total(std::chrono::steady_clock::time_point now, int64_t total);
    // 0 until two samples at least 100 ms apart are known.
    double bytes_per_second() const;
    void reset() { samples_.clear(); }

private:
    struct Sample {
        std::chrono::steady_clock::time_point at;
        int64_t total;
    };
    std::chrono::milliseconds window_;
    std::deque<Sample> samples_;
};

class SendQueue {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        // Video is offered only while less than this waits (our queue plus what the kernel
        // holds beyond one round trip's worth).
        std::chrono::milliseconds video_backlog{100};
        // An audio block that has waited this long in our queue is dropped.
        std::chrono::milliseconds audio_max_wait{120};
        // A picture that has waited this long is dropped: the next one is newer anyway.
        std::chrono::milliseconds video_max_wait{250};
        // The kernel is handed more only while it holds less than one round trip plus this
        // much of the rate (TCP needs a round trip's worth in flight to keep the rate)…
        std::chrono::milliseconds kernel_headroom{60};
        // …or less than this many bytes, so that a call can start before a rate is known
        // and so that one whole audio packet always fits.
        int64_t kernel_min_bytes = 6 * 1024;
        // A picture is handed over only while the kernel holds less than one round trip
        // plus this much of the rate (or this many bytes), and, where the kernel says so,
        // less than that is still unsent: audio that comes while a picture is on the wire
        // waits behind it, so pictures go onto an empty wire.
        std::chrono::milliseconds video_kernel_headroom{10};
        int64_t video_kernel_min_bytes = 2 * 1024;
        // "Too slow for audio" lasts this long after the last audio block was dropped.
        std::chrono::milliseconds too_slow_hold{2000};
        // PacketSender: with nothing queued, its thread reads the link figures again this
        // often (a post or a stop wakes it sooner).
        std::chrono::milliseconds sender_idle_wait{50};
        // A packet posted less than this long ago has not waited yet: the sender thread
        // takes it in a moment (see settled_backlog_ms()).
        std::chrono::milliseconds settling{20};
    };

    struct Packet {
        SendKind kind = SendKind::Control;
        DataPacketType type = DataPacketType::MEDIA;
        QByteArray payload;
        Clock::time_point queued_at;
        // Bytes on the wire: header and payload.
        int64_t wire_size() const { return PACKET_HEADER_SIZE + payload.size(); }
    };

    struct Counters {
        int64_t audio_dropped = 0;   // blocks dropped at the sender because the link is too slow
        int64_t video_replaced = 0;  // unsent pictures replaced by a newer one
        int64_t video_expired = 0;   // pictures that waited too long and were dropped
        int64_t sent_packets = 0;
        int64_t sent_bytes = 0;
    };

    struct Status {
        bool too_slow_for_audio = false;
        // Bytes acknowledged per second as kbit/s, as last reported by the sender.
        double kbit_per_s = 0;
    };

    SendQueue() = default;
    explicit SendQueue(Limits limits) : limits_(limits) {}

    // Queues a packet. A picture replaces one that has not been started yet; so does a
    // picture of the stream, which itself is never replaced.
    void push(SendKind kind, DataPacketType type, QByteArray payload, Clock::time_point now);

    // The packet to write now, or nullopt when nothing should go yet (nothing queued, or
    // the kernel holds enough). Drops audio and pictures that waited too long on the way.
    std::optional<Packet> next(const LinkState& link, Clock::time_point now);

    // Takes in the link's state without sending (next() does it too).
    void observe(const LinkState& link, Clock::time_point now) {
        link_ = link;
        forget_handed(now);
    }

    // Whether a new picture should be made at all: less than `video_backlog` waits, by
    // settled_backlog_ms(now). A picture posted a moment ago that the sender thread has not
    // taken yet is not a backlog: a camera loop that runs late (its read waited for the
    // camera) asks again right after it posted, and would otherwise skip every such
    // picture on a fast link. Uses the link state of the last next() or observe().
    bool video_wanted(Clock::time_point now) const;

    // How long what waits would take to leave at the current rate, in milliseconds: our
    // queue plus what the kernel holds beyond what is on its way (one round trip's worth
    // and a segment whose acknowledgement the receiver may hold back).
    double backlog_ms() const;
    // The same without the pictures posted within `Limits::settling` of `now` while the
    // kernel holds nothing waiting: those go as soon as the sender thread runs. A reading
    // taken just after a picture was posted (the media thread reads the link right after
    // it posts) would otherwise see that picture waiting on any link, however fast.
    double settled_backlog_ms(Clock::time_point now) const;

    Status status(Clock::time_point now) const;
    const Counters& counters() const { return counters_; }
    int64_t queued_bytes() const { return queued_bytes_; }
    bool empty() const { return control_.empty() && audio_.empty() && !video_ && video_stream_.empty(); }
    // At the end of a call: takes what waits of chat and names, in order, and drops the rest.
    std::deque<Packet> take_control_dropping_media();
    const Limits& limits() const { return limits_; }
    // The link's state as last taken in by next() or observe().
    const LinkState& link() const { return link_; }

private:
    double effective_rate() const;
    int64_t kernel_limit() const;
    int64_t video_kernel_limit() const;
    bool picture_may_go() const;
    double in_flight_bytes() const;
    double kernel_waiting_bytes() const;
    void forget_handed(Clock::time_point now);
    void drop_stale(Clock::time_point now);
    Packet take(std::deque<Packet>& from);

    Limits limits_;
    std::deque<Packet> control_;
    std::deque<Packet> audio_;
    std::optional<Packet> video_;
    std::deque<Packet> video_stream_;
    int64_t queued_bytes_ = 0;
    LinkState link_;
    // What was handed to the kernel within the last round trip: on its way for certain,
    // however little the acknowledged rate says the path holds.
    std::deque<std::pair<Clock::time_point, int64_t>> handed_;
    int64_t handed_bytes_ = 0;
    Counters counters_;
    std::optional<Clock::time_point> last_audio_drop_;
};

// Writes a SendQueue to a PeerSocket on a thread of its own, reading the kernel's queue
// before each write. Any thread may post; a failed send ends the thread and is reported
// once through send_failed. Where the system gives no link figures the kernel is not
// gated, and the queue still orders what waits.
//
// A stop drops what is still queued. Call stop_and_wait() before closing the socket or
// together with it: a write held by a peer that reads nothing ends when the socket is
// closed. An owner that must not block calls request_stop() instead: the thread ends by
// itself (at once, or when a write held by the peer fails on the closed socket).
class PacketSender : public WorkerThread, public MediaTransport {
    Q_OBJECT
public:
    explicit PacketSender(std::shared_ptr<PeerSocket> peer_socket, SendQueue::Limits limits = {});
    ~PacketSender() override;

    void post(SendKind kind, DataPacketType type, QByteArray payload) override;
    bool video_wanted() const override;
    double backlog_ms() const override;
    // The thread has ended: after a stop, or a send that failed.
    bool ended() const override { return isFinished(); }
    long long audio_dropped() const override;
    // Ends the thread with one last packet (a goodbye): chat and names still waiting go
    // first, audio and pictures are dropped, then `payload`. The connection is then closed
    // as soon as the peer's machine has acknowledged every byte, or after `limit` (closing
    // at once could turn the close into a reset that takes the last packet with it). Any
    // thread; the first call counts. A send held by a peer that reads nothing stays held:
    // the owner closes the connection itself once `limit` has passed.
    void finish_with(DataPacketType type, QByteArray payload, std::chrono::milliseconds limit);
    SendQueue::Status status() const;
    SendQueue::Counters counters() const;
    // Bytes acknowledged per second (0 while unknown) and the smoothed round trip in ms
    // (0 while unknown), as last read from the kernel.
    double rate_bytes_per_s() const;
    double rtt_ms() const;
    // The figures the link estimate is fed (net/link_estimate.h), read together.
    LinkSample link_sample() const override;
    // How long data has waited in the kernel without a byte of it being acknowledged, in
    // ms (0 while the link moves or nothing waits): a peer that vanished, or a dead path.
    double stalled_ms() const { return stalled_ms_.load(); }

signals:
    void send_failed(const QString& error);

protected:
    void work() override;
    // Wakes the idle wait (any thread).
    void wake_for_stop() override;

private:
    LinkState read_link(SendQueue::Clock::time_point now);
    // Sender thread, after its loop: what finish_with() asked for, if it did.
    void send_last_and_close();

    std::shared_ptr<PeerSocket> peer_socket_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    SendQueue queue_;
    RateWindow acked_;
    int64_t written_ = 0;  // bytes handed to the kernel, for systems without an ack count
    double rtt_ms_ = 0;
    double rate_ = 0;
    int64_t last_acked_ = -1;
    SendQueue::Clock::time_point last_progress_ = SendQueue::Clock::now();
    std::atomic<double> stalled_ms_{0.0};
    // Set once by finish_with(), under mutex_.
    std::optional<SendQueue::Packet> last_;
    SendQueue::Clock::time_point close_by_;
};
