/*
 * Builds outgoing packets and takes incoming headers apart. encode_packet joins encode_header's
 * five bytes and the payload; decode_header passes type and length on unjudged, for to_packet_type
 * and check_payload_length to accept or refuse by throwing.
 */
#include "net/wire_protocol.h"

#include <string>

std::array<char, PACKET_HEADER_SIZE> encode_header(DataPacketType type, uint32_t length) {
    std::array<char, PACKET_HEADER_SIZE> header{};
    header[0] = static_cast<char>(static_cast<uint8_t>(type));
    // A CHAT payload of 300 bytes gives the header 01 00 00 01 2C.
    put_be32(header.data() + 1, length);
    return header;
}

PacketHeader decode_header(const char* bytes) {
    PacketHeader h;
    h.type = static_cast<uint8_t>(bytes[0]);
    h.length = get_be32(bytes + 1);
    return h;
}

QByteArray encode_packet(DataPacketType type, const QByteArray& payload) {
    const auto header = encode_header(type, static_cast<uint32_t>(payload.size()));
    QByteArray packet;
    packet.reserve(PACKET_HEADER_SIZE + payload.size());
    packet.append(header.data(), PACKET_HEADER_SIZE);
    packet.append(payload);
    return packet;
}

DataPacketType to_packet_type(uint8_t value) {
    switch (value) {
    case 1: return DataPacketType::CHAT;
    case 2: return DataPacketType::MEDIA;
    case 3: return DataPacketType::NICKNAME;
    default: throw ProtocolError(std::to_string(value) + " is not a valid DataPacketType");
    }
}

void check_payload_length(uint32_t length) {
    // Exactly 16777216 bytes still passes; one more throws.
    if (length > MAX_PAYLOAD_BYTES) {
        throw ProtocolError("packet of " + std::to_string(length) + " bytes exceeds the 16 MiB limit");
    }
}
