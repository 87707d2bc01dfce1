// The agreement between two Vostrels on compressed media: the announcement, the Opus and
// VP8 chunks' framing, and the answer to keyframe requests; and the Opus voice itself.

#include "media/media_format.h"
#include "media/opus_codec.h"
#include "media/voice_format.h"
#include "net/connection_figures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace {

// Values are given as ints so that bytes above 0x7F, such as 0xFF, can be written plainly; each is
// cut to one char as it is appended.
QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) out.append(char(v));
    return out;
}

// An announcement is a version byte, a count, and that many one-byte ids, where 1 stands for Opus
// and 2 for VP8. In {7, 3, 9, 2, 1, 0xAA, 0xBB} the version is 7, the three ids are 9, 2 and 1,
// and the last two bytes are passed over. Unknown ids still give a valid result with both forms
// false, which is not the same as nullopt: that is kept for data that cannot be read as an
// announcement.
TEST(MediaFormats, AnnouncementsAreReadAsTheyWillBeWrittenByLaterVersions) {
    struct Case {
        const char* name;
        QByteArray data;
        std::optional<MediaFormats> expected;
    };
    const std::vector<Case> cases = {
        {"ours, both forms", formats_announcement({.opus = true, .vp8 = true}), MediaFormats{true, true}},
        {"ours, voice only", formats_announcement({.opus = true, .vp8 = false}), MediaFormats{true, false}},
        {"ours, nothing", formats_announcement({}), MediaFormats{false, false}},
        {"a later version with an unknown id and bytes after the ids", bytes({7, 3, 9, 2, 1, 0xAA, 0xBB}),
         MediaFormats{true, true}},
        {"only unknown ids", bytes({1, 2, 50, 51}), MediaFormats{false, false}},
        {"empty", QByteArray(), std::nullopt},
        {"version without a count", bytes({1}), std::nullopt},
        {"version 0", bytes({0, 1, 1}), std::nullopt},
        {"count beyond the data", bytes({1, 3, 1, 2}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<MediaFormats> got = parse_formats_announcement(c.data);
        // Both sides must agree on having a value before either optional is dereferenced below. A
        // failure here leaves the whole test, so the remaining cases do not run.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->opus, c.expected->opus);
            EXPECT_EQ(got->vp8, c.expected->vp8);
        }
    }
    // The bytes of today's announcement, as a peer written from the format reads them.
    EXPECT_EQ(formats_announcement({.opus = true, .vp8 = true}), bytes({1, 2, 1, 2}));
}

// The port is two bytes, high byte first, placed directly after the ids, so its position depends
// on the count: 0x22 0x3D is 34 * 256 + 61 = 8765. A reader that stops at the ids gets the same
// forms with or without it. One leftover byte or a port of 0 reads as no port and leaves the forms
// valid.
TEST(MediaFormats, TheListenPortFollowsTheIdsWhereTheFirstVersionLooksNoFurther) {
    struct Case {
        const char* name;
        QByteArray data;
        std::optional<MediaFormats> formats;  // what any receiver reads, the first version's too
        std::optional<uint16_t> port;
    };
    const std::vector<Case> cases = {
        {"ours, listening on 8765", formats_announcement({.opus = true, .vp8 = true}, 8765), MediaFormats{true, true},
         8765},
        {"the first version's, without a port", bytes({1, 2, 1, 2}), MediaFormats{true, true}, std::nullopt},
        {"one byte after the ids", bytes({1, 2, 1, 2, 0x22}), MediaFormats{true, true}, std::nullopt},
        {"port 0", bytes({1, 1, 1, 0, 0}), MediaFormats{true, false}, std::nullopt},
        {"the highest port", bytes({1, 0, 0xFF, 0xFF}), MediaFormats{false, false}, 65535},
        {"a later version's bytes after the port", bytes({1, 1, 2, 0x1F, 0x90, 0xEE, 0x01}), MediaFormats{false, true},
         8080},
        {"no ids: the port comes right after the count", bytes({1, 0, 0x22, 0x3D}), MediaFormats{false, false}, 8765},
        {"a refused announcement gives no port either", bytes({0, 2, 1, 2, 0x22, 0x3D}), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<MediaFormats> got = parse_formats_announcement(c.data);
        ASSERT_EQ(got.has_value(), c.formats.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.formats);
        }
        // Checked outside the branch above, because a refused announcement must give no port even
        // when port bytes follow its ids.
        EXPECT_EQ(parse_announced_listen_port(c.data), c.port);
    }
    EXPECT_EQ(formats_announcement({.opus = true, .vp8 = true}, 8765), bytes({1, 2, 1, 2, 0x22, 0x3D}));
    // Listening on none: exactly the first version's bytes.
    EXPECT_EQ(formats_announcement({.opus = true, .vp8 = true}, 0), bytes({1, 2, 1, 2}));

    // The latest announcement counts for the port as for the forms.
    MediaNegotiation n;
    EXPECT_EQ(n.peer_listen_port(), std::nullopt);
    n.peer_announced({.opus = true, .vp8 = true}, 8766);
    EXPECT_EQ(n.peer_listen_port(), std::optional<uint16_t>(8766));
    // An announcement without a port clears the one stored before; keeping 8766 would offer a port
    // the peer no longer names.
    n.peer_announced({.opus = true, .vp8 = true}, std::nullopt);
    EXPECT_EQ(n.peer_listen_port(), std::nullopt);
}

// Both chunk kinds put a fixed header before the codec's bytes, with numbers high byte first: two
// bytes of sequence for Opus, nine bytes for VP8. An empty body and one a byte over the maximum
// are both refused, while an Opus packet of exactly the maximum passes.
TEST(MediaFormats, CompressedChunksAreBoundedAndKeepTheirNumbers) {
    const QByteArray opus = opus_chunk_data(0xBEEF, QByteArray(40, 'o'));
    EXPECT_EQ(opus.left(2), bytes({0xBE, 0xEF}));
    const std::optional<OpusChunk> o = parse_opus_chunk(opus);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->sequence, 0xBEEF);
    EXPECT_EQ(o->packet.size(), 40);
    EXPECT_FALSE(parse_opus_chunk(bytes({0, 1}))) << "a number without a packet";
    EXPECT_FALSE(parse_opus_chunk(opus_chunk_data(1, QByteArray(MAX_OPUS_PACKET_BYTES + 1, 'o'))));
    EXPECT_TRUE(parse_opus_chunk(opus_chunk_data(1, QByteArray(MAX_OPUS_PACKET_BYTES, 'o'))));

    Vp8Chunk sent;
    sent.droppable = true;
    sent.number = 70000;
    sent.builds_on = 69998;
    // The chunk's frame is read back with toByteArray(), as a view is, so the bytes it refers to
    // stay in a named array for as long as the chunk is used.
    const QByteArray frame(123, 'v');
    sent.frame = frame;
    const QByteArray data = vp8_chunk_data(sent);
    // One byte of flags, where 1 is keyframe and 2 is droppable, then the two numbers in four
    // bytes each: 70000 is 0x00011170 and 69998 is 0x0001116E. Numbers above 65535 show that the
    // upper bytes are carried too.
    EXPECT_EQ(data.left(VP8_CHUNK_HEADER_BYTES), bytes({2, 0, 1, 0x11, 0x70, 0, 1, 0x11, 0x6E}));
    const std::optional<Vp8Chunk> v = parse_vp8_chunk(data);
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->keyframe);
    EXPECT_TRUE(v->droppable);
    EXPECT_EQ(v->number, 70000u);
    EXPECT_EQ(v->builds_on, 69998u);
    EXPECT_EQ(v->frame.toByteArray(), frame);
    EXPECT_FALSE(parse_vp8_chunk(data.left(VP8_CHUNK_HEADER_BYTES))) << "a header without a frame";
    // The fill byte 1 also sets the keyframe flag and makes both numbers equal, which leaves the
    // size as the thing wrong with this chunk.
    EXPECT_FALSE(parse_vp8_chunk(QByteArray(VP8_CHUNK_HEADER_BYTES + MAX_VP8_FRAME_BYTES + 1, '\1')));
    // A keyframe is never droppable, whatever its flags say.
    const std::optional<Vp8Chunk> k = parse_vp8_chunk(bytes({3, 0, 0, 0, 5, 0, 0, 0, 5, 0x42}));
    ASSERT_TRUE(k);
    EXPECT_TRUE(k->keyframe);
    EXPECT_FALSE(k->droppable);
}

