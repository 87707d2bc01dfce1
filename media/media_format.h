#pragma once

// What two Vostrels agree on beyond the original media: each side announces the
// compressed forms it decodes in a chunk of its own, and sends a stream compressed only
// once the peer's announcement lists it. A peer that never announces (one that speaks only
// the original format skips the unknown chunk) gets the 60 ms float blocks and JPEG for
// the whole call. A receiver takes either form at any moment.
//
// The chunks (inside MEDIA packets, beside "A" and "V"):
//   "F"  announcement: version (1 byte, 1 today), count (1 byte), that many format ids
//        (1 byte each: 1 = Opus voice, 2 = VP8 video), then the port the sender listens
//        on (big-endian 16 bits; absent when it listens on none), so that the peer can
//        call it back there. A later version keeps this layout and may append bytes
//        after these; unknown ids are passed over.
//   "O"  one Opus frame (20 ms): sequence number (big-endian 16 bits, one more per frame,
//        wrapping), then the Opus packet (1..1275 bytes). A gap in the numbers is sound the
//        sender dropped, made up by the decoder's concealment.
//   "P"  one VP8 frame: flags (1 byte: 1 = keyframe, 2 = droppable), frame number
//        (big-endian 32 bits), the number of the frame it builds on (big-endian 32 bits:
//        the newest earlier frame that is not droppable; its own number for a keyframe),
//        then the VP8 frame.
//   "K"  keyframe request (empty): the receiver cannot decode what follows; the sender
//        answers with a keyframe, at most once a second.
//   "G"  goodbye (empty; a later version may add data, which a receiver passes over): the
//        sender's user hung up or closed the window, and the connection closes next. Sent
//        only to a peer that has announced, so that the peer can say who hung up instead
//        of reporting a lost connection.

#include <QByteArray>
#include <QByteArrayView>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

inline constexpr char FORMATS_CHUNK_TAG = 'F';
inline constexpr char OPUS_CHUNK_TAG = 'O';
inline constexpr char VP8_CHUNK_TAG = 'P';
inline constexpr char KEYFRAME_REQUEST_CHUNK_TAG = 'K';
inline constexpr char GOODBYE_CHUNK_TAG = 'G';

inline constexpr uint8_t MEDIA_FORMATS_VERSION = 1;

enum class MediaFormat : uint8_t {
    Opus = 1,
    Vp8 = 2,
};

struct MediaFormats {
    bool opus = false;
    bool vp8 = false;
    bool operator==(const MediaFormats&) const = default;
};

// The "F" chunk's data for what this side decodes, and the port it listens on (none
// when 0: a caller met only that way is then called back on a port its user guesses).
QByteArray formats_announcement(MediaFormats formats, uint16_t listen_port = 0);
// What an announcement lists; nothing for one too short to hold its own count or of
// version 0. Unknown ids and bytes after the ids are passed over.
std::optional<MediaFormats> parse_formats_announcement(QByteArrayView data);
// The listen port an announcement gives after its ids; nothing for one that gives none
// (an older Vostrel's), gives 0, or that parse_formats_announcement refuses.
std::optional<uint16_t> parse_announced_listen_port(QByteArrayView data);

// The largest Opus packet the format allows.
inline constexpr int MAX_OPUS_PACKET_BYTES = 1275;

struct OpusChunk {
    uint16_t sequence = 0;
    QByteArrayView packet;  // into the chunk's data
};
QByteArray opus_chunk_data(uint16_t sequence, QByteArrayView packet);
// Nothing for a chunk without a packet or with one above MAX_OPUS_PACKET_BYTES.
std::optional<OpusChunk> parse_opus_chunk(QByteArrayView data);

// A VP8 frame larger than this is refused (a 4096x4096 keyframe at the best quality stays
// well below it).
inline constexpr qsizetype MAX_VP8_FRAME_BYTES = 4 * 1024 * 1024;
inline constexpr qsizetype VP8_CHUNK_HEADER_BYTES = 9;

struct Vp8Chunk {
    bool keyframe = false;
    bool droppable = false;
    uint32_t number = 0;
    uint32_t builds_on = 0;
    QByteArrayView frame;  // into the chunk's data
};
QByteArray vp8_chunk_data(const Vp8Chunk& chunk);
// Nothing for a chunk shorter than its header, without a frame or above the size limit.
std::optional<Vp8Chunk> parse_vp8_chunk(QByteArrayView data);

// A call's agreement, shared by the reader (which learns what the peer decodes and hears
// its keyframe requests) and the media senders (which act on it). Any thread.
class MediaNegotiation {
public:
    using Clock = std::chrono::steady_clock;

    // The peer's announcement (the latest one counts), with the port it listens on.
    void peer_announced(MediaFormats formats, std::optional<uint16_t> listen_port = std::nullopt);
    MediaFormats peer_formats() const;
    // The port the peer's latest announcement says it listens on; nothing when it gave none.
    std::optional<uint16_t> peer_listen_port() const;
    // What this side may send compressed: the peer's formats, or none while announcing is
    // turned off.
    MediaFormats usable_formats() const;
    bool peer_has_announced() const { return announced_.load(std::memory_order_acquire); }

    // The peer asked for a keyframe.
    void keyframe_requested() { keyframe_wanted_.store(true, std::memory_order_release); }
    // Camera sender, once per picture: whether this picture is to be a keyframe. A request
    // is answered at most once per `min_interval`; one that comes sooner waits for it.
    bool take_keyframe_request(Clock::time_point now,
                               std::chrono::milliseconds min_interval = std::chrono::milliseconds(1000));
    long long keyframe_requests_answered() const { return answered_.load(std::memory_order_relaxed); }

    // Turned off only by measurements that compare the two forms: this side then neither
    // announces nor sends anything but the original format.
    static inline std::atomic<bool> announce_enabled{true};

private:
    std::atomic<bool> announced_{false};
    std::atomic<bool> opus_{false};
    std::atomic<bool> vp8_{false};
    std::atomic<uint16_t> listen_port_{0};  // 0: none given
    std::atomic<bool> keyframe_wanted_{false};
    std::atomic<long long> answered_{0};
    std::optional<Clock::time_point> last_answer_;  // camera sender only
};
