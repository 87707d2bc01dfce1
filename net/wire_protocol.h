#pragma once

// The bytes on the wire: every packet is a 5-byte header (type, big-endian length)
// followed by its payload. No handshake, no version, no checksum.

#include <QByteArray>

#include <array>
#include <cstdint>
#include <stdexcept>

enum class DataPacketType : uint8_t {
    CHAT = 1,
    MEDIA = 2,
    NICKNAME = 3,
};

inline constexpr qsizetype PACKET_HEADER_SIZE = 5;

// Largest payload a receiver accepts. Our own packets are a few kilobytes of audio
// plus one JPEG image, or a chat line; anything bigger is a broken or hostile peer.
inline constexpr uint64_t MAX_PAYLOAD_BYTES = 16u * 1024u * 1024u;

// A packet that breaks the protocol (unknown type, oversized payload).
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PacketHeader {
    uint8_t type = 0;
    uint32_t length = 0;
};

std::array<char, PACKET_HEADER_SIZE> encode_header(DataPacketType type, uint32_t length);
PacketHeader decode_header(const char* bytes);  // exactly PACKET_HEADER_SIZE bytes

// Header and payload in one buffer, ready for a single send.
QByteArray encode_packet(DataPacketType type, const QByteArray& payload);

// Throws ProtocolError "{value} is not a valid DataPacketType" for anything but 1, 2, 3.
DataPacketType to_packet_type(uint8_t value);

// Throws ProtocolError "packet of {length} bytes exceeds the 16 MiB limit".
void check_payload_length(uint32_t length);

// Big-endian 32-bit helpers shared by packet headers and media chunk headers.
inline void put_be32(char* out, uint32_t v) {
    out[0] = static_cast<char>((v >> 24) & 0xFF);
    out[1] = static_cast<char>((v >> 16) & 0xFF);
    out[2] = static_cast<char>((v >> 8) & 0xFF);
    out[3] = static_cast<char>(v & 0xFF);
}

inline uint32_t get_be32(const char* in) {
    const auto* u = reinterpret_cast<const unsigned char*>(in);
    return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}
