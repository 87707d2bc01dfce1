// AudioPlayback: fitting received chunks into blocks, the cap, the callback's reserve,
// the speaker lookup and, through the test PulseAudio daemon, real playback.

#include "devices/hardware_manager.h"
#include "media/audio_playback.h"
#include "tests/support/audio_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <stdexcept>

using namespace audio_test;
using testing_support::ConsoleLog;
using testing_support::wait_until;

namespace {

constexpr int FRAMES = 960;

// n samples that all have the value v.
QByteArray samples_of(float v, int n) { return float_bytes(std::vector<float>(static_cast<size_t>(n), v)); }

// The queued blocks as sample vectors (the playback thread is not running).
std::vector<std::vector<float>> queued(AudioPlayback& p) {
    std::lock_guard guard(p.lock);
    std::vector<std::vector<float>> out;
    for (const QByteArray& b : p.audio_queue) out.push_back(float_samples(b));
    return out;
}

// A playback with "No Speaker": no PortAudio is touched, the queue works all the same.
struct Silent {
    HardwareManager hw{true};
    AudioPlayback playback{hw};
};

TEST(AudioPlaybackQueue, AddAudioFitsEachChunkIntoOneBlock) {
    struct Case {
        const char* what;
        int bytes;
        int kept_samples;  // samples of the chunk found at the start of the block; -1: nothing queued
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
        Silent s;
        QByteArray chunk(c.bytes, '\0');
        // Sample i holds i + 1, so position, padding and cut are all visible.
        for (int i = 0; i < c.bytes / 4; ++i) {
            const float v = float(i + 1);
            std::memcpy(chunk.data() + i * 4, &v, 4);
        }
        if (c.throws) {
            EXPECT_THROW(s.playback.add_audio(chunk), std::invalid_argument);
        } else {
            EXPECT_NO_THROW(s.playback.add_audio(chunk));
        }
        const auto blocks = queued(s.playback);
        if (c.kept_samples < 0) {
            EXPECT_TRUE(blocks.empty());
            continue;
        }
        ASSERT_EQ(blocks.size(), 1u);
        ASSERT_EQ(blocks[0].size(), size_t(FRAMES));
        for (int i = 0; i < FRAMES; ++i) {
            const float expected = i < c.kept_samples ? float(i + 1) : 0.0f;
            ASSERT_EQ(blocks[0][size_t(i)], expected) << "sample " << i;
        }
    }
}

TEST(AudioPlaybackQueue, KeepsTheTwelveNewestBlocks) {
    Silent s;
    for (int i = 0; i < 15; ++i) s.playback.add_audio(samples_of(float(i), FRAMES));
    const auto blocks = queued(s.playback);
    ASSERT_EQ(blocks.size(), 12u);
    for (size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(blocks[i].front(), float(i + 3));
    EXPECT_EQ(s.playback.blocks_added, 15);
    EXPECT_EQ(s.playback.blocks_dropped, 3);
}

TEST(AudioPlaybackQueue, CallbackLeavesAReserveOfThreeBlocks) {
    Silent s;
    for (int i = 1; i <= 3; ++i) s.playback.add_audio(samples_of(float(i), FRAMES));

    std::vector<float> out(FRAMES, 99.0f);
    s.playback._fill_output(out.data(), FRAMES);
    EXPECT_EQ(out, std::vector<float>(FRAMES, 0.0f)) << "three queued blocks: silence";
    EXPECT_EQ(queued(s.playback).size(), 3u);
    EXPECT_EQ(s.playback.blocks_played, 0);

    s.playback.add_audio(samples_of(4.0f, FRAMES));
    s.playback._fill_output(out.data(), FRAMES);
    EXPECT_EQ(out, std::vector<float>(FRAMES, 1.0f)) << "four queued blocks: the oldest is played";
    const auto left = queued(s.playback);
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left.front().front(), 2.0f);
    EXPECT_EQ(s.playback.blocks_played, 1);

    // Back at the reserve: silence again.
    s.playback._fill_output(out.data(), FRAMES);
    EXPECT_EQ(out, std::vector<float>(FRAMES, 0.0f));
}

// n blocks whose samples all have the given level.
std::deque<QByteArray> blocks_at(const std::vector<float>& levels) {
    std::deque<QByteArray> queue;
    for (float level : levels) queue.push_back(samples_of(level, FRAMES));
    return queue;
}

TEST(AudioPlaybackQueue, OnlyABacklogLastingASecondIsTrimmed) {
    struct Case {
        const char* what;
        std::vector<int> depths;  // blocks queued at each callback, in order
        int trimmed;
    };
    auto repeat = [](int depth, int times) { return std::vector<int>(size_t(times), depth); };
    auto join = [](std::vector<int> a, const std::vector<int>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {"reserve, block and one of jitter: never", repeat(5, 200), 0},
        {"one more for just under a second", repeat(6, 16), 0},
        {"one more for a second", repeat(6, 17), 1},
        {"for two seconds", repeat(6, 34), 2},
        {"full queue for a second", repeat(12, 17), 1},
        {"a callback without backlog starts the count again", join(join(repeat(6, 16), {5}), repeat(6, 16)), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int backlog_callbacks = 0;
        int trimmed = 0;
        for (int depth : c.depths) {
            std::deque<QByteArray> queue = blocks_at(std::vector<float>(size_t(depth), 0.25f));
            if (trim_lasting_backlog(queue, backlog_callbacks)) {
                ++trimmed;
                EXPECT_EQ(queue.size(), size_t(depth - 1));
            } else {
                EXPECT_EQ(queue.size(), size_t(depth));
            }
        }
        EXPECT_EQ(trimmed, c.trimmed);
    }
}

TEST(AudioPlaybackQueue, TrimDropsTheQuietestBlockAndKeepsTheOrder) {
    std::deque<QByteArray> queue = blocks_at({0.5f, 0.0f, 0.1f, -0.6f, 0.0f, 0.3f, 0.7f});
    // A block's loudness is its peak: a loud sample among quiet ones makes it loud.
    float loud_tail = -0.9f;
    std::memcpy(queue[5].data() + (FRAMES - 1) * 4, &loud_tail, 4);
    auto levels = [&] {
        std::vector<float> out;
        for (const QByteArray& b : queue) out.push_back(float_samples(b).front());
        return out;
    };
    const std::vector<std::vector<float>> after = {
        {0.5f, 0.1f, -0.6f, 0.0f, 0.3f, 0.7f},  // the older of the two silent blocks
        {0.5f, 0.1f, -0.6f, 0.3f, 0.7f},        // then the other
        {0.5f, -0.6f, 0.3f, 0.7f},              // then the quietest sound
    };
    for (const std::vector<float>& expected : after) {
        int backlog_callbacks = BACKLOG_CALLBACKS_TO_TRIM - 1;
        if (queue.size() <= size_t(BACKLOG_ABOVE_BLOCKS)) queue.push_back(samples_of(0.8f, FRAMES));
        ASSERT_TRUE(trim_lasting_backlog(queue, backlog_callbacks));
        std::vector<float> got = levels();
        if (got.size() > expected.size()) got.resize(expected.size());  // the loud block pushed to keep a backlog
        EXPECT_EQ(got, expected);
    }
}

// The start of a call as it happens: the playback's silent reserve, then a burst of the
// sound that piled up while the window was busy, then a block per callback. Without the
// trim the queue would stay nine blocks deep (half a second of delay) for the whole call.
TEST(AudioPlaybackQueue, BacklogAtTheStartOfACallShrinksBackToTheReserve) {
    Silent s;
    int added = 0;
    int loud_added = 0;
    // Block k: sample 0 carries k (to check the order), every fourth block is a pause.
    auto add_next = [&] {
        ++added;
        const bool pause = added % 4 == 0;
        std::vector<float> samples(FRAMES, pause ? 0.01f : 0.5f);
        samples[0] = pause ? 0.0f : float(added) / 1000.0f;
        samples[1] = float(added) / 1000.0f * (pause ? 0.01f : 1.0f);
        loud_added += pause ? 0 : 1;
        s.playback.add_audio(float_bytes(samples));
    };
    for (int i = 0; i < MIN_BLOCKS_TO_PLAY; ++i) s.playback.add_audio(samples_of(0.0f, FRAMES));
    std::vector<float> out(FRAMES);
    s.playback._fill_output(out.data(), FRAMES);
    for (int i = 0; i < 6; ++i) add_next();

    std::vector<int> played;
    int loud_played = 0;
    for (int tick = 0; tick < 300; ++tick) {
        add_next();
        s.playback._fill_output(out.data(), FRAMES);
        if (out[2] != 0.0f) {  // not a silent block
            played.push_back(int(std::lround(std::fabs(out[1]) * 1000.0f / (out[2] > 0.1f ? 1.0f : 0.01f))));
            loud_played += out[2] > 0.1f ? 1 : 0;
        }
    }
    const auto left = queued(s.playback);
    EXPECT_LE(left.size(), size_t(BACKLOG_ABOVE_BLOCKS)) << "the queue stays deep";
    EXPECT_GE(s.playback.blocks_trimmed, 3);
    EXPECT_TRUE(std::is_sorted(played.begin(), played.end())) << "blocks played out of order";
    int loud_left = 0;
    for (const auto& b : left) loud_left += b[2] > 0.1f ? 1 : 0;
    EXPECT_EQ(loud_played + loud_left, loud_added) << "a trim dropped sound while a pause was queued";
    // Every block, the silent reserve's included, was played, dropped or is still queued.
    EXPECT_EQ(s.playback.blocks_played + int(left.size()) + s.playback.blocks_trimmed, added + MIN_BLOCKS_TO_PLAY);
}

TEST(AudioPlaybackQueue, BlockIsFittedToTheBufferPortAudioAsksFor) {
    const std::optional<QByteArray> block = samples_of(5.0f, FRAMES);
    std::vector<float> longer(1000, 99.0f);
    write_block(longer.data(), longer.size(), block);
    EXPECT_EQ(std::vector<float>(longer.begin(), longer.begin() + FRAMES), std::vector<float>(FRAMES, 5.0f));
    EXPECT_EQ(std::vector<float>(longer.begin() + FRAMES, longer.end()), std::vector<float>(40, 0.0f));

    std::vector<float> shorter(500, 99.0f);
    write_block(shorter.data(), shorter.size(), block);
    EXPECT_EQ(shorter, std::vector<float>(500, 5.0f));
}

TEST(AudioPlayback, NoSpeakerIdlesAndStopDiscardsTheQueue) {
    ConsoleLog log;
    Silent s;
    EXPECT_TRUE(log.contains("⚠ AudioPlayback: no speaker selected"));
    EXPECT_FALSE(s.playback.speaker_idx.has_value());
    for (int i = 0; i < 5; ++i) s.playback.add_audio(samples_of(1.0f, FRAMES));
    s.playback.start();
    ASSERT_TRUE(wait_until([&] { return log.contains("AudioPlayback: no speaker — thread idle"); }, 10000));
    EXPECT_TRUE(s.playback.isRunning());
    s.playback.stop();
    EXPECT_TRUE(s.playback.isFinished());
    EXPECT_TRUE(queued(s.playback).empty());
}

TEST(AudioPlayback, StopBeforeTheThreadHasBegunStillEndsIt) {
    Silent s;
    s.playback.start();
    s.playback.stop();
    EXPECT_TRUE(s.playback.isFinished());
}

TEST(AudioPlayback, OutputStreamThatCannotOpenLeavesTheThreadIdle) {
    PortAudioSession session;
    ConsoleLog log;
    Silent s;
    s.playback.speaker_idx = Pa_GetDeviceCount() + 7;  // a device that does not exist
    s.playback.start();
    const QString expected = QStringLiteral("AudioPlayback error: %1").arg(Pa_GetErrorText(paInvalidDevice));
    ASSERT_TRUE(wait_until([&] { return log.contains(expected); }, 10000)) << log.lines().join("\n").toStdString();
    EXPECT_TRUE(s.playback.isRunning()) << "idle until stopped";
    s.playback.add_audio(samples_of(1.0f, FRAMES));  // still queued, up to the cap
    EXPECT_EQ(queued(s.playback).size(), size_t(MIN_BLOCKS_TO_PLAY) + 1);
    s.playback.stop();
    EXPECT_TRUE(s.playback.isFinished());
    EXPECT_FALSE(log.contains("✓✓✓ Audio playback stream ACTIVE ✓✓✓"));
}

// --- through the test PulseAudio daemon -------------------------------------------------

class AudioPlaybackDevice : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(devices.problem().isEmpty()) << devices.problem().toStdString();
        hw.detect_speakers();
    }
    PrivateAudioDevices devices;  // before any use of PortAudio
    HardwareManager hw{true};
};

