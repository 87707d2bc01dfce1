#pragma once

// Looks at an incoming JPEG image's header before anything is decoded, so that a peer
// cannot make the decoder allocate for a picture of absurd size.

#include <QByteArrayView>
#include <QSize>

#include <optional>

inline constexpr int MAX_INCOMING_FRAME_SIDE = 4096;

// The width and height a JPEG image declares in its frame header (SOFn), or none when
// the bytes are not a JPEG image or end before the frame header.
std::optional<QSize> jpeg_declared_size(QByteArrayView data);

// True for a JPEG image of at most 4096 x 4096 pixels.
bool jpeg_frame_acceptable(QByteArrayView data);
