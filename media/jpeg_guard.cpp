#include "media/jpeg_guard.h"

namespace {

int byte_at(QByteArrayView d, qsizetype i) { return static_cast<unsigned char>(d[i]); }

bool is_start_of_frame(int marker) {
    // SOF0–SOF15 except DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

}  // namespace

std::optional<QSize> jpeg_declared_size(QByteArrayView data) {
    const qsizetype n = data.size();
    if (n < 4 || byte_at(data, 0) != 0xFF || byte_at(data, 1) != 0xD8) return std::nullopt;
    qsizetype pos = 2;
    while (pos + 4 <= n) {
        if (byte_at(data, pos) != 0xFF) return std::nullopt;  // not at a marker: not a JPEG we understand
        int marker = byte_at(data, pos + 1);
        if (marker == 0xFF) {  // fill byte
            ++pos;
            continue;
        }
        // A stuffed zero is no marker: a decoder skips it as garbage and goes on looking
        // for the next marker, so the two bytes after it must not be read as a length
        // (that could jump over the frame header the decoder will use).
        if (marker == 0x00) return std::nullopt;
        pos += 2;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // markers without a length
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;           // image ends or scan starts first
        const int length = (byte_at(data, pos) << 8) | byte_at(data, pos + 1);
        if (length < 2) return std::nullopt;
        if (is_start_of_frame(marker)) {
            if (pos + 7 > n || length < 7) return std::nullopt;
            const int height = (byte_at(data, pos + 3) << 8) | byte_at(data, pos + 4);
            const int width = (byte_at(data, pos + 5) << 8) | byte_at(data, pos + 6);
            return QSize(width, height);
        }
        pos += length;
    }
    return std::nullopt;
}

bool jpeg_frame_acceptable(QByteArrayView data) {
    const auto size = jpeg_declared_size(data);
    return size && size->width() > 0 && size->height() > 0 && size->width() <= MAX_INCOMING_FRAME_SIDE &&
           size->height() <= MAX_INCOMING_FRAME_SIDE;
}
