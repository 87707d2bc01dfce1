// The original form's 16 kHz blocks to and from the call's sound: tones in the pass band
// come through at their level and phase, tones that would fold back or images that would
// whistle are gone, pieces of any length join without a seam, and received chunks of
// every shape become one block of sound or nothing.

#include "media/voice_format.h"
#include "media/voice_resampler.h"
#include "tests/support/audio_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

using audio_test::sine;

constexpr int HIGH = VOICE_SAMPLE_RATE;
constexpr int LOW = ORIGINAL_VOICE_RATE;
constexpr int FACTOR = ORIGINAL_RATE_FACTOR;
static_assert(FACTOR == 3, "the cases below are made for 48 and 16 kHz");
// The filter's delay, in samples of the higher rate (half its length).
constexpr long long DELAY = 60;
// Output samples from here on have the filter full of signal.
constexpr size_t SETTLED = 200;

double rms(const std::vector<float>& v, size_t from) {
    double sum = 0.0;
    for (size_t i = from; i < v.size(); ++i) sum += double(v[i]) * v[i];
    return std::sqrt(sum / double(v.size() - from));
}

// The largest difference from `expected` from sample `from` on.
double worst_error(const std::vector<float>& got, const std::vector<float>& expected, size_t from) {
    double worst = 0.0;
    for (size_t i = from; i < std::min(got.size(), expected.size()); ++i) worst = std::max(worst, std::abs(double(got[i]) - expected[i]));
    return worst;
}

