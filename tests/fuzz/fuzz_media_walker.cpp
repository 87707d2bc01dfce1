// The MEDIA payload walker: every chunk handed on lies inside the payload, and the
// chunks plus their headers never account for more bytes than the payload holds.

#include "media/media_payload.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArrayView payload(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    qsizetype accounted = 0;
    walk_media_payload(payload, [&](char, QByteArrayView chunk) {
        if (chunk.data() < payload.data() || chunk.data() + chunk.size() > payload.data() + payload.size()) {
            __builtin_trap();
        }
        accounted += CHUNK_HEADER_SIZE + chunk.size();
    });
    if (accounted > payload.size()) __builtin_trap();
    return 0;
}
