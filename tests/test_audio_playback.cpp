// AudioPlayback: blocks handed over from another thread, the thread's life, the speaker lookup on the playback thread
// and, through the test PulseAudio daemon, real playback.

#include "devices/hardware_manager.h"
#include "media/audio_playback.h"
#include "media/voice_format.h"
#include "media/voice_processor.h"
#include "platform/portaudio_session.h"
#include "tests/support/audio_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <iostream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

using namespace audio_test;
using testing_support::ConsoleLog;
using testing_support::wait_until;

namespace {

constexpr int FRAMES = PlayoutBuffer::BLOCK_SAMPLES;  // 60 ms

// n samples that all have the value v.
std::vector<float> samples_of(float v, int n) { return std::vector<float>(static_cast<size_t>(n), v); }

// A playback with "No Speaker": no PortAudio is touched, the playout buffer works all the same.
struct Silent {
    AudioPlayback playback{NO_SPEAKER};
    std::shared_ptr<PlayoutStream> voice = playback.add_stream();
};

// The reader hands blocks over from its own thread while the output callback pulls: every
// block is played, in order, and the counters add up. Block k holds the level 0.25 + k/1000
// throughout, so any sample tells which block it came from.
TEST(AudioPlaybackQueue, BlocksAddedFromAnotherThreadArePlayedInOrder) {
    Silent s;
    constexpr int BLOCKS = 200;
    auto level_of = [](int k) { return 0.25f + float(k) / 1000.0f; };
    std::atomic<int> added{0};
    auto buffered_ms = [&] { return s.voice->playout_figures().buffered_ms; };
    std::thread reader([&] {
        for (int k = 0; k < BLOCKS; ++k) {
            while (buffered_ms() > 500.0) std::this_thread::yield();  // stay clear of the cap
            s.voice->add_samples(samples_of(level_of(k), FRAMES));
            added = k + 1;
        }
    });
    std::vector<float> heard;
    std::vector<float> out(AudioPlayback::FRAMES_PER_BUFFER);
    while (added < BLOCKS || buffered_ms() > 0.0) {
        if (added < BLOCKS && buffered_ms() < 100.0) {  // the sender is ahead of the output, as in a call
            std::this_thread::yield();
            continue;
        }
        s.playback._fill_output(out.data(), static_cast<unsigned long>(out.size()));
        for (float v : out) {
            if (v >= level_of(0) - 1e-4f) heard.push_back(v);
        }
    }
    reader.join();
    EXPECT_EQ(s.voice->blocks_added, BLOCKS);
    EXPECT_EQ(s.voice->blocks_dropped, 0);
    std::vector<bool> seen(BLOCKS, false);
    float newest = 0.0f;
    for (float v : heard) {
        // Cross-fades of the time-scaling blend neighbours; nothing goes further back.
        ASSERT_GE(v, newest - 1.5e-3f) << "sound played out of order";
        newest = std::max(newest, v);
        const long k = std::lround((v - level_of(0)) * 1000.0f);
        if (k >= 0 && k < BLOCKS && std::abs(v - level_of(int(k))) < 1e-5f) seen[size_t(k)] = true;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0) << "a block was never heard";
    EXPECT_EQ(s.voice->playout_figures().samples_consumed, BLOCKS * FRAMES) << "every received sample taken out";
    EXPECT_EQ(s.voice->blocks_played, BLOCKS);
}

TEST(AudioPlayback, NoSpeakerIdlesAndStopDiscardsTheQueue) {
    ConsoleLog log;
    Silent s;
    EXPECT_TRUE(log.contains("⚠ AudioPlayback: no speaker selected"));
    for (int i = 0; i < 5; ++i) s.voice->add_samples(samples_of(1.0f, FRAMES));
    EXPECT_GT(s.voice->playout_figures().buffered_ms, 5 * 60.0 - 1);
    s.playback.start();
    ASSERT_TRUE(wait_until([&] { return log.contains("AudioPlayback: no speaker — thread idle"); }, 10000));
    EXPECT_FALSE(s.playback.speaker_idx.has_value());
    EXPECT_TRUE(s.playback.isRunning());
    s.playback.stop_and_wait();
    EXPECT_TRUE(s.playback.isFinished());
    EXPECT_EQ(s.voice->playout_figures().buffered_ms, 0.0);
}

TEST(AudioPlayback, StopBeforeTheThreadHasBegunStillEndsIt) {
    Silent s;
    s.playback.start();
    s.playback.stop_and_wait();
    EXPECT_TRUE(s.playback.isFinished());
}

// The way an owner that must not wait ends the thread: request the stop, collect it later.
TEST(AudioPlayback, RequestingAStopEndsTheThread) {
    Silent s;
    s.playback.start();
    s.playback.request_stop();
    ASSERT_TRUE(wait_until([&] { return s.playback.isFinished(); }, 10000));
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
    s.voice->add_samples(samples_of(1.0f, FRAMES));  // still taken
    EXPECT_EQ(s.voice->blocks_added, 1);
    s.playback.stop_and_wait();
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
        AudioPlayback p(hw.selected_speaker);
        EXPECT_TRUE(log.lines().isEmpty()) << "the constructor touches no device";
        p.start();
        ASSERT_TRUE(wait_until([&] { return p.speaker_tried.load(); }, 10000));
        ASSERT_TRUE(p.speaker_idx.has_value());
        EXPECT_TRUE(log.contains(QStringLiteral("✓ Speaker: device %1 (vostrel_spk_b)").arg(*p.speaker_idx)))
            << log.lines().join("\n").toStdString();
    }
    {
        ConsoleLog log;
        hw.speakers.append("Unplugged USB speaker");
        hw.selected_speaker = "Unplugged USB speaker";
        AudioPlayback p(hw.selected_speaker);
        p.start();
        ASSERT_TRUE(wait_until([&] { return p.speaker_tried.load(); }, 10000));
        PortAudioSession session;
        EXPECT_EQ(p.speaker_idx, Pa_GetDefaultOutputDevice());
        EXPECT_TRUE(
            log.contains(QStringLiteral("✓ Speaker: using default output device %1").arg(Pa_GetDefaultOutputDevice())));
    }
}