TEST(VoiceDownsampler, SpeechTonesKeepLevelAndPhaseAndWhatWouldFoldBackIsGone) {
    struct Case {
        double hz;
        bool passes;
    };
    // 10 and 20 kHz would land on 6 and 4 kHz at 16 kHz, right in the voice.
    const Case cases[] = {{200, true}, {1000, true}, {3400, true}, {6000, true}, {10000, false}, {13000, false}, {20000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz");
        VoiceDownsampler down(FACTOR);
        const std::vector<float> out = down.process(sine(c.hz, HIGH, 0, HIGH / 2, 0.5f));
        ASSERT_EQ(out.size(), size_t(LOW / 2));
        if (c.passes) {
            // Output n is input 3n − DELAY: the same tone, sampled at 16 kHz.
            std::vector<float> expected(out.size());
            for (size_t n = 0; n < out.size(); ++n) {
                expected[n] = 0.5f * float(std::sin(2.0 * M_PI * c.hz * double(3 * (long long)n - DELAY) / HIGH));
            }
            EXPECT_LT(worst_error(out, expected, SETTLED), 0.01);
        } else {
            EXPECT_LT(rms(out, SETTLED), 0.5 / std::sqrt(2.0) * 0.003) << "at least 50 dB down";
        }
    }
}

TEST(VoiceUpsampler, SpeechTonesComeThroughWithoutImages) {
    for (const double hz : {200.0, 1000.0, 3400.0, 6000.0}) {
        SCOPED_TRACE(testing::Message() << hz << " Hz");
        VoiceUpsampler up(FACTOR);
        const std::vector<float> out = up.process(sine(hz, LOW, 0, LOW / 2, 0.5f));
        ASSERT_EQ(out.size(), size_t(HIGH / 2));
        // An image (16 kHz − f, 16 kHz + f, …) left in would show as a difference from
        // the pure tone as large as the image itself.
        std::vector<float> expected(out.size());
        for (size_t m = 0; m < out.size(); ++m) expected[m] = 0.5f * float(std::sin(2.0 * M_PI * hz * double((long long)m - DELAY) / HIGH));
        EXPECT_LT(worst_error(out, expected, 3 * SETTLED), 0.01);
    }
}

TEST(VoiceResampler, PiecesOfAnyLengthGiveWhatTheWholeGives) {
    const std::vector<float> high = sine(1234.0, HIGH, 0, 9000, 0.4f);
    const std::vector<float> low = sine(1234.0, LOW, 0, 3000, 0.4f);
    VoiceDownsampler whole_down(FACTOR);
    VoiceUpsampler whole_up(FACTOR);
    const std::vector<float> down_whole = whole_down.process(high);
    const std::vector<float> up_whole = whole_up.process(low);
    for (const size_t piece : {size_t(1), size_t(2), size_t(7), size_t(160), size_t(961)}) {
        SCOPED_TRACE(testing::Message() << "pieces of " << piece);
        VoiceDownsampler down(FACTOR);
        VoiceUpsampler up(FACTOR);
        std::vector<float> down_pieces, up_pieces;
        for (size_t at = 0; at < high.size(); at += piece) {
            const auto part = down.process(std::span(high).subspan(at, std::min(piece, high.size() - at)));
            down_pieces.insert(down_pieces.end(), part.begin(), part.end());
        }
        for (size_t at = 0; at < low.size(); at += piece) {
            const auto part = up.process(std::span(low).subspan(at, std::min(piece, low.size() - at)));
            up_pieces.insert(up_pieces.end(), part.begin(), part.end());
        }
        EXPECT_EQ(down_pieces, down_whole);
        EXPECT_EQ(up_pieces, up_whole);
    }
}

TEST(VoiceResampler, AResetForgetsWhatCameBefore) {
    const std::vector<float> loud = sine(500.0, HIGH, 0, 960, 0.9f);
    const std::vector<float> next = sine(700.0, HIGH, 0, 960, 0.2f);
    VoiceDownsampler used(FACTOR), fresh(FACTOR);
    used.process(loud);
    used.reset();
    EXPECT_EQ(used.process(next), fresh.process(next));
    VoiceUpsampler used_up(FACTOR), fresh_up(FACTOR);
    used_up.process(loud);
    used_up.reset();
    EXPECT_EQ(used_up.process(next), fresh_up.process(next));
}

TEST(OriginalBlockDecoder, EachChunkBecomesOneBlockOfSoundOrNothing) {
    struct Case {
        const char* what;
        int bytes;
        int kept_samples;  // samples of the chunk found at the start of the block; -1: nothing
        bool throws;
    };
    const Case cases[] = {
        {"exact block", 3840, 960, false},
        {"short chunk padded with zeros", 2000, 500, false},
        {"long chunk cut to its first 960 samples", 8000, 960, false},
        {"not a whole number of samples", 3842, -1, true},
        {"empty chunk", 0, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray chunk(c.bytes, '\0');
        // Sample i holds i + 1, so position, padding and cut are all visible.
        for (int i = 0; i < c.bytes / 4; ++i) {
            const float v = float(i + 1);
            std::memcpy(chunk.data() + i * 4, &v, 4);
        }
        OriginalBlockDecoder decoder;
        if (c.throws) {
            EXPECT_THROW(fit_audio_block(chunk, ORIGINAL_BLOCK_SAMPLES), std::invalid_argument);
            EXPECT_THROW(decoder.decode(chunk), std::invalid_argument);
            continue;
        }
        const std::optional<QByteArray> block = fit_audio_block(chunk, ORIGINAL_BLOCK_SAMPLES);
        const std::vector<float> sound = decoder.decode(chunk);
        if (c.kept_samples < 0) {
            EXPECT_FALSE(block.has_value());
            EXPECT_TRUE(sound.empty());
            continue;
        }
        ASSERT_TRUE(block.has_value());
        ASSERT_EQ(block->size(), 3840);
        for (int i = 0; i < ORIGINAL_BLOCK_SAMPLES; ++i) {
            float v = 0.0f;
            std::memcpy(&v, block->constData() + i * 4, 4);
            ASSERT_EQ(v, i < c.kept_samples ? float(i + 1) : 0.0f) << "sample " << i;
        }
        EXPECT_EQ(sound.size(), size_t(ORIGINAL_BLOCK_SAMPLES * FACTOR)) << "60 ms at the call's rate";
    }
}

// A tone sent as the original form's blocks is the same tone at the call's rate, one
// block after another without a click at the joins.
TEST(OriginalBlockDecoder, BlocksOfATonePlayAsOneTone) {
    OriginalBlockDecoder decoder;
    std::vector<float> heard;
    for (int k = 0; k < 10; ++k) {
        const std::vector<float> block = sine(440.0, LOW, k * 960LL, 960, 0.5f);
        const auto sound = decoder.decode(QByteArrayView(reinterpret_cast<const char*>(block.data()), 3840));
        heard.insert(heard.end(), sound.begin(), sound.end());
    }
    std::vector<float> expected(heard.size());
    for (size_t m = 0; m < heard.size(); ++m) expected[m] = 0.5f * float(std::sin(2.0 * M_PI * 440.0 * double((long long)m - DELAY) / HIGH));
    EXPECT_LT(worst_error(heard, expected, 3 * SETTLED), 0.01);
}

}  // namespace
