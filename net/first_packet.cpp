/*
 * Judges a connection from its peeked bytes alone and keeps no state, so a caller can ask again as
 * more arrive.
 */
#include "net/first_packet.h"

#include "net/tls_session.h"
#include "net/wire_protocol.h"

FirstPacketCheck check_first_packet(const char* bytes, qsizetype available, qsizetype max_nickname_bytes) {
    if (available < 1 || static_cast<uint8_t>(bytes[0]) != static_cast<uint8_t>(DataPacketType::NICKNAME)) {
        return {FirstPacketCheck::Kind::LeaveForReader, 0};
    }
    if (available < PACKET_HEADER_SIZE) return {FirstPacketCheck::Kind::NeedMore, 0};
    const uint32_t length = get_be32(bytes + 1);
    // Refused before any payload is waited for: with a limit of 1024, a length of 1025 goes to the
    // reader at once.
    if (length > static_cast<uint64_t>(max_nickname_bytes)) return {FirstPacketCheck::Kind::LeaveForReader, 0};
    const qsizetype size = PACKET_HEADER_SIZE + static_cast<qsizetype>(length);
    if (available < size) return {FirstPacketCheck::Kind::NeedMore, 0};
    return {FirstPacketCheck::Kind::WholeNickname, size};
}

FirstByte classify_first_byte(unsigned char byte) {
    if (byte == TlsSession::HANDSHAKE_RECORD) return FirstByte::Tls;
    // Holds only while CHAT and NICKNAME are the lowest and highest packet types; one numbered
    // outside them would be Neither.
    if (byte >= static_cast<unsigned char>(DataPacketType::CHAT) &&
        byte <= static_cast<unsigned char>(DataPacketType::NICKNAME))
        return FirstByte::Plaintext;
    return FirstByte::Neither;
}
