// The machine's media engine: one camera open however many take its pictures, released
// when the last lets go and opened afresh for the next; the feed's pictures shared between
// subscribers; one speaker that plays the mix of every voice, and the echo stage that
// hears that mix. Then two calls on one engine, as a ringing call beside an active one
// will be.

#include "call/call.h"
#include "devices/hardware_manager.h"
#include "media/audio_playback.h"
#include "media/device_entry.h"
#include "media/media_engine.h"
#include "media/media_payload.h"
#include "media/microphone_capture.h"
#include "media/microphone_sender.h"
#include "media/voice_processor.h"
#include "net/media_transport.h"
#include "net/peer_socket.h"
#include "tests/support/audio_test_support.h"
#include "tests/support/speech_signal.h"
#include "tests/support/synthetic_camera.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QPointer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using testing_support::wait_until;

namespace {

const QString SYNTHETIC_ENTRY = QStringLiteral("Synthetic Camera [0]");
constexpr auto WAIT = std::chrono::milliseconds(10000);

const auto never = [] { return false; };

// A user of the microphone that keeps every piece it is handed while it wants sound.
class PieceRecorder : public MicrophoneSubscriber {
public:
    std::atomic<bool> muted{false};

    bool wants_sound() const override { return !muted; }
    void take_piece(std::span<const float> piece) override {
        if (muted) return;
        std::lock_guard guard(mutex_);
        pieces_.emplace_back(piece.begin(), piece.end());
    }
    void lose_piece() override {}

    std::vector<std::vector<float>> pieces() const {
        std::lock_guard guard(mutex_);
        return pieces_;
    }
    size_t count() const {
        std::lock_guard guard(mutex_);
        return pieces_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<float>> pieces_;
};

// The share of pieces with sound in them.
double loud_share(const std::vector<std::vector<float>>& pieces) {
    const auto loud = std::count_if(pieces.begin(), pieces.end(), [](const std::vector<float>& piece) {
        return std::any_of(piece.begin(), piece.end(), [](float x) { return std::abs(x) > 0.05f; });
    });
    return pieces.empty() ? 0.0 : double(loud) / double(pieces.size());
}

// Lets deleteLater run for the source threads the engine has let go of.
bool wait_released(const SyntheticCameraInstall& camera) {
    return wait_until(
        [&] {
            QCoreApplication::processEvents();
            return camera.held() == 0;
        },
        30000);
}

TEST(MediaEngineCamera, TwoHoldsShareOneOpenAndTheLastToLetGoReleasesIt) {
    SyntheticCameraInstall camera;
    const std::shared_ptr<MediaEngine> engine = MediaEngine::create();
    MediaEngine::CameraHold first = engine->hold_camera(SYNTHETIC_ENTRY);
    MediaEngine::CameraHold second = engine->hold_camera(SYNTHETIC_ENTRY);
    ASSERT_EQ(first.feed, second.feed) << "one camera, one feed";
    EXPECT_EQ(engine->camera_users(SYNTHETIC_ENTRY), 2);

    const CameraFeed::Info info = first.feed->wait_tried(never);
    ASSERT_TRUE(info.open);
    EXPECT_EQ(info.width, 480);
    EXPECT_EQ(info.height, 360);
    const std::optional<CameraFeed::Picture> a = first.feed->next(0, WAIT, never);
    ASSERT_TRUE(a);
    const std::optional<CameraFeed::Picture> b = second.feed->next(0, WAIT, never);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->number, a->number) << "a picture already there is taken without a read of its own";
    EXPECT_EQ(read_frame_number(b->frame), read_frame_number(a->frame));
    const std::optional<CameraFeed::Picture> later = first.feed->next(a->number, WAIT, never);
    ASSERT_TRUE(later);
    EXPECT_GT(read_frame_number(later->frame).value_or(-1), read_frame_number(a->frame).value_or(-1))
        << "the next one is a fresh read";
    EXPECT_EQ(camera.opened(), 1);

    first.hold.reset();
    EXPECT_EQ(engine->camera_users(SYNTHETIC_ENTRY), 1);
    ASSERT_TRUE(second.feed->next(later->number, WAIT, never)) << "the camera stays open for the other";
    EXPECT_EQ(camera.held(), 1);