TEST(MediaFormats, NothingIsCompressedBeforeThePeerAnnouncesIt) {
    MediaNegotiation n;
    EXPECT_FALSE(n.peer_has_announced());
    EXPECT_EQ(n.peer_formats(), (MediaFormats{false, false}));
    n.peer_announced({.opus = true, .vp8 = false});
    EXPECT_TRUE(n.peer_has_announced());
    EXPECT_EQ(n.peer_formats(), (MediaFormats{true, false}));
    n.peer_announced({.opus = true, .vp8 = true});  // the latest counts
    EXPECT_EQ(n.peer_formats(), (MediaFormats{true, true}));
}

TEST(MediaFormats, KeyframeRequestsAreAnsweredAtMostOnceASecond) {
    using namespace std::chrono_literals;
    MediaNegotiation n;
    // The time is handed to the negotiation by the caller, so three seconds of requests are played
    // through without sleeping.
    const auto t0 = MediaNegotiation::Clock::time_point{} + 100s;
    EXPECT_FALSE(n.take_keyframe_request(t0)) << "nothing asked";
    // A request every 100 ms for three seconds, a picture every 33 ms.
    int answered = 0;
    std::vector<int> answered_at_ms;
    for (int ms = 0; ms < 3000; ms += 33) {
        // Pictures come at multiples of 33, and just one of those falls in the first 33 ms of each
        // 100, so this asks 30 times in all. The answers fall at 0, 1023 and 2046 ms: the first
        // picture at least a second after the previous answer.
        if (ms % 100 < 33) n.keyframe_requested();
        if (n.take_keyframe_request(t0 + std::chrono::milliseconds(ms))) {
            ++answered;
            answered_at_ms.push_back(ms);
        }
    }
    EXPECT_EQ(answered, 3);
    for (size_t i = 1; i < answered_at_ms.size(); ++i) EXPECT_GE(answered_at_ms[i] - answered_at_ms[i - 1], 1000);
    EXPECT_EQ(n.keyframe_requests_answered(), 3);
    // A request that came too soon is not forgotten: it is answered when the second is up.
    MediaNegotiation m;
    m.keyframe_requested();
    ASSERT_TRUE(m.take_keyframe_request(t0));
    m.keyframe_requested();
    EXPECT_FALSE(m.take_keyframe_request(t0 + 500ms));
    // Exactly one second is enough. The request refused at 500 ms is still pending here, and
    // answering it clears it, so the call at 3000 ms finds nothing to answer.
    EXPECT_TRUE(m.take_keyframe_request(t0 + 1000ms));
    EXPECT_FALSE(m.take_keyframe_request(t0 + 3000ms)) << "answered once only";
}