// Under a sanitizer every sample passes through instrumented code while ctest runs two
// tests at a time. Those runs are there for memory and threads: less of the tone is asked
// for, and the gap is printed there and checked in the plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool REAL_TIME_BUILD = false;
#else
constexpr bool REAL_TIME_BUILD = true;
#endif

// A tone handed over block by block at the sender's pace, from a thread of its own as the
// reader does, comes out of the speaker whole: no gap, the right pitch and level, through
// a short output path.
//
// On two busy cores the sound server itself now and then runs dry for a few tens of
// milliseconds, whatever the playback gave it (PortAudio's underflow flag cannot tell
// this apart: through PulseAudio's ALSA plugin it is raised in runs that sound whole). An
// attempt with a gap is therefore played again, up to three times; a fault of the
// playback (blocks lost, the buffer starving, a wrong pitch) shows in every attempt.
TEST_F(AudioPlaybackDevice, PlaysBlocksOnTheSpeakerWithoutGaps) {
    hw.select_speaker(TEST_SPEAKER);
    const double wanted_s = REAL_TIME_BUILD ? 2.5 : 1.5;
    constexpr int ATTEMPTS = 3;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        SCOPED_TRACE(testing::Message() << "attempt " << attempt);
        ConsoleLog log;
        MonitorRecorder recorder(devices.speaker_monitor());
        ASSERT_TRUE(recorder.wait_for_first_samples());
        AudioPlayback playback(hw.selected_speaker);
        const std::shared_ptr<PlayoutStream> voice = playback.add_stream();
        playback.start();
        ASSERT_TRUE(wait_until([&] { return log.contains("✓✓✓ Audio playback stream ACTIVE ✓✓✓"); }, 10000))
            << log.lines().join("\n").toStdString();
        // A new stream's first callbacks race ahead while the sound server's buffer fills
        // (see device_underflows); a call's stream is open well before its first block
        // comes, and this one waits until they have calmed down, 200 ms without one. A
        // machine too busy for that (an instrumented build beside a compiler) plays anyway.
        const bool calm = wait_until(
            [&, last = -1LL, since = std::chrono::steady_clock::now()]() mutable {
                const long long now_count = playback.device_underflows.load();
                const auto now = std::chrono::steady_clock::now();
                if (now_count != last) {
                    last = now_count;
                    since = now;
                }
                return now - since >= std::chrono::milliseconds(200);
            },
            5000);
        if (!calm) {
            std::cout << "attempt " << attempt << ": the device still ran dry after 5 s ("
                      << playback.device_underflows.load() << " times); playing anyway" << std::endl;
        }

        const int total_blocks = 50;  // three seconds
        std::thread sender([&] {
            auto due = std::chrono::steady_clock::now();
            for (int k = 0; k < total_blocks; ++k) {
                std::this_thread::sleep_until(due);
                voice->add_samples(sine(440.0, VOICE_SAMPLE_RATE, k * FRAMES, FRAMES));
                due += std::chrono::milliseconds(60);
            }
        });
        sender.join();
        ASSERT_TRUE(wait_until([&] { return voice->blocks_played >= total_blocks; }, 30000))
            << "played " << voice->blocks_played;
        const double delay_ms = voice->incoming_delay_ms();
        std::vector<float> heard;
        const bool heard_enough = wait_until(
            [&] {
                heard = loud_part(recorder.samples(), MonitorRecorder::RATE);
                return heard.size() >= size_t(wanted_s * MonitorRecorder::RATE);
            },
            10000);
        playback.stop_and_wait();
        const double gap_ms = longest_gap_ms(heard, MonitorRecorder::RATE);
        const double pitch = zero_crossing_frequency(heard, MonitorRecorder::RATE);
        const bool whole = heard_enough && std::abs(pitch - 440.0) <= 5.0 && (!REAL_TIME_BUILD || gap_ms == 0.0);
        if (!whole && attempt < ATTEMPTS) {
            std::cout << "attempt " << attempt << " not whole: " << double(heard.size()) / MonitorRecorder::RATE
                      << " s of tone heard, the device ran dry " << playback.device_underflows.load()
                      << " times, longest gap " << gap_ms << " ms, pitch " << pitch << " Hz; again" << std::endl;
            continue;
        }

        EXPECT_TRUE(heard_enough) << "loud samples recorded: " << heard.size();
        EXPECT_GT(playback.output_latency_s, 0.0);
        EXPECT_GE(delay_ms, playback.output_latency_s * 1000.0);
        EXPECT_NEAR(pitch, 440.0, 5.0);
        EXPECT_GT(tone_share(heard, MonitorRecorder::RATE, 440.0), 0.8);
        EXPECT_NEAR(rms(heard), 0.5 / std::sqrt(2.0), 0.1);
        if (REAL_TIME_BUILD) {
            EXPECT_EQ(gap_ms, 0.0);
        } else {
            // Under a sanitizer the test's own sender thread is late now and then: the gap
            // is printed, not checked.
            std::cout << "longest gap under the sanitizer: " << gap_ms << " ms (not checked)" << std::endl;
        }
        return;
    }
}