    second.hold.reset();
    ASSERT_TRUE(wait_released(camera)) << "the last to let go closes the camera";
    EXPECT_EQ(engine->camera_users(SYNTHETIC_ENTRY), 0);
    EXPECT_FALSE(second.feed->next(later->number + 5, WAIT, never)) << "an ended feed gives nothing, at once";

    // The next user opens it again, with a feed of its own.
    MediaEngine::CameraHold again = engine->hold_camera(SYNTHETIC_ENTRY);
    EXPECT_NE(again.feed, second.feed);
    ASSERT_TRUE(again.feed->wait_tried(never).open);
    ASSERT_TRUE(again.feed->next(0, WAIT, never));
    EXPECT_EQ(camera.opened(), 2);
    again.hold.reset();
    EXPECT_TRUE(wait_released(camera));
}

TEST(MediaEngineCamera, NobodyWaitingMeansNoReads) {
    SyntheticCameraOptions options;
    options.fps = 0;  // a camera that would give as many pictures as it is asked for
    SyntheticCameraInstall camera(options);
    const std::shared_ptr<MediaEngine> engine = MediaEngine::create();
    MediaEngine::CameraHold hold = engine->hold_camera(SYNTHETIC_ENTRY);
    ASSERT_TRUE(hold.feed->wait_tried(never).open);
    ASSERT_TRUE(hold.feed->next(0, WAIT, never));
    const long long reads = hold.feed->reads();
    QThread::msleep(100);
    EXPECT_EQ(hold.feed->reads(), reads) << "the camera is read only for a subscriber that waits";
}

TEST(MediaEngineCamera, CamerasThatDoNotOpenGiveAFeedThatSaysSo) {
    struct Case {
        const char* what;
        QString entry;
        SyntheticCameraOptions options;
        int opens;
    };
    SyntheticCameraOptions silent;
    silent.delivers_frames = false;
    const Case cases[] = {
        {"no camera chosen", NO_CAMERA, {}, 0},
        {"an entry without an index", QStringLiteral("USB Webcam"), {}, 0},
        {"opens, gives no picture, on either backend", SYNTHETIC_ENTRY, silent, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::ConsoleLog log;
        SyntheticCameraInstall camera(c.options);
        const std::shared_ptr<MediaEngine> engine = MediaEngine::create();
        MediaEngine::CameraHold hold = engine->hold_camera(c.entry);
        const CameraFeed::Info info = hold.feed->wait_tried(never);
        EXPECT_TRUE(info.tried);
        EXPECT_FALSE(info.open);
        EXPECT_FALSE(hold.feed->next(0, std::chrono::milliseconds(60000), never)) << "no wait for what never comes";
        EXPECT_EQ(camera.opened(), c.opens);
        hold.hold.reset();
        EXPECT_TRUE(wait_released(camera));
    }
}

// A feed whose camera is open but gives nothing (no capture thread reads it).
TEST(CameraFeed, AWaitingSubscriberIsWokenToGiveUp) {
    CameraFeed feed;
    feed.set_info({.tried = true, .open = true, .width = 480, .height = 360, .fps = 15});
    std::atomic<bool> stop{false};
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        EXPECT_FALSE(feed.next(0, std::chrono::milliseconds(120000), [&] { return stop.load(); }));
        returned = true;
    });
    QThread::msleep(50);
    EXPECT_FALSE(returned);
    stop = true;
    feed.wake();
    EXPECT_TRUE(wait_until([&] { return returned.load(); }, 30000)) << "give_up is looked at again on wake()";
    waiter.join();
}

// An engine that goes while someone still holds its camera stops the camera all the same;
// the hold's later release does nothing.
TEST(MediaEngineCamera, AHoldThatOutlivesTheEngineIsHarmless) {
    SyntheticCameraInstall camera;
    std::shared_ptr<MediaEngine> engine = MediaEngine::create();
    MediaEngine::CameraHold hold = engine->hold_camera(SYNTHETIC_ENTRY);
    ASSERT_TRUE(hold.feed->wait_tried(never).open);
    engine.reset();
    EXPECT_TRUE(wait_released(camera));
    hold.hold.reset();
}

// --- the speaker and the echo stage -----------------------------------------------------------

constexpr unsigned long BUFFER = AudioPlayback::FRAMES_PER_BUFFER;  // 10 ms, as the device asks

std::vector<float> level(float v, size_t n) { return std::vector<float>(n, v); }