TEST(MediaFormats, TheFiguresLineNamesWhatIsSent) {
    struct Case {
        CodecFigures figures;
        const char* text;
    };
    const auto figures = [](bool compressed, std::optional<int> opus, std::optional<CodecFigures::Vp8> vp8) {
        CodecFigures f;
        f.compressed = compressed;
        f.opus_kbit_per_s = opus;
        f.vp8 = vp8;
        return f;
    };
    // Rates are rounded for display: 14.6 fps becomes 15, 410.4 stays 410 kbit/s, and 12345 kbit/s
    // is shown as 12.3 Mbit/s. A form with no figures yet is still named, just without numbers.
    const std::vector<Case> cases = {
        {figures(false, {}, {}), "original format"},
        {figures(true, {}, {}), "Opus · VP8"},
        {figures(true, 24, CodecFigures::Vp8{480, 360, 14.6, 410.4}), "Opus 24 kbit/s · VP8 480x360 15 fps 410 kbit/s"},
        {figures(true, 10, {}), "Opus 10 kbit/s · VP8"},
        {figures(true, {}, CodecFigures::Vp8{640, 480, 30, 12345}), "Opus · VP8 640x480 30 fps 12.3 Mbit/s"},
        // Figures without the peer's word are not shown as compressed.
        {figures(false, 24, {}), "original format"},
    };
    for (const Case& c : cases) EXPECT_EQ(codec_figure_text(c.figures).toStdString(), c.text);
}