TEST_F(AudioPlaybackDevice, SpeakerFoundByNameOrTheDefaultDevice) {
    {
        ConsoleLog log;
        hw.select_speaker(TEST_SPEAKER);
        ASSERT_EQ(hw.selected_speaker, TEST_SPEAKER) << "detected: " << hw.speakers.join(", ").toStdString();
        AudioPlayback p(hw);
        ASSERT_TRUE(p.speaker_idx.has_value());
        EXPECT_TRUE(log.contains(QStringLiteral("✓ Speaker: device %1 (vostrel_spk_b)").arg(*p.speaker_idx)))
            << log.lines().join("\n").toStdString();
    }
    {
        ConsoleLog log;
        hw.speakers.append("Unplugged USB speaker");
        hw.selected_speaker = "Unplugged USB speaker";
        AudioPlayback p(hw);
        PortAudioSession session;
        EXPECT_EQ(p.speaker_idx, Pa_GetDefaultOutputDevice());
        EXPECT_TRUE(
            log.contains(QStringLiteral("✓ Speaker: using default output device %1").arg(Pa_GetDefaultOutputDevice())));
    }
}

TEST_F(AudioPlaybackDevice, PlaysQueuedBlocksOnTheSpeaker) {
    hw.select_speaker(TEST_SPEAKER);
    ConsoleLog log;
    MonitorRecorder recorder(devices.speaker_monitor());
    ASSERT_TRUE(recorder.wait_for_first_samples());
    AudioPlayback playback(hw);
    playback.start();
    ASSERT_TRUE(wait_until([&] { return log.contains("✓✓✓ Audio playback stream ACTIVE ✓✓✓"); }, 10000))
        << log.lines().join("\n").toStdString();

    // About two seconds of tone, handed over as a receiver would: keep some blocks queued,
    // but no lasting backlog (that would be trimmed).
    long long next_sample = 0;
    const int total_blocks = 35;
    int added = 0;
    const bool fed = wait_until(
        [&] {
            while (added < total_blocks) {
                {
                    std::lock_guard guard(playback.lock);
                    if (playback.audio_queue.size() >= size_t(BACKLOG_ABOVE_BLOCKS)) break;
                }
                playback.add_audio(float_bytes(sine(440.0, AudioPlayback::SAMPLE_RATE, next_sample, FRAMES)));
                next_sample += FRAMES;
                ++added;
            }
            return added == total_blocks;
        },
        30000);
    ASSERT_TRUE(fed);
    // Every block but the reserve is played; then let the monitor catch up.
    ASSERT_TRUE(wait_until([&] { return playback.blocks_played >= total_blocks + MIN_BLOCKS_TO_PLAY - 3; }, 30000));
    std::vector<float> heard;
    ASSERT_TRUE(wait_until(
        [&] {
            heard = loud_part(recorder.samples(), MonitorRecorder::RATE);
            return heard.size() >= size_t(MonitorRecorder::RATE);  // a second of it at least
        },
        30000))
        << "loud samples recorded: " << heard.size();
    playback.stop();

    EXPECT_NEAR(zero_crossing_frequency(heard, MonitorRecorder::RATE), 440.0, 5.0);
    EXPECT_GT(tone_share(heard, MonitorRecorder::RATE, 440.0), 0.8);
    EXPECT_NEAR(rms(heard), 0.5 / std::sqrt(2.0), 0.1);
}

}  // namespace
