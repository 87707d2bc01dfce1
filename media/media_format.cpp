/*
 * Writes and reads the bytes of the announcement, Opus and VP8 chunks, and holds what a call's two
 * sides have agreed. Each parser checks lengths before it touches a byte and returns nothing on a
 * mismatch, and numbers go out high byte first. MediaNegotiation passes the parsed announcement
 * and keyframe requests between threads through atomics, with announced_ as the gate before the
 * other announced values are read.
 */
#include "media/media_format.h"

#include "net/wire_protocol.h"

QByteArray formats_announcement(MediaFormats formats, uint16_t listen_port) {
    QByteArray data;
    data.append(char(MEDIA_FORMATS_VERSION));
    // Gathered apart because their count goes in front of them. Both formats with port 5000
    // (0x1388) give the bytes 01 02 01 02 13 88.
    QByteArray ids;
    if (formats.opus) ids.append(char(MediaFormat::Opus));
    if (formats.vp8) ids.append(char(MediaFormat::Vp8));
    data.append(char(ids.size()));
    data.append(ids);
    // Appended after the ids, where a receiver of the first version looks no further.
    if (listen_port != 0) {
        data.append(char(listen_port >> 8));
        data.append(char(listen_port & 0xff));
    }
    return data;
}

std::optional<MediaFormats> parse_formats_announcement(QByteArrayView data) {
    if (data.size() < 2) return std::nullopt;
    const auto version = static_cast<uint8_t>(data[0]);
    if (version == 0) return std::nullopt;
    // Read as unsigned, since a plain char could make a count above 127 negative. A count of 0 is
    // valid and lists no format.
    const auto count = static_cast<uint8_t>(data[1]);
    if (data.size() - 2 < count) return std::nullopt;
    MediaFormats formats;
    for (int i = 0; i < count; ++i) {
        switch (static_cast<uint8_t>(data[2 + i])) {
            case uint8_t(MediaFormat::Opus): formats.opus = true; break;
            case uint8_t(MediaFormat::Vp8): formats.vp8 = true; break;
            default: break;  // a format of a later version
        }
    }
    return formats;
}

std::optional<uint16_t> parse_announced_listen_port(QByteArrayView data) {
    if (!parse_formats_announcement(data)) return std::nullopt;
    // Unknown ids are counted too, so the port is found behind them: with two ids it starts at
    // byte 4. The parse above has ensured that all the ids are there.
    const qsizetype at = 2 + static_cast<uint8_t>(data[1]);
    if (data.size() - at < 2) return std::nullopt;
    const auto port = uint16_t((uint8_t(data[at]) << 8) | uint8_t(data[at + 1]));
    if (port == 0) return std::nullopt;
    return port;
}

QByteArray opus_chunk_data(uint16_t sequence, QByteArrayView packet) {
    QByteArray data(2, '\0');
    data[0] = char(sequence >> 8);
    data[1] = char(sequence & 0xff);
    data.append(packet);
    return data;
}

std::optional<OpusChunk> parse_opus_chunk(QByteArrayView data) {
    // Three bytes are the least that hold a sequence number and one byte of packet.
    if (data.size() < 3 || data.size() - 2 > MAX_OPUS_PACKET_BYTES) return std::nullopt;
    OpusChunk chunk;
    chunk.sequence = uint16_t((uint8_t(data[0]) << 8) | uint8_t(data[1]));
    chunk.packet = data.sliced(2);
    return chunk;
}

QByteArray vp8_chunk_data(const Vp8Chunk& chunk) {
    QByteArray data(VP8_CHUNK_HEADER_BYTES, '\0');
    data[0] = char((chunk.keyframe ? 1 : 0) | (chunk.droppable ? 2 : 0));
    put_be32(data.data() + 1, chunk.number);
    put_be32(data.data() + 5, chunk.builds_on);
    data.append(chunk.frame);
    return data;
}

std::optional<Vp8Chunk> parse_vp8_chunk(QByteArrayView data) {
    // A header alone is refused, so the shortest chunk taken has 10 bytes.
    if (data.size() <= VP8_CHUNK_HEADER_BYTES || data.size() - VP8_CHUNK_HEADER_BYTES > MAX_VP8_FRAME_BYTES) {
        return std::nullopt;
    }
    Vp8Chunk chunk;
    const auto flags = static_cast<uint8_t>(data[0]);
    chunk.keyframe = (flags & 1) != 0;
    // Keyframe wins when both flags are set, because later frames build on a keyframe.
    chunk.droppable = (flags & 2) != 0 && !chunk.keyframe;
    chunk.number = get_be32(data.data() + 1);
    chunk.builds_on = get_be32(data.data() + 5);
    chunk.frame = data.sliced(VP8_CHUNK_HEADER_BYTES);
    return chunk;
}

void MediaNegotiation::peer_announced(MediaFormats formats, std::optional<uint16_t> listen_port) {
    listen_port_.store(listen_port.value_or(0), std::memory_order_relaxed);
    opus_.store(formats.opus, std::memory_order_relaxed);
    vp8_.store(formats.vp8, std::memory_order_relaxed);
    // Stored last, with release: a thread that sees it true through an acquire load also sees the
    // port and formats written above.
    announced_.store(true, std::memory_order_release);
}

MediaFormats MediaNegotiation::peer_formats() const {
    if (!announced_.load(std::memory_order_acquire)) return {};
    return {opus_.load(std::memory_order_relaxed), vp8_.load(std::memory_order_relaxed)};
}

std::optional<uint16_t> MediaNegotiation::peer_listen_port() const {
    if (!announced_.load(std::memory_order_acquire)) return std::nullopt;
    const uint16_t port = listen_port_.load(std::memory_order_relaxed);
    if (port == 0) return std::nullopt;
    return port;
}

MediaFormats MediaNegotiation::usable_formats() const {
    return announce_enabled.load(std::memory_order_relaxed) ? peer_formats() : MediaFormats{};
}

bool MediaNegotiation::take_keyframe_request(Clock::time_point now, std::chrono::milliseconds min_interval) {
    if (!keyframe_wanted_.load(std::memory_order_acquire)) return false;
    // The request stays set, so it is answered late rather than lost: after an answer at 0 ms, one
    // made at 300 ms is met by the first picture from 1000 ms on, with the default interval.
    // Before any answer there is no wait.
    if (last_answer_ && now - *last_answer_ < min_interval) return false;
    // Requests are a flag, not a count, so several that arrive before this point are met by one
    // keyframe.
    keyframe_wanted_.store(false, std::memory_order_release);
    last_answer_ = now;
    answered_.fetch_add(1, std::memory_order_relaxed);
    return true;
}
