#pragma once

// What the first bytes of an accepted connection say, before anything is read from it:
// an encrypted call or one in the original format, and whether its first packet is a
// NICKNAME the gate may read whole. Plain functions over the bytes peeked so far.

#include <QtGlobal>

// What the first bytes of a connection say, judged from what is in the socket so far
// (`available` ≥ 1 bytes, peeked).
struct FirstPacketCheck {
    enum class Kind {
        LeaveForReader,  // not a small NICKNAME: the reader reads it as it always did
        NeedMore,        // a NICKNAME whose header or payload is not all there yet
        WholeNickname,   // a NICKNAME of at most the limit, all of it there
    };
    Kind kind = Kind::LeaveForReader;
    qsizetype packet_size = 0;  // header and payload, for WholeNickname
};
FirstPacketCheck check_first_packet(const char* bytes, qsizetype available, qsizetype max_nickname_bytes);

// What the first byte of a connection says it is.
enum class FirstByte {
    Tls,        // a TLS handshake record (0x16): an encrypted call
    Plaintext,  // a packet type of the original format (1-3)
    Neither,    // anything else: left to the reader, which ends the call on it
};
FirstByte classify_first_byte(unsigned char byte);
