// A peer's MEDIA payloads through what the reader does with the compressed forms: every
// chunk walked, announcements parsed, Opus frames decoded (gaps concealed as the reader
// does), VP8 frames framed and decoded in order. Nothing may crash, hang or read outside
// the payload; a decoded picture is never larger than the limit.

#include "media/media_format.h"
#include "media/media_payload.h"
#include "media/opus_codec.h"
#include "media/voice_format.h"
#include "media/vp8_codec.h"

#include <cstddef>
#include <cstdint>
#include <optional>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static OpusVoiceDecoder opus;
    static Vp8Decoder vp8(1024);
    static std::optional<uint16_t> next_sequence;
    const QByteArrayView payload(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    walk_media_payload(payload, [&](char tag, QByteArrayView chunk) {
        if (tag == FORMATS_CHUNK_TAG) {
            (void)parse_formats_announcement(chunk);
            (void)parse_announced_listen_port(chunk);
        } else if (tag == OPUS_CHUNK_TAG) {
            const std::optional<OpusChunk> o = parse_opus_chunk(chunk);
            if (!o) return;
            if (o->packet.size() > MAX_OPUS_PACKET_BYTES) __builtin_trap();
            if (next_sequence) {
                const auto missing = static_cast<uint16_t>(o->sequence - *next_sequence);
                if (missing > 0 && missing <= OpusVoiceDecoder::MAX_CONCEALED_FRAMES) {
                    for (int i = 0; i < missing; ++i) (void)opus.conceal();
                }
            }
            next_sequence = static_cast<uint16_t>(o->sequence + 1);
            if (opus.decode(o->packet).size() > size_t(VOICE_SAMPLE_RATE * 120 / 1000)) __builtin_trap();
        } else if (tag == VP8_CHUNK_TAG) {
            const std::optional<Vp8Chunk> v = parse_vp8_chunk(chunk);
            if (!v) return;
            const Vp8Decoder::Result r = vp8.decode(v->frame);
            if (r.status == Vp8Decoder::Status::Picture && (r.bgr.cols > 1024 || r.bgr.rows > 1024)) __builtin_trap();
        }
    });
    return 0;
}
