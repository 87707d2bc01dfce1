// The bytes on the wire, without a socket: packet headers, whole packets and MEDIA
// payloads, checked against hand-written byte vectors.

#include "media/media_payload.h"
#include "net/wire_protocol.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    // The narrowing cast keeps the bit pattern, so 0xEA goes in as one byte even where char is
    // signed.
    for (int v : values) out.append(static_cast<char>(v));
    return out;
}

using Chunk = testing_support::MediaChunk;
using testing_support::media_chunks;

TEST(WireProtocol, PacketsMatchTheirByteVectors) {
    struct Case {
        const char* name;
        DataPacketType type;
        QByteArray payload;
        QByteArray expected;
    };
    // Each expected vector is one type byte, then the payload's size as four bytes, most
    // significant first, then the payload itself. "hi" gives 01, 00 00 00 02, 68 69; an empty
    // payload still costs the full five-byte header.
    const Case cases[] = {
        {"chat hi", DataPacketType::CHAT, "hi", bytes({0x01, 0, 0, 0, 0x02, 0x68, 0x69})},
        {"default nickname", DataPacketType::NICKNAME, "Anonymous",
         bytes({0x03, 0, 0, 0, 0x09, 0x41, 0x6E, 0x6F, 0x6E, 0x79, 0x6D, 0x6F, 0x75, 0x73})},
        {"empty chat", DataPacketType::CHAT, QByteArray(), bytes({0x01, 0, 0, 0, 0})},
        {"empty media", DataPacketType::MEDIA, QByteArray(), bytes({0x02, 0, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_packet(c.type, c.payload), c.expected) << c.name;
    }
}

TEST(WireProtocol, MediaPacketWithAudioAndImage) {
    const QByteArray audio(3840, '\x11');
    const QByteArray image(12000, '\xD8');
    QByteArray payload;
    append_media_chunk(payload, AUDIO_CHUNK_TAG, audio);
    append_media_chunk(payload, VIDEO_CHUNK_TAG, image);
    const QByteArray packet = encode_packet(DataPacketType::MEDIA, payload);

    // Each chunk adds five bytes of its own (tag and length), so the payload is 3845 + 12005 =
    // 15850 = 0x3DEA, and the packet header brings the total to 15855. The slices below start
    // where these sizes put them: 5, 10, 3850 and 3855.
    ASSERT_EQ(packet.size(), 15855);
    EXPECT_EQ(packet.left(5), bytes({0x02, 0x00, 0x00, 0x3D, 0xEA}));
    EXPECT_EQ(packet.mid(5, 5), bytes({0x41, 0x00, 0x00, 0x0F, 0x00}));
    EXPECT_EQ(packet.mid(10, 3840), audio);
    EXPECT_EQ(packet.mid(3850, 5), bytes({0x56, 0x00, 0x00, 0x2E, 0xE0}));
    EXPECT_EQ(packet.mid(3855), image);

    // Without an image no empty video chunk is implied: the packet length is 3840 + 5 = 3845 =
    // 0x0F05.
    QByteArray audio_only;
    append_media_chunk(audio_only, AUDIO_CHUNK_TAG, audio);
    EXPECT_EQ(encode_packet(DataPacketType::MEDIA, audio_only).left(5), bytes({0x02, 0x00, 0x00, 0x0F, 0x05}));
}

TEST(WireProtocol, HeaderRoundTripsTheFullLengthRange) {
    // The values sit on both sides of the byte boundaries, and 0x01020304 has four different
    // bytes, so an encoder and decoder that disagree on the order show up. An order wrong in both
    // would still round-trip; the fixed vectors above catch that.
    for (uint32_t length : {0u, 1u, 255u, 256u, 65535u, 65536u, 0x01020304u, 0xFFFFFFFFu}) {
        const auto header = encode_header(DataPacketType::MEDIA, length);
        const PacketHeader decoded = decode_header(header.data());
        EXPECT_EQ(decoded.type, 2);
        // Decoding hands back even 0xFFFFFFFF; the cap is a separate step, check_payload_length.
        EXPECT_EQ(decoded.length, length);
    }
}

TEST(WireProtocol, OnlyTypesOneToThreeAreValid) {
    EXPECT_EQ(to_packet_type(1), DataPacketType::CHAT);
    EXPECT_EQ(to_packet_type(2), DataPacketType::MEDIA);
    EXPECT_EQ(to_packet_type(3), DataPacketType::NICKNAME);
    for (int bad : {0, 4, 7, 9, 255}) {
        try {
            to_packet_type(static_cast<uint8_t>(bad));
            // Without this line a value that is accepted would pass the test silently, since the
            // expectations sit in the handler.
            ADD_FAILURE() << bad << " accepted";
        } catch (const ProtocolError& e) {
            EXPECT_EQ(std::string(e.what()), std::to_string(bad) + " is not a valid DataPacketType");
        }
    }
}

TEST(WireProtocol, PayloadCapIsSixteenMebibytes) {
    // The cap is inclusive: 16777216 bytes pass, and one more throws.
    EXPECT_NO_THROW(check_payload_length(16u * 1024u * 1024u));
    try {
        check_payload_length(16u * 1024u * 1024u + 1u);
        ADD_FAILURE() << "over the cap accepted";
    } catch (const ProtocolError& e) {
        EXPECT_STREQ(e.what(), "packet of 16777217 bytes exceeds the 16 MiB limit");
    }
}

TEST(MediaPayload, WalksChunksAndStopsAtTheFirstTruncatedOne) {
    QByteArray good;
    append_media_chunk(good, 'A', "abcd");
    append_media_chunk(good, 'X', "skip");  // unknown tags are handed on; callers skip them
    append_media_chunk(good, 'V', "");      // zero-length chunks count like any other
    append_media_chunk(good, 'V', "img");

    auto chunks = media_chunks(good);
    // An ASSERT, because the indexing below would run past the end of a shorter list.
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].tag, 'A');
    EXPECT_EQ(chunks[0].data, "abcd");
    EXPECT_EQ(chunks[1].tag, 'X');
    EXPECT_EQ(chunks[2].data, "");
    EXPECT_EQ(chunks[3].data, "img");

    // A second chunk that announces more than remains: only the first is handled.
    QByteArray truncated;
    append_media_chunk(truncated, 'A', "first");
    // The length bytes 00 00 10 00 announce 4096 bytes, but only the five of "short" follow.
    truncated.append(bytes({'V', 0x00, 0x00, 0x10, 0x00}));
    truncated.append("short");
    chunks = media_chunks(truncated);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].data, "first");

    // One to four stray bytes after the last chunk are ignored.
    for (int stray = 1; stray <= 4; ++stray) {
        QByteArray tail;
        append_media_chunk(tail, 'A', "x");
        // A chunk header takes five bytes, so up to four cannot even hold a tag and its length.
        tail.append(QByteArray(stray, 'V'));
        EXPECT_EQ(media_chunks(tail).size(), 1u) << stray << " stray bytes";
    }

    EXPECT_TRUE(media_chunks(QByteArray()).empty());
}

TEST(MediaPayload, HugeAnnouncedChunkLengthIsNotTrusted) {
    // Read as a signed 32-bit number this length is -1, which would slip past a plain "more than
    // remains" comparison; it has to count as too long.
    QByteArray payload = bytes({'V', 0xFF, 0xFF, 0xFF, 0xFF});
    payload.append("tiny");
    EXPECT_TRUE(media_chunks(payload).empty());
}

}  // namespace