// Two voices with a constant level each: what the speaker plays is their sum, and once one
// leaves, the other alone. Both share the one speaker; the last to go stops it.
TEST(MediaEngineSpeaker, PlaysTheSumOfEveryVoiceAndStopsWithTheLast) {
    const std::shared_ptr<MediaEngine> engine = MediaEngine::create();
    MediaEngine::PlayoutHold first = engine->hold_playout(NO_SPEAKER);
    MediaEngine::PlayoutHold second = engine->hold_playout(NO_SPEAKER);
    ASSERT_TRUE(first.speaker);
    EXPECT_EQ(first.speaker, second.speaker) << "one speaker for the machine";
    EXPECT_NE(first.stream, second.stream) << "a playout buffer for each voice";
    EXPECT_EQ(engine->playout_users(), 2);
    AudioPlayback* speaker = engine->speaker();

    // Half a second queued in each, then 100 ms played: past the first splice every
    // sample is the sum.
    first.stream->add_samples(level(0.25f, voice_samples_in_ms(500)));
    second.stream->add_samples(level(0.5f, voice_samples_in_ms(500)));
    std::vector<float> out(BUFFER);
    for (int i = 0; i < 10; ++i) speaker->_fill_output(out.data(), BUFFER);
    for (float v : out) ASSERT_NEAR(v, 0.75f, 1e-4f);
    EXPECT_GT(first.stream->playout_figures().samples_consumed, 0);
    EXPECT_GT(second.stream->playout_figures().samples_consumed, 0);

    // Loud voices together are kept within the device's range.
    for (const MediaEngine::PlayoutHold* hold : {&first, &second}) {
        hold->stream->clear_queue();
        hold->stream->add_samples(level(0.9f, voice_samples_in_ms(500)));
    }
    for (int i = 0; i < 10; ++i) speaker->_fill_output(out.data(), BUFFER);
    for (float v : out) ASSERT_EQ(v, 1.0f);

    const std::weak_ptr<PlayoutStream> gone = first.stream;
    first = {};
    EXPECT_TRUE(gone.expired()) << "a voice that leaves takes its buffer with it";
    EXPECT_EQ(engine->playout_users(), 1);
    EXPECT_EQ(engine->speaker(), speaker);
    for (int i = 0; i < 10; ++i) speaker->_fill_output(out.data(), BUFFER);
    for (float v : out) ASSERT_NEAR(v, 0.9f, 1e-4f) << "the voice that stays is heard alone";

    second = {};
    EXPECT_EQ(engine->speaker(), nullptr) << "the last voice's going stops the speaker";
    EXPECT_EQ(engine->voice_processor(), nullptr) << "and, with no microphone, the echo stage";
}

