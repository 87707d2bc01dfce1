#pragma once

// MEDIA payloads: a run of chunks, each a one-byte tag, a big-endian 32-bit length and
// that many bytes. "A" holds one audio block, "V" one JPEG image.

#include <QByteArray>
#include <QByteArrayView>

#include <functional>

inline constexpr char AUDIO_CHUNK_TAG = 'A';
inline constexpr char VIDEO_CHUNK_TAG = 'V';
inline constexpr qsizetype CHUNK_HEADER_SIZE = 5;

void append_media_chunk(QByteArray& payload, char tag, QByteArrayView data);

// Hands every complete chunk to on_chunk in order, unknown tags included (the caller
// skips them). Stops silently at a truncated chunk header or a chunk that runs past the
// end; the chunks before it have been handed on already.
void walk_media_payload(QByteArrayView payload, const std::function<void(char tag, QByteArrayView data)>& on_chunk);
