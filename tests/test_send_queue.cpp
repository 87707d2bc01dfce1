// The send queue as plain logic in simulated time (priorities, pictures replaced and
// skipped, audio dropped oldest first on a link too slow for it, chat never dropped), a
// simulated call over links of 4 to 0.4 Mbit/s, the kernel figures of a real loopback
// connection, and the sender thread writing to a real PeerSocket.

#include "net/peer_socket.h"
#include "net/send_queue.h"
#include "tests/support/simulated_link.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <thread>

using namespace std::chrono_literals;
using simulated::Clock;
using simulated::payload;
using testing_support::connected_pair;

namespace {

constexpr qsizetype AUDIO_PAYLOAD = 5 + 3840;
const Clock::time_point T0{};

// A link with room in the kernel and a known rate.
LinkState open_link() { return LinkState{0, 100000, 10}; }
// A kernel that holds more than the queue lets it have.
LinkState full_kernel() { return LinkState{1 << 20, 100000, 10}; }

std::vector<std::pair<SendKind, int64_t>> drain(SendQueue& q, const LinkState& link, Clock::time_point now) {
    std::vector<std::pair<SendKind, int64_t>> out;
    while (auto p = q.next(link, now)) {
        int64_t id = 0;
        std::memcpy(&id, p->payload.constData(), sizeof id);
        out.emplace_back(p->kind, id);
    }
    return out;
}

TEST(SendQueue, SendsChatThenAudioThenTheNewestPicture) {
    using K = SendKind;
    struct Case {
        const char* name;
        std::vector<std::pair<K, int64_t>> pushed;  // in this order, 1 ms apart
        std::vector<std::pair<K, int64_t>> sent;
    };
    const std::vector<Case> cases = {
        {"chat overtakes media",
         {{K::Video, 1}, {K::Audio, 2}, {K::Control, 3}},
         {{K::Control, 3}, {K::Audio, 2}, {K::Video, 1}}},
        {"audio never waits behind a picture not yet started",
         {{K::Video, 1}, {K::Audio, 2}, {K::Audio, 3}},
         {{K::Audio, 2}, {K::Audio, 3}, {K::Video, 1}}},
        {"a newer picture replaces an unsent one", {{K::Video, 1}, {K::Video, 2}, {K::Video, 3}}, {{K::Video, 3}}},
        {"each kind keeps its own order",
         {{K::Control, 1}, {K::Audio, 2}, {K::Control, 3}, {K::Audio, 4}},
         {{K::Control, 1}, {K::Control, 3}, {K::Audio, 2}, {K::Audio, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendQueue q;
        auto t = T0;
        for (auto [kind, id] : c.pushed) {
            q.push(kind, kind == K::Control ? DataPacketType::CHAT : DataPacketType::MEDIA, payload(id, 100), t);
            t += 1ms;
        }
        EXPECT_EQ(drain(q, open_link(), t), c.sent);
        EXPECT_TRUE(q.empty());
        EXPECT_EQ(q.queued_bytes(), 0);
    }
}

TEST(SendQueue, CountsReplacedPicturesAndKeepsTheByteCountRight) {
    SendQueue q;
    q.push(SendKind::Video, DataPacketType::MEDIA, payload(1, 20000), T0);
    q.push(SendKind::Video, DataPacketType::MEDIA, payload(2, 9000), T0 + 5ms);
    q.push(SendKind::Audio, DataPacketType::MEDIA, payload(3, AUDIO_PAYLOAD), T0 + 6ms);
    EXPECT_EQ(q.counters().video_replaced, 1);
    EXPECT_EQ(q.queued_bytes(), (5 + 9000) + (5 + AUDIO_PAYLOAD));
}

TEST(SendQueue, HandsTheKernelMoreOnlyWhileItHoldsLittle) {
    // Limit: the larger of 6 KiB and the rate times (round trip + 60 ms).
    struct Case {
        const char* name;
        LinkState link;
        bool sends;
    };
    const std::vector<Case> cases = {
        {"rate unknown, kernel nearly empty", {1000, 0, 0}, true},
        {"rate unknown, kernel holds the minimum", {6 * 1024, 0, 0}, false},
        {"100 kB/s over 40 ms: 10 kB allowed, 9 kB held", {9000, 100000, 40}, true},
        {"100 kB/s over 40 ms: 10 kB allowed, 10 kB held", {10000, 100000, 40}, false},
        {"a long path needs its round trip in flight", {50000, 500000, 100}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendQueue q;
        q.push(SendKind::Control, DataPacketType::CHAT, payload(1, 10), T0);
        EXPECT_EQ(q.next(c.link, T0).has_value(), c.sends);
    }
}

TEST(SendQueue, HandsOverAPictureOnlyOntoANearlyEmptyWire) {
    // Audio that comes while a picture is on the wire waits behind all of it, so a
    // picture goes only while the kernel holds less than the round trip's worth plus
    // 10 ms of the rate (at least 2 KiB); audio and chat have the larger limit above.
    using K = SendKind;
    struct Case {
        const char* name;
        LinkState link;
        std::vector<K> sent;
    };
    const std::vector<Case> cases = {
        {"rate unknown, kernel nearly empty", {1000, 0, 0}, {K::Audio, K::Video}},
        {"rate unknown, a block's worth held", {3000, 0, 0}, {K::Audio}},
        {"100 kB/s over 20 ms: 3 kB for pictures, 2.9 kB held", {2900, 100000, 20}, {K::Audio, K::Video}},
        {"100 kB/s over 20 ms: 3 kB for pictures, 3.1 kB held", {3100, 100000, 20}, {K::Audio}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendQueue q;
        q.push(K::Video, DataPacketType::MEDIA, payload(1, 5000), T0);
        q.push(K::Audio, DataPacketType::MEDIA, payload(2, 100), T0);
        std::vector<K> sent;
        for (const auto& [kind, id] : drain(q, c.link, T0)) sent.push_back(kind);
        EXPECT_EQ(sent, c.sent);
    }

    // On a long path that carries less than it could, the acknowledged rate says little
    // is in flight; what went out within the last round trip is in flight all the same.
    SendQueue q;
    const LinkState idle{0, 10000, 50};
    q.push(K::Audio, DataPacketType::MEDIA, payload(1, AUDIO_PAYLOAD), T0);
    ASSERT_TRUE(q.next(idle, T0));
    const int64_t block = 5 + AUDIO_PAYLOAD;
    q.push(K::Video, DataPacketType::MEDIA, payload(2, 5000), T0 + 10ms);
    // 10 ms later the block is unacknowledged, as it should be: the picture goes.
    EXPECT_TRUE(q.next(LinkState{block, 10000, 50}, T0 + 10ms));
    // Still unacknowledged more than a round trip after it went: it waits somewhere on
    // the path, and the next picture waits for it.
    q.push(K::Video, DataPacketType::MEDIA, payload(3, 5000), T0 + 70ms);
    EXPECT_FALSE(q.next(LinkState{block, 10000, 50}, T0 + 70ms));
    EXPECT_FALSE(q.empty());
}

TEST(SendQueue, ASegmentWaitingForADelayedAcknowledgementHoldsNothingUp) {
    // The receiver may hold back the acknowledgement of the last segment it got (40 ms
    // on Linux). That segment has arrived: what waits is what the kernel has not sent,
    // and what is unacknowledged beyond the round trip's worth and that one segment.
    using K = SendKind;
    constexpr int64_t LOOPBACK_MSS = 65483;
    constexpr int64_t ETHERNET_MSS = 1448;
    constexpr int64_t PICTURE = 30000;
    struct Case {
        const char* name;
        LinkState link;
        std::vector<K> sent;
    };
    const std::vector<Case> cases = {
        {"loopback: the last picture sent, its acknowledgement held back",
         {PICTURE, 300000, 0.05, 0, LOOPBACK_MSS},
         {K::Audio, K::Video}},
        {"loopback: most of the last picture not sent yet", {PICTURE, 300000, 0.05, 25000, LOOPBACK_MSS}, {K::Audio}},
        {"a LAN: one segment held back", {ETHERNET_MSS, 300000, 1, 0, ETHERNET_MSS}, {K::Audio, K::Video}},
        {"a slow path: the picture sent but queued on the path", {PICTURE, 50000, 20, 0, ETHERNET_MSS}, {}},
        {"a slow path: the picture still in the kernel", {PICTURE, 50000, 20, PICTURE, ETHERNET_MSS}, {}},
        {"figures unknown: as before", {PICTURE, 300000, 0.05, -1, 0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendQueue q;
        q.push(K::Video, DataPacketType::MEDIA, payload(1, PICTURE), T0);
        q.push(K::Audio, DataPacketType::MEDIA, payload(2, AUDIO_PAYLOAD), T0);
        std::vector<K> sent;
        for (const auto& [kind, id] : drain(q, c.link, T0)) sent.push_back(kind);
        EXPECT_EQ(sent, c.sent);
    }
    // Nor does it count as a backlog that would stop the camera.
    SendQueue q;
    q.observe(LinkState{PICTURE, 300000, 0.05, 0, LOOPBACK_MSS}, T0);
    EXPECT_TRUE(q.video_wanted(T0));
    EXPECT_LT(q.backlog_ms(), 1.0);
    q.observe(LinkState{PICTURE, 50000, 20, PICTURE, ETHERNET_MSS}, T0);
    EXPECT_NEAR(q.backlog_ms(), 600.0, 1.0);
}

TEST(SendQueue, APictureJustPostedHasNotWaitedWhileTheKernelHasRoom) {
    // The link estimate reads the queue right after the media thread posts a picture,
    // before the sender thread has taken it, and so does a camera loop that runs late and
    // asks for its next picture at once: on a fast link that picture is not a backlog, and
    // the next picture is made. Behind a kernel that holds data waiting, or once it has
    // sat there a while, it is.
    constexpr int64_t PICTURE = 6000;
    const LinkState idle{0, 50000, 0.05, 0, 65483};
    const LinkState busy{PICTURE, 50000, 20, PICTURE, 1448};
    struct Case {
        const char* name;
        LinkState link;
        std::chrono::milliseconds age;
        bool counted;
    };
    const std::vector<Case> cases = {
        {"idle kernel, just posted", idle, 0ms, false},
        {"idle kernel, posted 19 ms ago", idle, 19ms, false},
        {"idle kernel, waited 20 ms", idle, 20ms, true},
        {"kernel holding data, just posted", busy, 0ms, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const SendKind kind : {SendKind::Video, SendKind::VideoStream}) {
            SendQueue q;
            q.push(SendKind::Audio, DataPacketType::MEDIA, payload(1, AUDIO_PAYLOAD), T0);
            q.push(kind, DataPacketType::MEDIA, payload(2, PICTURE), T0);
            q.observe(c.link, T0);
            const double audio_only = double(PACKET_HEADER_SIZE + AUDIO_PAYLOAD) / 50000 * 1000;
            const double settled = q.settled_backlog_ms(T0 + c.age);
            EXPECT_GT(q.backlog_ms(), audio_only + 100);
            if (c.counted) {
                EXPECT_DOUBLE_EQ(settled, q.backlog_ms());
            } else {
                EXPECT_NEAR(settled, audio_only, 0.01);  // the voice waits, the picture not yet
            }
            // The picture alone is more than the 100 ms that stop the camera; the voice is not.
            EXPECT_EQ(q.video_wanted(T0 + c.age), !c.counted);
        }
    }
}

TEST(SendQueue, DropsTheOldestAudioThatWaitedTooLongAndSaysTheLinkIsTooSlow) {
    SendQueue q;  // audio may wait 120 ms
    for (int i = 0; i < 5; ++i) {
        q.push(SendKind::Audio, DataPacketType::MEDIA, payload(i, AUDIO_PAYLOAD), T0 + i * 60ms);
    }
    EXPECT_FALSE(q.next(full_kernel(), T0 + 200ms));
    // Blocks 0 and 1 (200 and 140 ms old) are gone; 2 (80 ms) is still worth sending.
    EXPECT_EQ(q.counters().audio_dropped, 2);
    EXPECT_TRUE(q.status(T0 + 200ms).too_slow_for_audio);
    EXPECT_NEAR(q.status(T0 + 200ms).kbit_per_s, 800, 1e-9);

    const auto sent = drain(q, open_link(), T0 + 250ms);
    // Block 2 is 130 ms old by now: dropped as well; the newest go, in order.
    EXPECT_EQ(sent, (std::vector<std::pair<SendKind, int64_t>>{{SendKind::Audio, 3}, {SendKind::Audio, 4}}));
    EXPECT_EQ(q.counters().audio_dropped, 3);

    // The warning lasts two seconds after the last drop.
    EXPECT_TRUE(q.status(T0 + 2200ms).too_slow_for_audio);
    EXPECT_FALSE(q.status(T0 + 2300ms).too_slow_for_audio);
}

TEST(SendQueue, NeverDropsChatHoweverLongItWaits) {
    SendQueue q;
    for (int i = 0; i < 20; ++i) q.push(SendKind::Control, DataPacketType::CHAT, payload(i, 50), T0 + i * 100ms);
    q.push(SendKind::Video, DataPacketType::MEDIA, payload(99, 50), T0 + 1900ms);
    for (auto t = T0; t < T0 + 10s; t += 100ms) EXPECT_FALSE(q.next(full_kernel(), t));
    const auto sent = drain(q, open_link(), T0 + 10s);
    ASSERT_EQ(sent.size(), 20u);  // the picture expired; every line went, in order
    for (int i = 0; i < 20; ++i) EXPECT_EQ(sent[static_cast<size_t>(i)], std::make_pair(SendKind::Control, int64_t(i)));
    EXPECT_EQ(q.counters().video_expired, 1);
}

TEST(SendQueue, OffersVideoOnlyWhileLittleWaits) {
    SendQueue q;
    const LinkState link{0, 100000, 20};  // 100 ms = 10 kB at this rate
    EXPECT_FALSE(q.next(link, T0));
    EXPECT_TRUE(q.video_wanted(T0));
    q.push(SendKind::Audio, DataPacketType::MEDIA, payload(1, 9000), T0);
    EXPECT_TRUE(q.video_wanted(T0));
    q.push(SendKind::Audio, DataPacketType::MEDIA, payload(2, 2000), T0);
    EXPECT_FALSE(q.video_wanted(T0));
    // What the kernel holds beyond one round trip (2 kB here) is waiting too.
    SendQueue q2;
    EXPECT_TRUE(q2.next(LinkState{0, 100000, 20}, T0) == std::nullopt);
    q2.next(LinkState{11000, 100000, 20}, T0);
    EXPECT_TRUE(q2.video_wanted(T0));
    q2.next(LinkState{13000, 100000, 20}, T0);
    EXPECT_FALSE(q2.video_wanted(T0));
}

// A call's sources over a link of fixed capacity for 30 simulated seconds: an audio block
// every 60 ms, a picture every 67 ms when the queue wants one, a chat line each second.
struct CallRun {
    std::vector<simulated::Delivery> delivered;
    SendQueue::Counters counters;
    int64_t audio_made = 0, chat_made = 0, frames_made = 0;
    int64_t most_queued = 0;
    bool too_slow_at_end = false;
};

CallRun simulate_call(double bits_per_s, qsizetype frame_bytes) {
    simulated::Link link(T0, bits_per_s, 30);
    SendQueue q;
    CallRun run;
    for (int ms = 0; ms < 30000; ++ms) {
        const auto now = link.now();
        if (ms % 60 == 0) q.push(SendKind::Audio, DataPacketType::MEDIA, payload(run.audio_made++, AUDIO_PAYLOAD), now);
        if (ms % 67 == 0 && q.video_wanted(now)) {
            q.push(SendKind::Video, DataPacketType::MEDIA, payload(run.frames_made++, frame_bytes), now);
        }
        if (ms % 1000 == 500) q.push(SendKind::Control, DataPacketType::CHAT, payload(run.chat_made++, 40), now);
        while (auto p = q.next(link.state(), now)) link.write(*p);
        run.most_queued = std::max(run.most_queued, q.queued_bytes());
        link.tick();
    }
    run.delivered = link.delivered();
    run.counters = q.counters();
    run.too_slow_at_end = q.status(link.now()).too_slow_for_audio;
    return run;
}

double worst_delay_ms(const CallRun& run, SendKind kind, Clock::time_point after) {
    double worst = 0;
    for (const auto& d : run.delivered) {
        if (d.kind == kind && d.made >= after) {
            worst = std::max(worst, std::chrono::duration<double, std::milli>(d.arrived - d.made).count());
        }
    }
    return worst;
}

TEST(SendQueue, SimulatedCallKeepsAudioFlowingAndTheDelayBounded) {
    // Pictures the size the video steps would choose at each rate (test_video_rate).
    struct Case {
        double mbit;
        qsizetype frame_bytes;
        bool audio_fits;
    };
    for (const Case c : std::vector<Case>{{4, 25000, true}, {2, 12000, true}, {1, 5000, true}, {0.4, 5000, false}}) {
        SCOPED_TRACE(testing::Message() << c.mbit << " Mbit/s");
        const CallRun run = simulate_call(c.mbit * 1e6, c.frame_bytes);
        std::map<SendKind, int64_t> count;
        std::vector<int64_t> audio_ids, chat_ids;
        for (const auto& d : run.delivered) {
            ++count[d.kind];
            if (d.kind == SendKind::Audio) audio_ids.push_back(d.id);
            if (d.kind == SendKind::Control) chat_ids.push_back(d.id);
        }
        // Chat: every line, in order, whatever the rate.
        ASSERT_EQ(chat_ids.size(), size_t(run.chat_made));
        EXPECT_TRUE(std::is_sorted(chat_ids.begin(), chat_ids.end()));
        EXPECT_LT(worst_delay_ms(run, SendKind::Control, T0), 1000);
        // Audio: in order, never late by more than the queue's bound plus the kernel's share.
        EXPECT_TRUE(std::is_sorted(audio_ids.begin(), audio_ids.end()));
        EXPECT_LT(worst_delay_ms(run, SendKind::Audio, T0 + 2s), 400);
        // Sent, dropped or (the last few) still on their way: nothing vanishes unaccounted.
        EXPECT_LE(run.audio_made - count[SendKind::Audio] - run.counters.audio_dropped, 3);
        // The queue never piles up: at most a few blocks, a line and a picture.
        EXPECT_LT(run.most_queued, 8 * AUDIO_PAYLOAD + 30000);
        if (c.audio_fits) {
            EXPECT_EQ(run.counters.audio_dropped, 0);
            EXPECT_FALSE(run.too_slow_at_end);
            EXPECT_GT(count[SendKind::Video], 0);
        } else {
            EXPECT_GT(run.counters.audio_dropped, 0);
            EXPECT_GT(count[SendKind::Audio], run.audio_made / 2);  // most of it still goes
            EXPECT_TRUE(run.too_slow_at_end);
        }
    }
}

TEST(RateWindow, MeasuresTheRateOverTheLastSecond) {
    RateWindow w;
    EXPECT_EQ(w.bytes_per_second(), 0);
    for (int i = 0; i <= 20; ++i) w.add_total(T0 + i * 100ms, i * 5000);  // 50 kB/s
    EXPECT_NEAR(w.bytes_per_second(), 50000, 1);
    for (int i = 21; i <= 40; ++i) w.add_total(T0 + i * 100ms, 100000 + (i - 20) * 1000);  // 10 kB/s
    EXPECT_NEAR(w.bytes_per_second(), 10000, 1);
}

// --- The kernel's figures and the sender thread, over real loopback TCP --------------

TEST(SocketLinkInfo, UnreadDataMakesTheKernelQueueGrowAndReadingEmptiesIt) {
    auto [sender, receiver] = connected_pair();
    const auto before = sender->link_info();
    ASSERT_TRUE(before.has_value()) << "this system gives no TCP figures";
    EXPECT_EQ(before->queued_bytes, 0);

    // Fill both buffers: the receiver reads nothing, so the sender's kernel keeps bytes.
    sender->set_timeout(0.3);
    const QByteArray chunk(64 * 1024, 'x');
    int64_t total = 0;
    try {
        for (;;) {
            sender->send_all(chunk.constData(), size_t(chunk.size()));
            total += chunk.size();
        }
    } catch (const SocketError& e) {
        ASSERT_EQ(e.kind(), SocketErrorKind::TimedOut);
    }
    const auto full = sender->link_info();
    ASSERT_TRUE(full.has_value());
    EXPECT_GT(full->queued_bytes, 0);
    EXPECT_GT(full->unsent_bytes, 0);
    EXPECT_LE(full->queued_bytes, total + chunk.size());
    EXPECT_GT(full->rtt_us, 0);
    // Loopback's segments are as large as its 64 KiB MTU allows.
    EXPECT_GT(full->mss_bytes, 1500);
    EXPECT_LE(full->mss_bytes, 65536);

    // Read all of it, including what the time-out left half sent: then nothing waits and
    // the acknowledged count is what was read (the kernel counts the SYN as one byte).
    receiver->set_timeout(0.3);
    std::vector<char> sink(1 << 16);
    int64_t got = 0;
    std::optional<TcpLinkInfo> after;
    for (int quiet = 0; quiet < 3;) {
        try {
            got += int64_t(receiver->recv(sink.data(), sink.size()));
            quiet = 0;
        } catch (const SocketError& e) {
            ASSERT_EQ(e.kind(), SocketErrorKind::TimedOut);
            ++quiet;
        }
    }
    after = sender->link_info();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->queued_bytes, 0);
    EXPECT_GE(got, total);
    EXPECT_GE(after->bytes_acked, got);
    EXPECT_LE(after->bytes_acked, got + 1);
    const auto peer_view = receiver->link_info();
    ASSERT_TRUE(peer_view.has_value());
    EXPECT_GE(peer_view->bytes_received, got);
    EXPECT_LE(peer_view->bytes_received, got + 1);
}

TEST(SocketLinkInfo, AClosedSocketHasNoFigures) {
    auto [a, b] = connected_pair();
    a->close();
    EXPECT_FALSE(a->link_info().has_value());
}

TEST(PacketSender, DeliversEverythingInPriorityOrderAndReportsAFailedSendOnce) {
    auto [client, accepted] = connected_pair();
    auto local = std::make_shared<PeerSocket>(std::move(client));
    PeerSocket remote(std::move(accepted));
    remote.sock->set_timeout(10.0);

    PacketSender sender(local);
    // The signal comes from the sender's thread: count it here, on the test's thread.
    QObject here;
    int failed = 0;
    QObject::connect(
        &sender, &PacketSender::send_failed, &here, [&] { ++failed; }, Qt::QueuedConnection);
    // Queued before the thread starts, so that the order is the queue's alone.
    sender.post(SendKind::Video, DataPacketType::MEDIA, payload(1, 20000));
    sender.post(SendKind::Audio, DataPacketType::MEDIA, payload(2, AUDIO_PAYLOAD));
    sender.post(SendKind::Control, DataPacketType::NICKNAME, QByteArray("Ann"));
    sender.post(SendKind::Control, DataPacketType::CHAT, QByteArray("hello"));
    sender.start();

    EXPECT_EQ(remote.receive_data(), std::make_pair(DataPacketType::NICKNAME, QByteArray("Ann")));
    EXPECT_EQ(remote.receive_data(), std::make_pair(DataPacketType::CHAT, QByteArray("hello")));
    EXPECT_EQ(remote.receive_data().second.size(), AUDIO_PAYLOAD);
    EXPECT_EQ(remote.receive_data().second.size(), 20000);
    EXPECT_TRUE(testing_support::wait_until([&] { return sender.rtt_ms() > 0; }, 5000));

    remote.close();
    // The first writes after the peer has gone may still succeed; a later one fails.
    EXPECT_TRUE(testing_support::wait_until(
        [&] {
            sender.post(SendKind::Control, DataPacketType::CHAT, QByteArray("anyone?"));
            return failed > 0;
        },
        10000));
    sender.post(SendKind::Control, DataPacketType::CHAT, QByteArray("still there?"));
    sender.stop_and_wait();
    QCoreApplication::processEvents();
    EXPECT_EQ(failed, 1);
}

// The end of a call: the last packet (a goodbye) goes after the chat still waiting, the
// media waiting are dropped, and the sender closes the connection itself once it is
// through, even though its owner asks it to stop at once (as a call that ends does).
TEST(PacketSender, FinishWithSendsChatThenTheLastPacketAndThenCloses) {
    auto [client, accepted] = connected_pair();
    auto local = std::make_shared<PeerSocket>(std::move(client));
    PeerSocket remote(std::move(accepted));
    remote.sock->set_timeout(10.0);

    PacketSender sender(local);
    sender.post(SendKind::Video, DataPacketType::MEDIA, payload(1, 20000));
    sender.post(SendKind::Audio, DataPacketType::MEDIA, payload(2, AUDIO_PAYLOAD));
    sender.post(SendKind::Control, DataPacketType::CHAT, QByteArray("see you"));
    sender.finish_with(DataPacketType::MEDIA, QByteArray("G\0\0\0\0", 5), std::chrono::milliseconds(2000));
    sender.finish_with(DataPacketType::CHAT, QByteArray("only the first counts"), std::chrono::milliseconds(2000));
    sender.start();
    sender.request_stop();

    EXPECT_EQ(remote.receive_data(), std::make_pair(DataPacketType::CHAT, QByteArray("see you")));
    EXPECT_EQ(remote.receive_data(), std::make_pair(DataPacketType::MEDIA, QByteArray("G\0\0\0\0", 5)));
    EXPECT_THROW(remote.receive_data(), SocketError) << "the connection stays open after the last packet";
    EXPECT_TRUE(sender.wait(10000));
    EXPECT_FALSE(local->is_open());
}

// A stop asked for at any moment ends the sender thread, also one that comes while the
// thread is on its way into its idle wait (between its look at the flag and the wait).
// The idle wait here is an hour, so a stop whose wake came too early would keep the thread
// there. The stops come at spread moments after the start, to hit that stretch.
TEST(PacketSender, AStopAtAnyMomentEndsTheThread) {
    auto [client, accepted] = connected_pair();
    auto local = std::make_shared<PeerSocket>(std::move(client));
    PeerSocket remote(std::move(accepted));
    SendQueue::Limits limits;
    limits.sender_idle_wait = std::chrono::hours(1);
    for (int round = 0; round < 400; ++round) {
        PacketSender sender(local, limits);
        sender.start();
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 200);
        while (std::chrono::steady_clock::now() < until) {
        }
        sender.request_stop();
        if (!sender.wait(10000)) {
            ADD_FAILURE() << "the sender thread slept through its stop (round " << round << ")";
            // A post wakes a thread that is in its wait, so that this one can be destroyed.
            sender.post(SendKind::Control, DataPacketType::CHAT, QByteArray("wake"));
            break;
        }
    }
}

}  // namespace
