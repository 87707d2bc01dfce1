/*
 * Frames chunks onto the end of a payload and walks them back in order, handing the callback views
 * that last only as long as the payload's bytes.
 */
#include "media/media_payload.h"

#include "net/wire_protocol.h"

void append_media_chunk(QByteArray& payload, char tag, QByteArrayView data) {
    char header[CHUNK_HEADER_SIZE];
    header[0] = tag;
    put_be32(header + 1, static_cast<uint32_t>(data.size()));
    payload.append(header, CHUNK_HEADER_SIZE);
    payload.append(data);
}

void walk_media_payload(QByteArrayView payload, const std::function<void(char tag, QByteArrayView data)>& on_chunk) {
    const qsizetype n = payload.size();
    qsizetype pos = 0;
    while (pos < n) {
        if (n - pos < CHUNK_HEADER_SIZE) return;
        const char tag = payload[pos];
        const uint64_t length = get_be32(payload.data() + pos + 1);
        pos += CHUNK_HEADER_SIZE;
        // Compared with the bytes left, in 64 bits, so even a length of 4294967295 cannot wrap.
        if (length > static_cast<uint64_t>(n - pos)) return;
        on_chunk(tag, payload.sliced(pos, static_cast<qsizetype>(length)));
        pos += static_cast<qsizetype>(length);
    }
}