// The output callback hands the echo canceller every buffer it gives the device,
// time-stamped with when it will be heard. A capture loop drains the stage as the
// microphone thread does, each frame stamped as captured 200 ms before it is processed.
// Through PulseAudio's ALSA plugin the callbacks come in bursts, up to seconds apart, and
// between them the newest far-end frame grows old, down to no delay at all: only the
// passes in which a frame just handed over reached the stage tell what the stamps say.
// That frame is heard now or a little later, so the delay is about the capture's age; it
// must at least be half of it (a capture pass may run late on a busy machine).
TEST_F(AudioPlaybackDevice, WhatIsPlayedReachesTheEchoCancellerTimeStamped) {
    hw.select_speaker(TEST_SPEAKER);
    ConsoleLog log;
    auto stage = std::make_shared<VoiceProcessor>(VoiceSettings{true, false, false});
    AudioPlayback playback(hw.selected_speaker);
    playback.voice_processor = stage;
    playback.start();
    ASSERT_TRUE(wait_until([&] { return log.contains("✓✓✓ Audio playback stream ACTIVE ✓✓✓"); }, 10000))
        << log.lines().join("\n").toStdString();

    constexpr int CAPTURE_AGE_MS = 200;
    constexpr int FRESH_PASSES = 3;
    std::atomic<bool> capturing{true};
    std::atomic<int> fresh_passes{0};
    std::atomic<int> smallest_fresh_delay{VoiceProcessor::MAX_DELAY_MS + 1};
    std::atomic<int> largest_delay{-1};
    std::thread capture([&] {
        std::vector<float> frame(VoiceProcessor::FRAME_SAMPLES);
        auto due = std::chrono::steady_clock::now();
        long long taken_before = 0;
        for (int k = 0; capturing; ++k) {
            std::fill(frame.begin(), frame.end(), 0.0f);
            stage->process_capture(frame.data(), frame.size(),
                                   std::chrono::steady_clock::now() - std::chrono::milliseconds(CAPTURE_AGE_MS));
            const long long taken = stage->cost().far_frames;  // this thread's own count
            if (k >= 20) {                                     // once the output runs
                const int delay = stage->last_delay_ms();
                largest_delay = std::max(largest_delay.load(), delay);
                if (taken > taken_before) {
                    smallest_fresh_delay = std::min(smallest_fresh_delay.load(), delay);
                    ++fresh_passes;
                }
            }
            taken_before = taken;
            due += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(due);
        }
    });
    // The device's buffers, silence included, while nothing is queued: a few bursts of them.
    const bool enough = wait_until([&] { return fresh_passes >= FRESH_PASSES; }, 20000);
    capturing = false;
    capture.join();
    playback.stop_and_wait();

    EXPECT_TRUE(enough) << "far-end frames reached the stage in " << fresh_passes << " passes";
    EXPECT_GE(smallest_fresh_delay.load(), CAPTURE_AGE_MS / 2);
    EXPECT_LE(largest_delay.load(), CAPTURE_AGE_MS + int(playback.output_latency_s * 1000.0) + 100);
    EXPECT_EQ(stage->cost().far_dropped, 0);
}

}  // namespace