// A tone through the encoder and decoder, 20 ms at a time.
std::vector<float> tone_frame(int index, double hz = 440.0) {
    std::vector<float> out(OpusVoiceEncoder::FRAME_SAMPLES);
    for (size_t i = 0; i < out.size(); ++i) {
        // Time is counted from the start of the tone, not of the frame, so successive frames join
        // smoothly. A 20 ms frame holds 8.8 cycles of 440 Hz; restarting the phase each time would
        // put a jump at every border.
        const double t = double(index * OpusVoiceEncoder::FRAME_SAMPLES + int(i)) / VOICE_SAMPLE_RATE;
        out[i] = float(0.4 * std::sin(2 * std::numbers::pi * hz * t));
    }
    return out;
}

double rms(const std::vector<float>& s) {
    double sum = 0;
    for (float v : s) sum += double(v) * v;
    // An empty input gives 0 instead of a division by zero.
    return s.empty() ? 0 : std::sqrt(sum / double(s.size()));
}

TEST(OpusVoice, ATonePassesAtEveryBitrateTheLinkMayAskFor) {
    for (const int bitrate : {32000, 16000, 10000}) {
        SCOPED_TRACE(bitrate);
        // A new pair for each bitrate, since both ends carry state from frame to frame and one
        // rate must not colour the next.
        OpusVoiceEncoder encoder;
        OpusVoiceDecoder decoder;
        encoder.set_bitrate(bitrate);
        EXPECT_EQ(encoder.bitrate(), bitrate);
        long long bytes = 0;
        std::vector<float> heard;
        for (int i = 0; i < 100; ++i) {  // two seconds
            const QByteArray packet = encoder.encode(tone_frame(i));
            ASSERT_FALSE(packet.isEmpty());
            bytes += packet.size();
            const std::vector<float> out = decoder.decode(packet);
            ASSERT_EQ(out.size(), size_t(OpusVoiceEncoder::FRAME_SAMPLES));
            // Only the second half is kept, so the codec's start does not affect the level and
            // pitch measured below. That leaves 50 frames of 20 ms, one second of sound.
            if (i >= 50) heard.insert(heard.end(), out.begin(), out.end());
        }
        // The rate asked for, within what Opus's own rate control allows itself.
        const double kbit = double(bytes) * 8 / 2.0 / 1000.0;
        // At 16000 the accepted range is 4.8 to 20.8 kbit/s; the wide lower bound allows for a
        // steady tone needing fewer bits than speech.
        EXPECT_LT(kbit, bitrate / 1000.0 * 1.3);
        EXPECT_GT(kbit, bitrate / 1000.0 * 0.3);
        // The tone's level arrives (a 0.4 sine has an RMS of 0.28).
        EXPECT_NEAR(rms(heard), 0.28, 0.06);
        // Its pitch: zero crossings of 440 Hz over a second.
        int crossings = 0;
        // Each comparison of signs adds 0 or 1. A sine crosses zero twice per cycle, so one second
        // of 440 Hz gives about 880 crossings, and half of that is the pitch.
        for (size_t i = 1; i < heard.size(); ++i) crossings += (heard[i - 1] < 0) != (heard[i] < 0);
        EXPECT_NEAR(crossings / 2.0, 440.0, 15.0);
    }
}

TEST(OpusVoice, LostFramesAreConcealedAndGarbageIsRefused) {
    OpusVoiceEncoder encoder;
    OpusVoiceDecoder decoder;
    // Concealment continues from what was decoded before, so the decoder first hears 20 frames of
    // the tone.
    for (int i = 0; i < 20; ++i) decoder.decode(encoder.encode(tone_frame(i)));
    // The decoder's guess carries the voice on for a moment rather than falling silent.
    const std::vector<float> guess = decoder.conceal();
    ASSERT_EQ(guess.size(), size_t(OpusVoiceEncoder::FRAME_SAMPLES));
    EXPECT_GT(rms(guess), 0.05);
    // Frames of the wrong length are not encoded; bytes that are no Opus packet give nothing.
    EXPECT_TRUE(encoder.encode(std::vector<float>(100, 0.f)).isEmpty());
    for (const QByteArray& bad : {QByteArray(), QByteArray(2000, 'x'), bytes({0xFF, 0xFF, 0xFF})}) {
        // The size in the message tells the three inputs apart: 0, 2000 or 3 bytes.
        EXPECT_TRUE(decoder.decode(bad).empty()) << bad.size();
    }
    // And the decoder goes on.
    EXPECT_EQ(decoder.decode(encoder.encode(tone_frame(21))).size(), size_t(OpusVoiceEncoder::FRAME_SAMPLES));
}

}  // namespace
