// A real window (answering calls by itself) against raw clients on 127.0.0.1 that break
// the protocol, dribble, flood or probe. After each attack the window is alive and
// listening, the call ended or went on as call control says, and the resident memory of
// this process stayed within 64 MiB of its level before the attack. Every attack is
// bounded in count and time.

#include "media/media_format.h"
#include "media/media_payload.h"
#include "media/video_widget.h"
#include "net/receive_budget.h"
#include "tests/call_fixture.h"
#include "tests/support/process_stats.h"

#include <QPointer>
#include <QScopeGuard>
#include <QTimer>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace call_fixture;
using testing_support::ConsoleLog;
using testing_support::resident_kib;
using testing_support::wait_until;

namespace {

constexpr long MEMORY_ALLOWANCE_KIB = 64 * 1024;

// Resident memory before, at the highest sampled point during, and after one attack.
// sample() may be called from any thread.
class MemoryWatch {
public:
    explicit MemoryWatch(std::string attack) : attack_(std::move(attack)), before_(resident_kib()), peak_(before_) {}

    void sample() {
        const long now = resident_kib();
        long seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
    }

    long before() const { return before_; }

    // Takes the last sample, prints the figures and checks the allowance.
    void finish() {
        sample();
        const long after = resident_kib();
        std::cout << "memory [" << attack_ << "]: before " << before_ / 1024 << " MiB, peak " << peak_ / 1024
                  << " MiB, after " << after / 1024 << " MiB" << std::endl;
        testing::Test::RecordProperty("rss_kib_before_" + attack_, std::to_string(before_));
        testing::Test::RecordProperty("rss_kib_peak_" + attack_, std::to_string(peak_.load()));
        testing::Test::RecordProperty("rss_kib_after_" + attack_, std::to_string(after));
        ASSERT_GT(before_, 0) << "VmRSS not readable";
        if (!testing_support::RESIDENT_MEMORY_IS_OURS) return;
        EXPECT_LE(peak_ - before_, MEMORY_ALLOWANCE_KIB) << attack_;
        EXPECT_LE(after - before_, MEMORY_ALLOWANCE_KIB) << attack_;
    }

private:
    std::string attack_;
    long before_;
    std::atomic<long> peak_;
};

QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) out.append(static_cast<char>(v));
    return out;
}

QByteArray header(int type, uint32_t length) {
    QByteArray out(1, static_cast<char>(type));
    out.resize(PACKET_HEADER_SIZE);
    put_be32(out.data() + 1, length);
    return out;
}

QByteArray random_bytes(qsizetype n, unsigned seed) {
    std::mt19937 rng(seed);
    QByteArray out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng() & 0xFF);
    return out;
}

QByteArray media_with(char tag, const QByteArray& data) {
    QByteArray payload;
    append_media_chunk(payload, tag, data);
    return payload;
}