// Both far ends talk; the microphone hears what the speaker plays, delayed and softer, as
// a room gives it back. The stage cancels that echo only if it heard both voices: fed one
// of them, the other's echo would go through at nearly full strength. Simulated time, the
// device played by the test.
TEST(MediaEngineSpeaker, TheEchoStageHearsTheMixOfEveryFarEnd) {
    QString problem;
    const std::vector<float> voice_a = speech_signal::speak(
        QStringLiteral("Can you hear me now? I am talking from the other end of the call, and my voice comes out of "
                       "your loudspeaker. Seven, eight, nine, ten. Please tell me when you are ready."),
        QStringLiteral("en-us"), 0.4f, &problem);
    const std::vector<float> voice_b = speech_signal::speak(
        QStringLiteral("And I am the second call, talking at the same time. The weather is cold and windy, with "
                       "some rain in the evening, and the trains run late."),
        QStringLiteral("en+f3"), 0.4f, &problem);
    ASSERT_FALSE(voice_a.empty() || voice_b.empty()) << problem.toStdString();

    const std::shared_ptr<MediaEngine> engine = MediaEngine::create();
    engine->set_voice_settings({.echo_cancellation = true, .noise_suppression = false, .auto_gain = false});
    MediaEngine::PlayoutHold a = engine->hold_playout(NO_SPEAKER);
    MediaEngine::PlayoutHold b = engine->hold_playout(NO_SPEAKER);
    MediaEngine::MicrophoneHold microphone = engine->hold_microphone(NO_MICROPHONE, std::make_shared<PieceRecorder>());
    const std::shared_ptr<VoiceProcessor> shared_stage = microphone.capture->voice_processor;
    ASSERT_TRUE(shared_stage);
    EXPECT_EQ(a.speaker->voice_processor, shared_stage) << "the speaker feeds the microphone's stage";

    constexpr size_t PIECE = voice_samples_in_ms(20);
    const size_t total = size_t(voice_samples_in_ms(12000));
    const size_t echo_delay = size_t(voice_samples_in_ms(40));
    std::vector<float> played;
    played.reserve(total);
    std::vector<float> mic(total), out(total);
    VoiceProcessor& stage = *shared_stage;
    const auto t0 = std::chrono::steady_clock::time_point{};
    const auto at = [&](size_t sample) {
        return t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(double(sample) / VOICE_SAMPLE_RATE));
    };
    std::vector<float> buffer(BUFFER);
    for (size_t i = 0; i + PIECE <= total; i += PIECE) {
        // Each far end's 20 ms arrives, the device takes two 10 ms buffers of the mix...
        a.stream->add_samples(std::span(voice_a).subspan(i % (voice_a.size() - PIECE), PIECE));
        b.stream->add_samples(std::span(voice_b).subspan(i % (voice_b.size() - PIECE), PIECE));
        for (size_t k = 0; k < PIECE; k += BUFFER) {
            a.speaker->_play_buffer(buffer.data(), BUFFER, at(i + k));
            played.insert(played.end(), buffer.begin(), buffer.end());
        }
        // ...and the microphone hears the room's echo of what was played.
        for (size_t k = i; k < i + PIECE; ++k) {
            mic[k] = k >= echo_delay ? 0.5f * played[k - echo_delay] : 0.0f;
            out[k] = mic[k];
        }
        stage.process_capture(out.data() + i, PIECE, at(i));
    }
    const size_t from = size_t(voice_samples_in_ms(5000));
    const double echo = speech_signal::level_dbfs(mic, from);
    const double residual = speech_signal::level_dbfs(out, from);
    std::printf("echo %.1f dBFS, residual %.1f dBFS\n", echo, residual);
    ASSERT_GT(echo, -40.0) << "both voices were played";
    EXPECT_LT(residual, echo - 18.0);  // about 24 dB; with one voice in the stage, about 12
}

// --- two calls on one engine --------------------------------------------------------------------

// Counts the pictures that arrive at the far end of one call's connection.
class FarEnd {
public:
    explicit FarEnd(std::unique_ptr<Socket> raw) : socket_(std::make_shared<PeerSocket>(std::move(raw))) {
        thread_ = std::thread([this] {
            try {
                for (;;) {
                    const auto [type, payload] = socket_->receive_data();
                    if (type != DataPacketType::MEDIA) continue;
                    for (const auto& chunk : testing_support::media_chunks(payload)) {
                        if (chunk.tag == 'V') ++pictures_;  // JPEG: the far end announced nothing
                    }
                }
            } catch (const std::exception&) {
                // Closed: done.
            }
        });
    }
    ~FarEnd() {
        socket_->close();
        thread_.join();
    }
    int pictures() const { return pictures_; }

private:
    std::shared_ptr<PeerSocket> socket_;
    std::atomic<int> pictures_{0};
    std::thread thread_;
};

struct AnsweredCall {
    std::unique_ptr<FarEnd> far_end;
    std::unique_ptr<Call> call;

    explicit AnsweredCall(const std::shared_ptr<MediaEngine>& engine) {
        auto [near, far] = testing_support::connected_pair();
        far_end = std::make_unique<FarEnd>(std::move(far));
        call = std::make_unique<Call>(std::make_shared<PeerSocket>(std::move(near)), QStringLiteral("127.0.0.1:1"));
        call->set_media_engine(engine);
        call->answer("near");
    }
};