// A 480x360 picture of noise as a quality-55 JPEG: what a camera would send, made
// expensive to decode.
QByteArray noise_jpeg(unsigned seed) {
    cv::Mat frame(360, 480, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    std::vector<uchar> encoded;
    cv::imencode(".jpg", frame, encoded, {cv::IMWRITE_JPEG_QUALITY, 55});
    return QByteArray(reinterpret_cast<const char*>(encoded.data()), static_cast<qsizetype>(encoded.size()));
}

QString report_text(const Vostrel& w) { return w.ui().status_label->text(); }

// A raw caller that has passed the probe filter and whose nickname the window shows.
std::unique_ptr<Socket> caller_in_call(Vostrel& w, const QString& name) {
    auto peer = raw_caller(w, encode_packet(DataPacketType::NICKNAME, name.toUtf8()));
    EXPECT_TRUE(wait_until([&] { return w.peer_nickname() == name; }));
    return peer;
}

// The call ended with `reason`, shown in the status line and in red in the history; the
// window is idle, listening, and has closed the connection.
void expect_ended_with(Vostrel& w, Socket& peer, const QString& reason) {
    ASSERT_TRUE(wait_until([&] { return !in_call(w); }, 20000)) << reason.toStdString();
    EXPECT_EQ(report_text(w), QStringLiteral("Status: ❌  %1").arg(reason));
    EXPECT_EQ(last_line(w.ui().chat_history).text, QStringLiteral("--- %1 ---").arg(reason));
    EXPECT_EQ(last_line(w.ui().chat_history).color, QColor(QStringLiteral("red")));
    expect_idle(w);
    EXPECT_TRUE(closed_by_window(peer));
}

// The window still takes a new call and shows what the caller says.
void expect_still_answers(Vostrel& w) {
    auto peer = caller_in_call(w, QStringLiteral("Checker"));
    send_raw(*peer, encode_packet(DataPacketType::CHAT, "still answering?"));
    EXPECT_TRUE(wait_until([&] { return last_line(w.ui().chat_history).text == "Checker: still answering?"; }));
    peer->close();
    EXPECT_TRUE(wait_until([&] { return !in_call(w); }));
}

// Sends on its own thread so that the GUI thread stays free; ends (and is joined) on
// destruction, closing the socket first so that a blocked send returns.
class Sender {
public:
    Sender(Socket& s, std::function<void(Socket&)> work)
        : socket_(s), done(false), thread_([this, work = std::move(work)] {
              try {
                  work(socket_);
              } catch (const SocketError&) {
                  // the window closed the connection under the attack; that is allowed
              }
              done = true;
          }) {}
    ~Sender() {
        socket_.close();
        thread_.join();
    }

private:
    Socket& socket_;

public:
    std::atomic<bool> done;  // set by the thread, so initialised before it starts

private:
    std::thread thread_;
};

struct ProtocolBreak {
    const char* name;
    QByteArray packet;
    qsizetype trailing_bytes;  // sent after the packet, as a peer that goes on would
    QString reason;
};

TEST(HostilePeer, ProtocolBreakersEndTheCallWithTheirReport) {
    const std::vector<ProtocolBreak> cases{
        // 4 GiB announced: refused at the header; the bytes that follow are never gathered.
        {"4GiB_header", header(2, 0xFFFFFFFFu), 32 << 20,
         "Listener error: packet of 4294967295 bytes exceeds the 16 MiB limit"},
        {"type_0", header(0, 0), 0, "Listener error: 0 is not a valid DataPacketType"},
        {"type_4", header(4, 3) + "abc", 0, "Listener error: 4 is not a valid DataPacketType"},
        // The payload is consumed before the type is judged.
        {"type_255", header(255, 1 << 20) + random_bytes(1 << 20, 255), 0,
         "Listener error: 255 is not a valid DataPacketType"},
    };
    ConsoleLog log;
    auto w = open_window(log, true);
    for (const ProtocolBreak& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryWatch memory(c.name);
        auto peer = caller_in_call(*w, QStringLiteral("Mallory"));
        {
            Sender sender(*peer, [&](Socket& s) {
                send_raw(s, c.packet);
                const QByteArray block(1 << 20, 'x');
                for (qsizetype sent = 0; sent < c.trailing_bytes; sent += block.size()) {
                    send_raw(s, block);
                    memory.sample();
                }
            });
            expect_ended_with(*w, *peer, c.reason);
            memory.sample();
        }
        memory.finish();
    }
    expect_still_answers(*w);
}

TEST(HostilePeer, PacketsDribbledOneByteAtATimeAreReassembled) {
    // One byte every 20 ms (a short interval keeps the test quick; what matters is that
    // every receive returns a single byte). The first packet passes the probe filter on
    // its first byte; the last one is an invalid header, also reassembled.
    const QByteArray stream = encode_packet(DataPacketType::NICKNAME, "Drip") +
                              encode_packet(DataPacketType::CHAT, "one byte at a time") + header(7, 3) + "xyz";
    ConsoleLog log;
    auto w = open_window(log, true);
    MemoryWatch memory("dribble");
    auto peer = std::make_unique<Socket>();
    peer->set_timeout(10.0);
    peer->connect("127.0.0.1", w->listening_port());
    peer->set_option(IPPROTO_TCP, TCP_NODELAY, 1);
    {
        Sender sender(*peer, [&](Socket& s) {
            for (const char byte : stream) {
                s.send_all(&byte, 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        ASSERT_TRUE(wait_until([&] { return w->peer_nickname() == "Drip"; }, 20000));
        ASSERT_TRUE(
            wait_until([&] { return last_line(w->ui().chat_history).text == "Drip: one byte at a time"; }, 20000));
        expect_ended_with(*w, *peer, "Listener error: 7 is not a valid DataPacketType");
        memory.sample();
    }
    memory.finish();
    expect_still_answers(*w);
}

TEST(HostilePeer, MediaFloodFasterThanDecodingSkipsFramesAndKeepsTheWindowRunning) {
    ConsoleLog log;
    auto w = open_window(log, true);
    std::vector<QByteArray> packets;
    for (unsigned i = 0; i < 4; ++i) {
        packets.push_back(encode_packet(DataPacketType::MEDIA, media_with(VIDEO_CHUNK_TAG, noise_jpeg(i))));
    }
    // Enough frames to fill the receive budget well over once; and the flood goes on until
    // the window has been seen running while it comes (a loopback flood of this size can
    // be over before the event loop's first pass), up to a bound a stuck loop would reach.
    const qsizetype least_frames =
        std::max<qsizetype>(300, 3 * (SocketListener::MAX_PENDING_BYTES / packets[0].size()));
    const qsizetype most_frames = 50 * least_frames;
    std::atomic<bool> window_ran{false};
    std::atomic<qsizetype> frames{0};
    MemoryWatch memory("media_flood");
    auto peer = caller_in_call(*w, QStringLiteral("Flood"));
    ASSERT_TRUE(w->calls().current() && w->calls().current()->figures().reader.running);
    const std::shared_ptr<const ReceiveBudget> budget = w->calls().current()->receive_budget();
    {
        Sender sender(*peer, [&](Socket& s) {
            qsizetype i = 0;
            for (; i < least_frames || (!window_ran && i < most_frames); ++i) {
                send_raw(s, packets[static_cast<size_t>(i) % packets.size()]);
                if (i % 16 == 0) memory.sample();
            }
            frames = i;
            send_raw(s, encode_packet(DataPacketType::CHAT, "last"));
        });
        // The media never pass through the GUI thread: the reader hands each frame to the
        // decoder, which falls behind and skips to the newest. The event loop keeps running
        // all the while (a timer fires while the flood is still coming).
        const QPointer<Call> call = w->calls().current();
        ASSERT_TRUE(call && call->figures().decoder.running);
        // What the call's decoder has done so far (nothing once the call is gone).
        const auto decoder = [&] { return call ? call->figures().decoder : Call::Figures::Decoder{}; };
        bool ticked_during_flood = false;
        QTimer::singleShot(10, w.get(), [&] {
            ticked_during_flood = !sender.done;
            window_ran = true;
        });
        ASSERT_TRUE(wait_until([&] { return decoder().frames_skipped > 0; }, 60000));
        memory.sample();
        ASSERT_TRUE(wait_until(
            [&] {
                memory.sample();
                return last_line(w->ui().chat_history).text == "Flood: last";
            },
            120000));
        EXPECT_TRUE(sender.done);
        EXPECT_TRUE(ticked_during_flood);
        EXPECT_LT(frames, most_frames) << "the window did not run while the flood came";
        EXPECT_EQ(budget->outstanding(), 0);
        EXPECT_TRUE(in_call(*w));
        EXPECT_TRUE(wait_until([&] { return w->ui().video_display->has_frame(); }));
        // Every frame reached the decoder; the older ones of a backlog were skipped, never decoded.
        Call::Figures::Decoder decoded;
        const bool all_reached = wait_until([&] {
            decoded = decoder();
            return decoded.frames_decoded + decoded.frames_skipped == frames;
        });
        EXPECT_TRUE(all_reached) << decoded.frames_decoded << " decoded, " << decoded.frames_skipped << " skipped of "
                                 << frames;
        EXPECT_GT(decoder().frames_skipped, 0);
        std::cout << "media flood: " << frames.load() << " frames of about " << packets[0].size() / 1024 << " KiB"
                  << std::endl;
    }
    // The flood's sender has hung up.
    ASSERT_TRUE(wait_until([&] { return !in_call(*w); }));
    EXPECT_TRUE(report_text(*w).startsWith("Status: ❌  Connection lost: Connection")) << report_text(*w).toStdString();
    expect_idle(*w);
    memory.finish();
    expect_still_answers(*w);
}

TEST(HostilePeer, TwoHundredProbesInARowLeaveOnlyConsoleLines) {
    constexpr int kProbes = 200;
    ConsoleLog log;
    auto w = open_window(log, true);
    auto caller = caller_in_call(*w, QStringLiteral("Carol"));
    const Call* call = w->calls().current();
    const QString status = w->ui().status_label->text();
    const QString history = w->ui().chat_history->toPlainText();
    // The media threads open their devices (and the sound server's sockets) on their own
    // time: count descriptors only once they have.
    ASSERT_TRUE(wait_until([&] {
        const Call::Figures figures = call->figures();
        return figures.streamer.running && figures.streamer.camera_tried && figures.streamer.microphone_tried &&
               figures.playback.running && figures.playback.speaker_tried;
    }));
    const int fds_before = testing_support::open_fd_count();
    MemoryWatch memory("probes");

    for (int i = 0; i < kProbes; ++i) {
        auto probe = raw_caller(*w, {});
        const QString line = QStringLiteral("Probe / empty connection from %1 — ignored").arg(local_addr(*probe));
        probe->close();
        // Counted, not matched by address alone: a closed probe's port may come back for a
        // later one, whose line would then be found at once among the earlier ones.
        ASSERT_TRUE(wait_until([&] { return log.count_prefix("Probe / empty connection from ") >= i + 1; }))
            << "probe " << i << ": " << line.toStdString();
        if (i % 20 == 0) memory.sample();
    }
    EXPECT_EQ(log.count_prefix("Probe / empty connection from "), kProbes);
    EXPECT_EQ(log.count_prefix("✓ Real connection from "), 1);
    EXPECT_FALSE(log.has_prefix("Replacing"));
    EXPECT_EQ(w->calls().current(), call);
    EXPECT_EQ(w->ui().status_label->text(), status);
    EXPECT_EQ(w->ui().chat_history->toPlainText(), history);
    // Every probe's socket was released.
    EXPECT_TRUE(wait_until([&] { return testing_support::open_fd_count() <= fds_before; }))
        << testing_support::open_fd_count() << " descriptors open, " << fds_before << " before";

    send_raw(*caller, encode_packet(DataPacketType::CHAT, "after the probes"));
    ASSERT_TRUE(wait_until([&] { return last_line(w->ui().chat_history).text == "Carol: after the probes"; }));
    memory.finish();
}

TEST(HostilePeer, ThousandsOfZeroLengthPackets) {
    // Empty CHAT: a line with the name and its colon. Empty MEDIA: no chunk. Empty
    // NICKNAME: ignored.
    constexpr int kEach = 3000;
    ConsoleLog log;
    auto w = open_window(log, true);
    MemoryWatch memory("zero_length");
    auto peer = caller_in_call(*w, QStringLiteral("Zed"));
    const int blocks_before = w->ui().chat_history->document()->blockCount();
    QByteArray burst;
    for (int i = 0; i < kEach; ++i) {
        burst += header(1, 0);
        burst += header(2, 0);
        burst += header(3, 0);
    }
    burst += encode_packet(DataPacketType::CHAT, "end");
    {
        Sender sender(*peer, [&](Socket& s) { send_raw(s, burst); });
        ASSERT_TRUE(wait_until(
            [&] {
                memory.sample();
                return last_line(w->ui().chat_history).text == "Zed: end";
            },
            120000));
    }
    // (the blank after the colon is the one in the line's markup)
    const QStringList lines = history_words(w->ui().chat_history).split('\n');
    EXPECT_EQ(lines.count("Zed: "), kEach);
    EXPECT_EQ(w->ui().chat_history->document()->blockCount(), blocks_before + kEach + 1);
    EXPECT_EQ(w->peer_nickname(), "Zed");
    EXPECT_TRUE(in_call(*w));
    peer->close();
    ASSERT_TRUE(wait_until([&] { return !in_call(*w); }));
    memory.finish();
    expect_still_answers(*w);
}

struct Garbage {
    const char* name;
    QByteArray bytes;
    QString reason;  // empty: the call goes on
};

TEST(HostilePeer, GarbageAfterAValidNickname) {
    const QByteArray jpeg = noise_jpeg(9);
    QByteArray not_samples_nor_image;
    append_media_chunk(not_samples_nor_image, AUDIO_CHUNK_TAG, "1234567");
    append_media_chunk(not_samples_nor_image, VIDEO_CHUNK_TAG, random_bytes(20000, 2));
    append_media_chunk(not_samples_nor_image, 'X', random_bytes(100, 3));
    const std::vector<Garbage> cases{
        // A web client on the wrong port: "GET " is type 71, "ET /" a length of 1.1 GB.
        {"http_request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         "Listener error: packet of 1163141167 bytes exceeds the 16 MiB limit"},
        // A TLS client hello: type 22, length 0x03010200.
        {"tls_hello", bytes({0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC}) + random_bytes(508, 4),
         "Listener error: packet of 50397696 bytes exceeds the 16 MiB limit"},
        {"small_header_bad_type", header(0xA5, 4096) + random_bytes(4096, 5),
         "Listener error: 165 is not a valid DataPacketType"},
        // Well framed, senseless inside: skipped without a word.
        {"media_of_noise", encode_packet(DataPacketType::MEDIA, random_bytes(64 * 1024, 6)), {}},
        {"chunks_of_noise", encode_packet(DataPacketType::MEDIA, not_samples_nor_image), {}},
        {"jpeg_start_then_noise",
         encode_packet(DataPacketType::MEDIA,
                       media_with(VIDEO_CHUNK_TAG, bytes({0xFF, 0xD8, 0xFF, 0xE0}) + random_bytes(30000, 7))),
         {}},
        {"cut_jpeg", encode_packet(DataPacketType::MEDIA, media_with(VIDEO_CHUNK_TAG, jpeg.left(jpeg.size() / 2))), {}},
        {"chat_not_utf8", encode_packet(DataPacketType::CHAT, random_bytes(1000, 8) + bytes({0xFF})), {}},
    };
    ConsoleLog log;
    auto w = open_window(log, true);
    for (const Garbage& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryWatch memory(c.name);
        auto peer = caller_in_call(*w, QStringLiteral("Mallory"));
        send_raw(*peer, c.bytes);
        if (c.reason.isEmpty()) {
            const QString shown = history_words(w->ui().chat_history);
            send_raw(*peer, encode_packet(DataPacketType::CHAT, "still here"));
            ASSERT_TRUE(wait_until([&] { return last_line(w->ui().chat_history).text == "Mallory: still here"; }));
            EXPECT_EQ(history_words(w->ui().chat_history), shown + "\nMallory: still here");
            EXPECT_TRUE(in_call(*w));
            peer->close();
            ASSERT_TRUE(wait_until([&] { return !in_call(*w); }));
        } else {
            expect_ended_with(*w, *peer, c.reason);
        }
        memory.finish();
    }
    expect_still_answers(*w);
}

// Packets as large as the protocol lets a peer send, whose size the peer chose: a chunk
// that claims 4 GiB inside a 16 MiB payload, and a 4 MiB keyframe of noise that declares
// the largest picture a receiver takes. Ten calls of them in a row must not leave the
// memory they needed behind: what a peer sized goes back when its packet goes, so that
// neither the highest point during the calls nor the level after them climbs from call
// to call (the reader holds one such packet at a time).
TEST(HostilePeer, MemoryOfHugePacketsGoesBackWhenTheyGo) {
    constexpr qsizetype PAYLOAD = 16 * 1024 * 1024;
    QByteArray claims_4gib(1, VP8_CHUNK_TAG);
    claims_4gib.resize(5);
    put_be32(claims_4gib.data() + 1, 0xFFFFFFFFu);
    claims_4gib += random_bytes(PAYLOAD - claims_4gib.size(), 11);
    // Keyframe flags, number 1 building on 1, then a VP8 key frame header of 4096x4096 and noise.
    QByteArray keyframe =
        bytes({0x01, 0, 0, 0, 1, 0, 0, 0, 1, 0x50, 0x42, 0x0F, 0x9D, 0x01, 0x2A, 0x00, 0x10, 0x00, 0x10});
    keyframe += random_bytes(4 * 1024 * 1024 - (keyframe.size() - 9), 12);
    QByteArray garbage_keyframe = media_with(VP8_CHUNK_TAG, keyframe);
    garbage_keyframe += media_with('X', random_bytes(PAYLOAD - garbage_keyframe.size() - 5, 13));
    ASSERT_EQ(claims_4gib.size(), PAYLOAD);
    ASSERT_EQ(garbage_keyframe.size(), PAYLOAD);
    const std::vector<QByteArray> packets{encode_packet(DataPacketType::MEDIA, claims_4gib),
                                          encode_packet(DataPacketType::MEDIA, garbage_keyframe)};

    ConsoleLog log;
    auto w = open_window(log, true);
    // A first ordinary call: what any call allocates once (threads, codecs) is in "before".
    caller_in_call(*w, QStringLiteral("Warm-up"))->close();
    ASSERT_TRUE(wait_until([&] { return !in_call(*w); }));
    MemoryWatch memory("huge_packets");
    for (int call = 0; call < 10; ++call) {
        SCOPED_TRACE(call);
        auto peer = caller_in_call(*w, QStringLiteral("Mallory"));
        for (int round = 0; round < 4; ++round) {
            for (const QByteArray& packet : packets) send_raw(*peer, packet);
        }
        // Handled (not just sent) before the caller goes: a chat line behind them.
        send_raw(*peer, encode_packet(DataPacketType::CHAT, "after the packets"));
        ASSERT_TRUE(
            wait_until([&] { return last_line(w->ui().chat_history).text == "Mallory: after the packets"; }, 60000));
        memory.sample();
        peer->close();
        ASSERT_TRUE(wait_until([&] { return !in_call(*w); }));
        std::cout << "after call " << call + 1 << ": " << resident_kib() / 1024 << " MiB" << std::endl;
    }
    // The workers of the last call let go of their memory once their threads have ended.
    wait_until([&] { return resident_kib() - memory.before() <= MEMORY_ALLOWANCE_KIB; }, 10000);
    memory.finish();
    expect_still_answers(*w);
}

}  // namespace