TEST(MediaEngineCalls, TwoCallsShareOneCameraAndOneSpeaker) {
    SyntheticCameraInstall camera;
    HardwareManager hw(/*defer=*/true);
    hw.cameras = {NO_CAMERA, SYNTHETIC_ENTRY};
    hw.select_camera(SYNTHETIC_ENTRY);
    const std::shared_ptr<MediaEngine> engine = MediaEngine::create();
    AnsweredCall one(engine), two(engine);
    ASSERT_TRUE(one.call->is_active());
    ASSERT_TRUE(two.call->is_active());
    one.call->start_media(hw, /*muted=*/false, /*video_enabled=*/true, nullptr);
    two.call->start_media(hw, /*muted=*/false, /*video_enabled=*/true, nullptr);

    EXPECT_TRUE(wait_until([&] { return one.far_end->pictures() >= 5 && two.far_end->pictures() >= 5; }, 30000))
        << "pictures sent: " << one.far_end->pictures() << " and " << two.far_end->pictures();
    EXPECT_EQ(camera.opened(), 1) << "one camera open for both calls";
    EXPECT_EQ(engine->camera_users(SYNTHETIC_ENTRY), 2);
    EXPECT_EQ(engine->playout_users(), 2);
    EXPECT_TRUE(one.call->figures().playback.running);
    EXPECT_TRUE(one.call->figures().playback.uses_voice_processor) << "the speaker feeds the stage";

    EXPECT_EQ(engine->microphone_users(), 2);
    EXPECT_EQ(engine->microphone_opens(), 1) << "one microphone for both calls";
    EXPECT_TRUE(one.call->figures().streamer.uses_voice_processor);
    EXPECT_TRUE(two.call->figures().streamer.uses_voice_processor) << "both calls' voices come out of the stage";

    // The first call ends; the second keeps the camera and the microphone.
    one.call->hang_up();
    EXPECT_EQ(engine->camera_users(SYNTHETIC_ENTRY), 1);
    EXPECT_EQ(engine->microphone_users(), 1);
    EXPECT_NE(engine->microphone(), nullptr);
    const int sent = two.far_end->pictures();
    EXPECT_TRUE(wait_until([&] { return two.far_end->pictures() >= sent + 3; }, 30000));
    EXPECT_EQ(camera.held(), 1);
    EXPECT_EQ(camera.opened(), 1);

    two.call->hang_up();
    EXPECT_TRUE(wait_released(camera)) << "the last call's end closes the camera";
    EXPECT_EQ(engine->speaker(), nullptr);
    EXPECT_EQ(engine->microphone(), nullptr);
    EXPECT_EQ(engine->microphone_opens(), 1);
}

}  // namespace

// --- one microphone for every call, through the test PulseAudio daemon ---------------------

namespace {

// A call's way out that keeps the audio posted to it.
class AudioKept : public MediaTransport {
public:
    void post(SendKind kind, DataPacketType, QByteArray) override {
        if (kind == SendKind::Audio) ++audio_;
    }
    bool ended() const override { return false; }
    bool video_wanted() const override { return true; }
    double backlog_ms() const override { return 0; }
    LinkSample link_sample() const override { return {}; }
    long long audio_dropped() const override { return 0; }
    long long audio() const { return audio_; }

private:
    std::atomic<long long> audio_{0};
};

class MediaEngineMicrophone : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(devices.problem().isEmpty()) << devices.problem().toStdString();
        ASSERT_TRUE(tone.started());
    }

    // Lets deleteLater run until the engine's capture thread is gone.
    static bool wait_closed(QPointer<MicrophoneCapture> capture) {
        return wait_until(
            [&] {
                QCoreApplication::processEvents();
                return capture.isNull();
            },
            30000);
    }

    audio_test::PrivateAudioDevices devices;  // before any use of PortAudio
    audio_test::TonePlayer tone{devices.mic_sink(), 440.0};
    const std::shared_ptr<MediaEngine> engine = MediaEngine::create();
};

// Two users of one microphone: one stream open, the same processed pieces for both, the
// echo stage run once per piece however many take it, and the device closed after the
// last user only.
TEST_F(MediaEngineMicrophone, TwoHoldsShareOneCaptureAndOnePassThroughTheStage) {
    auto first = std::make_shared<PieceRecorder>();
    auto second = std::make_shared<PieceRecorder>();
    MediaEngine::MicrophoneHold a = engine->hold_microphone(audio_test::TEST_MIC, first);
    ASSERT_TRUE(wait_until([&] { return first->count() >= 10; }, 30000));
    // A later user names another microphone: it joins the one open.
    MediaEngine::MicrophoneHold b = engine->hold_microphone(NO_MICROPHONE, second);
    EXPECT_EQ(a.capture, b.capture);
    EXPECT_EQ(engine->microphone_opens(), 1);
    EXPECT_EQ(engine->microphone_users(), 2);
    EXPECT_EQ(a.capture->subscribers(), 2);
    ASSERT_TRUE(a.capture->microphone_opened);
    const std::shared_ptr<VoiceProcessor> stage = a.capture->voice_processor;
    ASSERT_TRUE(stage);
    ASSERT_TRUE(wait_until([&] { return second->count() >= 25; }, 30000));

    QPointer<MicrophoneCapture> capture = a.capture;
    a.hold.reset();  // no piece reaches the first user from here on
    EXPECT_EQ(engine->microphone_users(), 1);
    EXPECT_NE(engine->microphone(), nullptr) << "the second user keeps the microphone open";
    const size_t first_had = first->count();
    ASSERT_TRUE(wait_until([&] { return second->count() >= 50; }, 30000));
    EXPECT_EQ(first->count(), first_had) << "a user let go gets no more pieces";
    b.hold.reset();
    EXPECT_EQ(engine->microphone(), nullptr);
    EXPECT_TRUE(wait_closed(capture)) << "the last user's going closes the microphone";

    // Every piece, processed once, went to the first user while it held on; the second
    // got the same pieces from its joining on.
    const auto ones = first->pieces();
    const auto twos = second->pieces();
    const auto joined = std::find(ones.begin(), ones.end(), twos.front());
    ASSERT_NE(joined, ones.end()) << "the second user's first piece is one the first user had";
    EXPECT_GE(ones.end() - joined, 20);
    EXPECT_TRUE(std::equal(joined, ones.end(), twos.begin())) << "the same pieces, in the same order";
    const long long pieces = (joined - ones.begin()) + static_cast<long long>(twos.size());
    const long long frames_per_piece = MicrophoneCapture::CAPTURE_PERIOD_FRAMES / VoiceProcessor::FRAME_SAMPLES;
    EXPECT_EQ(stage->cost().frames, frames_per_piece * pieces) << "the stage ran once for each piece";
    EXPECT_GT(loud_share(ones), 0.5) << "the tone came through";

    // The next user opens the microphone afresh.
    MediaEngine::MicrophoneHold again = engine->hold_microphone(audio_test::TEST_MIC, first);
    EXPECT_EQ(engine->microphone_opens(), 2);
    const QPointer<MicrophoneCapture> reopened = again.capture;
    again.hold.reset();
    EXPECT_TRUE(wait_closed(reopened));
}

// Muting is a call's own: a muted call sends nothing while the other call's voice goes on;
// with every call muted the microphone stays open but the stage is passed over.
TEST_F(MediaEngineMicrophone, MutingOneCallLeavesTheOtherCallsVoice) {
    auto out_one = std::make_shared<AudioKept>();
    auto out_two = std::make_shared<AudioKept>();
    auto one = std::make_shared<MicrophoneSender>(out_one);
    auto two = std::make_shared<MicrophoneSender>(out_two);
    two->is_muted = true;
    MediaEngine::MicrophoneHold a = engine->hold_microphone(audio_test::TEST_MIC, one);
    MediaEngine::MicrophoneHold b = engine->hold_microphone(audio_test::TEST_MIC, two);
    ASSERT_TRUE(wait_until([&] { return out_one->audio() >= 10; }, 30000));
    EXPECT_EQ(out_two->audio(), 0) << "the muted call sent sound";
    EXPECT_EQ(two->pieces_taken, 0);

    two->is_muted = false;
    one->is_muted = true;
    const long long one_posted = out_one->audio();
    ASSERT_TRUE(wait_until([&] { return out_two->audio() >= 10; }, 30000));
    // The piece being encoded as the mute came may still have gone out.
    EXPECT_LE(out_one->audio(), one_posted + 1);

    two->is_muted = true;
    const MicrophoneCapture* capture = a.capture;
    const long long reads = capture->reads;
    ASSERT_TRUE(wait_until([&] { return capture->reads >= reads + 3; }, 30000));  // the pieces under way have gone
    const long long frames = capture->voice_processor->cost().frames;
    const long long reads_muted = capture->reads;
    ASSERT_TRUE(wait_until([&] { return capture->reads >= reads_muted + 10; }, 30000));
    EXPECT_EQ(capture->voice_processor->cost().frames, frames) << "no stage pass for a microphone nobody hears";
    EXPECT_EQ(engine->microphone_opens(), 1) << "muting closes nothing";

    const QPointer<MicrophoneCapture> open = a.capture;
    a.hold.reset();
    b.hold.reset();
    EXPECT_TRUE(wait_closed(open));
}

}  // namespace
