// The camera and microphone senders against a real loopback connection and the call's
// packet sender, without the window: camera opening on the sender's own thread through the
// camera seam, what is sent, the flags, a failed send, a bounded stop and, through the test
// PulseAudio daemon, the microphone: each block in a packet of its own, never waiting for
// the camera.

#include "devices/hardware_manager.h"
#include "media/camera_sender.h"
#include "media/media_payload.h"
#include "media/microphone_sender.h"
#include "media/voice_format.h"
#include "media/voice_processor.h"
#include "net/link_estimate.h"
#include "net/media_transport.h"
#include "net/peer_socket.h"
#include "net/send_queue.h"
#include "platform/portaudio_session.h"
#include "tests/support/audio_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/synthetic_camera.h"
#include "tests/support/test_support.h"

#include <QTest>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <future>
#include <thread>

using namespace audio_test;
using testing_support::connected_pair;
using testing_support::ConsoleLog;
using testing_support::wait_until;

namespace {

// The original blocks on the wire hold 16 kHz sound, whatever the call works at.
constexpr int BLOCK_RATE = ORIGINAL_VOICE_RATE;

const QString SYNTHETIC_ENTRY = QStringLiteral("Synthetic Camera [0]");

// A call's voice encoder on a microphone capture of its own, paired as the engine pairs
// them for the first call.
struct Microphone {
    Microphone(std::shared_ptr<MediaTransport> transport, const QString& entry)
        : sender(std::make_shared<MicrophoneSender>(std::move(transport))), capture(entry) {
        capture.add_subscriber(sender);
    }
    MicrophoneSender* operator->() const { return sender.get(); }
    void start() { capture.start(); }
    void stop_and_wait() { capture.stop_and_wait(); }

    std::shared_ptr<MicrophoneSender> sender;
    MicrophoneCapture capture;
};

// Reads every packet that arrives on its end of the connection, on its own thread.
class Receiver {
public:
    explicit Receiver(std::unique_ptr<Socket> raw) : socket_(std::make_shared<PeerSocket>(std::move(raw))) {
        thread_ = std::thread([this] {
            try {
                for (;;) {
                    auto [type, payload] = socket_->receive_data();
                    std::lock_guard guard(mutex_);
                    packets_.emplace_back(type, payload);
                }
            } catch (const std::exception&) {
                // Closed: done.
            }
        });
    }
    ~Receiver() { close(); }

    void close() {
        socket_->close();
        if (thread_.joinable()) thread_.join();
    }

    std::vector<std::pair<DataPacketType, QByteArray>> packets() const {
        std::lock_guard guard(mutex_);
        return packets_;
    }
    size_t count() const {
        std::lock_guard guard(mutex_);
        return packets_.size();
    }

private:
    std::shared_ptr<PeerSocket> socket_;
    mutable std::mutex mutex_;
    std::vector<std::pair<DataPacketType, QByteArray>> packets_;
    std::thread thread_;
};

using Chunk = testing_support::MediaChunk;
using testing_support::media_chunks;

cv::Mat decode(const QByteArray& jpeg) {
    return cv::imdecode(cv::Mat(1, int(jpeg.size()), CV_8UC1, const_cast<char*>(jpeg.constData())), cv::IMREAD_COLOR);
}

// The senders' end of a loopback connection with the call's packet sender on it, and a
// reader on the other end.
struct Call {
    std::shared_ptr<PeerSocket> socket;
    std::shared_ptr<PacketSender> sender;
    std::unique_ptr<Receiver> receiver;
    HardwareManager hw{true};

    Call() {
        auto [a, b] = connected_pair();
        socket = std::make_shared<PeerSocket>(std::move(a));
        receiver = std::make_unique<Receiver>(std::move(b));
        sender = std::make_shared<PacketSender>(socket);
        sender->start();
    }
    ~Call() { sender->stop_and_wait(); }
    void use_synthetic_camera() {
        hw.cameras = {NO_CAMERA, SYNTHETIC_ENTRY};
        hw.select_camera(SYNTHETIC_ENTRY);
    }
};

TEST(CameraSender, SendsEachCameraFrameAsOneJpegPerPacket) {
    SyntheticCameraInstall camera;
    Call call;
    call.use_synthetic_camera();
    ConsoleLog log;
    CameraSender sender(call.sender, call.hw.selected_camera);
    EXPECT_EQ(camera.opened(), 0) << "the constructor leaves the camera to the sender's thread";
    EXPECT_TRUE(log.lines().isEmpty());

    sender.start();
    ASSERT_TRUE(wait_until([&] { return call.receiver->count() >= 6; }, 30000));
    sender.stop_and_wait();
    // The last packets posted may still be on their way to the receiver's thread.
    EXPECT_TRUE(
        wait_until([&] { return static_cast<long long>(call.receiver->count()) >= sender.video_frames_sent.load(); }));
    EXPECT_EQ(log.lines(), QStringList{"✓ Camera: 480x360 @ 15 fps (V4L2)"});

    // Opening grabbed five frames (0 to 4) and read one (5); the passes send 6, 7, 8, …
    // (one the link had no room for would be grabbed and passed over, never sent late).
    int last = 5;
    for (const auto& [type, payload] : call.receiver->packets()) {
        ASSERT_EQ(type, DataPacketType::MEDIA);
        const auto chunks = media_chunks(payload);
        ASSERT_EQ(chunks.size(), 1u);
        ASSERT_EQ(chunks[0].tag, 'V');
        const cv::Mat frame = decode(chunks[0].data);
        ASSERT_EQ(frame.cols, 480);
        ASSERT_EQ(frame.rows, 360);
        const std::optional<int> number = read_frame_number(frame);
        ASSERT_TRUE(number.has_value());
        EXPECT_GT(*number, last);
        last = *number;
    }
    EXPECT_EQ(read_frame_number(decode(media_chunks(call.receiver->packets().front().second)[0].data)),
              std::optional(6))
        << "the first pass sends at once, onto an empty queue";
    EXPECT_EQ(sender.video_frames_sent, static_cast<long long>(call.receiver->count()));
}

TEST(CameraSender, VideoOffTakesEffectAtTheNextPass) {
    SyntheticCameraInstall camera;
    Call call;
    call.use_synthetic_camera();
    CameraSender sender(call.sender, call.hw.selected_camera);
    sender.video_enabled = false;
    sender.start();
    ASSERT_TRUE(wait_until([&] { return sender.passes >= 5; }, 30000));
    EXPECT_EQ(call.receiver->count(), 0u) << "video off: nothing is sent";

    sender.video_enabled = true;
    ASSERT_TRUE(wait_until([&] { return call.receiver->count() >= 2; }, 30000));
    sender.stop_and_wait();
    EXPECT_EQ(camera.held(), 0) << "stop_and_wait releases the camera";
}

// A way out to the peer other than the TCP connection's packet sender: it keeps what is
// posted, has room for every picture, and can end.
class KeptTransport : public MediaTransport {
public:
    void post(SendKind kind, DataPacketType type, QByteArray payload) override {
        std::lock_guard guard(mutex_);
        posted_.push_back({kind, type, std::move(payload)});
    }
    bool ended() const override { return ended_; }
    bool video_wanted() const override { return true; }
    double backlog_ms() const override { return 0; }
    LinkSample link_sample() const override { return {}; }
    long long audio_dropped() const override { return 0; }

    struct Posted {
        SendKind kind;
        DataPacketType type;
        QByteArray payload;
    };
    std::vector<Posted> posted() const {
        std::lock_guard guard(mutex_);
        return posted_;
    }
    std::atomic<bool> ended_{false};

private:
    mutable std::mutex mutex_;
    std::vector<Posted> posted_;
};

// The camera sender needs nothing of the packet sender but what MediaTransport says: its
// pictures go to whatever takes them, and it ends by itself when that ends.
TEST(CameraSender, SendsThroughAnyTransportAndEndsWithIt) {
    SyntheticCameraInstall camera;
    HardwareManager hw(true);
    hw.cameras = {NO_CAMERA, SYNTHETIC_ENTRY};
    hw.select_camera(SYNTHETIC_ENTRY);
    auto transport = std::make_shared<KeptTransport>();
    CameraSender sender(transport, hw.selected_camera);
    sender.start();
    ASSERT_TRUE(wait_until([&] { return transport->posted().size() >= 3; }, 30000));
    for (const KeptTransport::Posted& p : transport->posted()) {
        EXPECT_EQ(p.type, DataPacketType::MEDIA);
        const auto chunks = media_chunks(p.payload);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].tag, 'V');
        EXPECT_TRUE(read_frame_number(decode(chunks[0].data)).has_value());
    }
    transport->ended_ = true;
    EXPECT_TRUE(wait_until([&] { return sender.isFinished(); }, 30000)) << "a transport that ends ends the sender";
    EXPECT_FALSE(sender.stop_requested());
    sender.stop_and_wait();
    EXPECT_EQ(camera.held(), 0);
}

TEST(MediaSenders, WithoutCameraAndMicrophoneRunAndSendNothing) {
    Call call;
    ConsoleLog log;
    CameraSender camera(call.sender, call.hw.selected_camera);
    Microphone microphone(call.sender, call.hw.selected_mic);
    EXPECT_TRUE(log.lines().isEmpty());
    EXPECT_FALSE(camera.camera_tried);
    EXPECT_FALSE(microphone.capture.audio_device_idx.has_value());
    microphone.start();
    camera.start();
    ASSERT_TRUE(wait_until([&] { return camera.passes >= 5 && microphone.capture.microphone_tried; }, 30000));
    camera.stop_and_wait();
    microphone.stop_and_wait();
    EXPECT_EQ(call.receiver->count(), 0u);
    EXPECT_EQ(microphone.capture.reads, 0);
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST(CameraSenderCamera, OpeningTriesEachBackendAndSaysWhatHappened) {
    struct Case {
        const char* what;
        QString entry;
        SyntheticCameraOptions options;
        QStringList lines;
        bool opened;
    };
    auto opts = [](auto change) {
        SyntheticCameraOptions o;
        o.fps = 0;
        change(o);
        return o;
    };
    const Case cases[] = {
        {"V4L2 opens", SYNTHETIC_ENTRY, opts([](auto&) {}), {"✓ Camera: 480x360 @ 15 fps (V4L2)"}, true},
        {"V4L2 refuses, ANY opens",
         SYNTHETIC_ENTRY,
         opts([](auto& o) { o.refused_apis = {cv::CAP_V4L2}; }),
         {"Camera backend V4L2: isOpened=False, skipping", "✓ Camera: 480x360 @ 15 fps (ANY)"},
         true},
        {"opens but gives no frame",
         SYNTHETIC_ENTRY,
         opts([](auto& o) { o.delivers_frames = false; }),
         {"Camera backend V4L2: read() returned no frame, skipping",
          "Camera backend ANY: read() returned no frame, skipping", "✗ Camera: no backend produced a valid frame"},
         false},
        {"fails while reading",
         SYNTHETIC_ENTRY,
         opts([](auto& o) { o.read_error = "device unplugged"; }),
         {"Camera backend V4L2 error: device unplugged", "Camera backend ANY error: device unplugged",
          "✗ Camera: no backend produced a valid frame"},
         false},
        {"ignores the size asked for",
         SYNTHETIC_ENTRY,
         opts([](auto& o) {
             o.width = 640;
             o.height = 480;
         }),
         {"✓ Camera: 640x480 @ 15 fps (V4L2)"},
         true},
        {"another index than the one that exists",
         QStringLiteral("Camera 2"),
         opts([](auto&) {}),
         {"Camera backend V4L2: isOpened=False, skipping", "Camera backend ANY: isOpened=False, skipping",
          "✗ Camera: no backend produced a valid frame"},
         false},
        {"entry without an index", QStringLiteral("USB Webcam"), opts([](auto&) {}), {}, false},
        {"no camera", NO_CAMERA, opts([](auto&) {}), {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SyntheticCameraInstall camera(c.options);
        HardwareManager hw(true);
        hw.cameras = {NO_CAMERA, c.entry};
        hw.select_camera(c.entry);
        Call call;
        ConsoleLog log;
        CameraSender sender(call.sender, hw.selected_camera);
        sender.video_enabled = false;
        sender.start();
        ASSERT_TRUE(wait_until([&] { return sender.camera_tried.load(); }, 30000));
        sender.stop_and_wait();
        EXPECT_EQ(log.lines(), c.lines);
        EXPECT_EQ(sender.camera_opened, c.opened);
        if (c.entry == NO_CAMERA || c.entry == "USB Webcam") {
            EXPECT_EQ(camera.opened(), 0) << "no index: no camera is even tried";
        }
    }
}

TEST(MediaSenders, InputStreamThatCannotOpenLeavesAVideoOnlyCall) {
    SyntheticCameraInstall camera;
    Call call;
    call.use_synthetic_camera();
    PortAudioSession session;
    CameraSender camera_sender(call.sender, call.hw.selected_camera);
    Microphone microphone(call.sender, call.hw.selected_mic);
    microphone.capture.audio_device_idx = Pa_GetDeviceCount() + 7;  // a microphone that does not exist
    ConsoleLog log;
    microphone.start();
    camera_sender.start();
    ASSERT_TRUE(wait_until([&] { return microphone.capture.microphone_tried.load(); }, 30000));
    ASSERT_TRUE(wait_until([&] { return call.receiver->count() >= 3; }, 30000));
    camera_sender.stop_and_wait();
    microphone.stop_and_wait();
    // The two threads say what happened in either order.
    QStringList lines = log.lines();
    lines.sort();
    EXPECT_EQ(lines, QStringList({QStringLiteral("Audio stream init error: %1").arg(Pa_GetErrorText(paInvalidDevice)),
                                  QStringLiteral("✓ Camera: 480x360 @ 15 fps (V4L2)")}));
    for (const auto& [type, payload] : call.receiver->packets()) {
        const auto chunks = media_chunks(payload);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].tag, 'V');
    }
}

// The connection breaks under the packet sender: both senders end by themselves (the
// reader is the one to report the broken call), the camera released.
TEST(CameraSender, EndsByItselfWhenTheConnectionFailsAndReleasesTheCamera) {
    SyntheticCameraOptions options;
    options.fps = 0;
    SyntheticCameraInstall camera(options);
    Call call;
    call.use_synthetic_camera();
    std::atomic<int> send_failures{0};
    QObject::connect(call.sender.get(), &PacketSender::send_failed, [&] { ++send_failures; });
    CameraSender sender(call.sender, call.hw.selected_camera);
    sender.start();
    ASSERT_TRUE(wait_until([&] { return call.receiver->count() >= 1; }, 30000));
    call.receiver->close();
    ASSERT_TRUE(wait_until([&] { return sender.isFinished(); }, 30000));
    EXPECT_TRUE(call.sender->isFinished());
    EXPECT_EQ(send_failures, 1);
    EXPECT_FALSE(sender.stop_requested()) << "a failed send is not a stop request";
    const long long sent = sender.video_frames_sent;
    // Released by the thread that opened it, as it ended (collected first: the thread's
    // end is only known through the stop).
    sender.stop_and_wait();
    EXPECT_EQ(camera.held(), 0);
    EXPECT_EQ(sender.video_frames_sent, sent) << "nothing is posted to a sender that has ended";
}

// A loopback connection whose sending end is already full: the peer's small receive
// buffer is full and so is the send buffer, filled with non-blocking sends. The peer never
// reads, so a media packet can never be handed over whole.
struct SaturatedLink {
    std::shared_ptr<PeerSocket> sender;
    std::unique_ptr<Socket> silent_peer;

    SaturatedLink() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // inherited by the accepted end
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), len), 0);
        silent_peer = Socket::adopt(::accept(listener, nullptr, nullptr));
        ::close(listener);

        sender = std::make_shared<PeerSocket>(Socket::adopt(client));
        // After the PeerSocket's own buffer settings: far smaller than one JPEG frame.
        ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        const std::vector<char> filler(1024, 'x');
        while (::send(client, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        }
        EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
        // As on a called side: sends wait without any time limit.
        sender->sock->set_timeout(std::nullopt);
    }
};

// The camera thread never waits on the wire: on a connection the peer never drains, its
// passes go on, and a stop is not held up.
TEST(CameraSender, NeverWaitsOnAPeerThatDoesNotRead) {
    SyntheticCameraOptions options;
    options.fps = 0;
    SyntheticCameraInstall camera(options);
    HardwareManager hw(true);
    hw.cameras = {NO_CAMERA, SYNTHETIC_ENTRY};
    hw.select_camera(SYNTHETIC_ENTRY);
    SaturatedLink link;
    auto packet_sender = std::make_shared<PacketSender>(link.sender);
    packet_sender->start();

    CameraSender sender(packet_sender, hw.selected_camera);
    sender.start();
    ASSERT_TRUE(wait_until([&] { return sender.camera_tried.load(); }, 30000));
    ASSERT_TRUE(wait_until([&] { return sender.passes >= 10; }, 30000)) << "the camera thread is held by the wire";
    // At most a picture posted before the packet sender first looked at the kernel waits
    // in its queue; none has gone.
    EXPECT_EQ(packet_sender->counters().sent_packets, 0);

    auto stopped = std::async(std::launch::async, [&] { sender.stop_and_wait(); });
    const bool returned =
        wait_until([&] { return stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000);
    if (!returned) link.sender->close();  // let the worker go so that the test can end
    stopped.get();
    EXPECT_TRUE(returned) << "stop_and_wait stayed blocked behind the send";
    EXPECT_TRUE(sender.isFinished());
    // The call's end closes the connection under the packet sender's write.
    link.sender->sock->shutdown();
    packet_sender->stop_and_wait();
}

// --- the microphone, through the test PulseAudio daemon ---------------------------------

class MicrophoneSenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(devices.problem().isEmpty()) << devices.problem().toStdString();
        call.hw.detect_microphones();
        call.hw.select_mic(TEST_MIC);
        ASSERT_EQ(call.hw.selected_mic, TEST_MIC) << call.hw.mics.join(", ").toStdString();
    }

    // The audio chunks of every packet so far, in order, and how many packets held some.
    std::vector<float> received_audio(int* packets_with_audio = nullptr, size_t* most_blocks_in_a_packet = nullptr) {
        std::vector<float> all;
        int with_audio = 0;
        size_t most = 0;
        for (const auto& [type, payload] : call.receiver->packets()) {
            size_t blocks = 0;
            for (const Chunk& c : media_chunks(payload)) {
                if (c.tag != 'A') continue;
                EXPECT_EQ(c.data.size(), 3840);
                const auto samples = float_samples(c.data);
                all.insert(all.end(), samples.begin(), samples.end());
                ++blocks;
            }
            with_audio += blocks > 0 ? 1 : 0;
            most = std::max(most, blocks);
        }
        if (packets_with_audio) *packets_with_audio = with_audio;
        if (most_blocks_in_a_packet) *most_blocks_in_a_packet = most;
        return all;
    }

    PrivateAudioDevices devices;  // before any use of PortAudio
    Call call;
};

TEST_F(MicrophoneSenderTest, SendsTheToneHeardAtTheMicrophone) {
    TonePlayer tone(devices.mic_sink(), 440.0);
    ASSERT_TRUE(tone.started());
    ConsoleLog log;
    Microphone microphone(call.sender, call.hw.selected_mic);
    EXPECT_TRUE(log.lines().isEmpty()) << "the constructor touches no device";
    microphone.start();
    ASSERT_TRUE(wait_until([&] { return microphone.capture.microphone_tried.load(); }, 30000));
    ASSERT_TRUE(microphone.capture.audio_device_idx.has_value());
    EXPECT_TRUE(
        log.contains(QStringLiteral("✓ Mic: device %1 (vostrel_mic_a)").arg(*microphone.capture.audio_device_idx)));
    std::vector<float> heard;
    ASSERT_TRUE(wait_until(
        [&] {
            heard = loud_part(received_audio(), BLOCK_RATE);
            return heard.size() >= size_t(BLOCK_RATE);
        },
        30000));
    microphone.stop_and_wait();
    EXPECT_TRUE(log.contains("✓ Audio input: 48 kHz, 60 ms chunks"));
    EXPECT_NEAR(zero_crossing_frequency(heard, BLOCK_RATE), 440.0, 5.0);
    EXPECT_GT(tone_share(heard, BLOCK_RATE, 440.0), 0.8);
}

// A sound server may keep a new stream waiting for its first sound (here for good: the
// microphone's sink is suspended by hand). A call that ends meanwhile must not leave its
// microphone thread stuck in a read that holds the connection and the device.
TEST_F(MicrophoneSenderTest, EndsWhileTheMicrophoneHasNotYetGivenSound) {
    const auto suspend = [&](const char* on) {
        return testing_support::run_pactl(
            {QStringLiteral("suspend-sink"), devices.mic_sink(), QString::fromLatin1(on)});
    };
    ASSERT_TRUE(suspend("1").has_value());
    Microphone microphone(call.sender, call.hw.selected_mic);
    microphone.start();
    ASSERT_TRUE(wait_until([&] { return microphone.capture.microphone_tried.load(); }, 30000));
    ASSERT_TRUE(microphone.capture.audio_device_idx.has_value());
    QTest::qWait(300);  // the thread is waiting for sound that does not come

    auto stopped = std::async(std::launch::async, [&] { microphone.stop_and_wait(); });
    const bool returned =
        wait_until([&] { return stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 15000);
    // Sound again lets a stuck read return, so that the test can end either way.
    suspend("0");
    stopped.get();
    EXPECT_TRUE(returned) << "the microphone thread stayed in its read after the call ended";
    EXPECT_EQ(microphone->audio_blocks_sent, 0);
}

// Every piece read from the microphone goes through the call's stage before it joins a
// block, and a steady tone comes out of it still a tone.
TEST_F(MicrophoneSenderTest, EverySentSampleWentThroughTheStage) {
    TonePlayer tone(devices.mic_sink(), 440.0);
    ASSERT_TRUE(tone.started());
    auto stage = std::make_shared<VoiceProcessor>();
    Microphone microphone(call.sender, call.hw.selected_mic);
    microphone.capture.voice_processor = stage;
    microphone.start();
    std::vector<float> heard;
    ASSERT_TRUE(wait_until(
        [&] {
            heard = loud_part(received_audio(), BLOCK_RATE);
            return heard.size() >= size_t(BLOCK_RATE);
        },
        30000));
    microphone.stop_and_wait();
    const long long frames_per_block = MicrophoneSender::FRAMES_PER_CHUNK / long(VoiceProcessor::FRAME_SAMPLES);
    EXPECT_GE(stage->cost().frames, frames_per_block * microphone->audio_blocks_sent.load());
    EXPECT_GT(microphone->audio_blocks_sent.load(), 0);
    EXPECT_NEAR(zero_crossing_frequency(heard, BLOCK_RATE), 440.0, 5.0);
}

TEST_F(MicrophoneSenderTest, MutedSendsNoAudioUntilTheMuteIsLifted) {
    TonePlayer tone(devices.mic_sink(), 440.0);
    ASSERT_TRUE(tone.started());
    Microphone microphone(call.sender, call.hw.selected_mic);
    microphone->is_muted = true;
    microphone.start();
    ASSERT_TRUE(wait_until([&] { return microphone.capture.reads >= 25; }, 30000));  // half a second read
    EXPECT_EQ(call.receiver->count(), 0u);
    EXPECT_EQ(microphone->packets_sent, 0);

    microphone->is_muted = false;
    std::vector<float> heard;
    ASSERT_TRUE(wait_until(
        [&] {
            heard = loud_part(received_audio(), BLOCK_RATE);
            return heard.size() >= size_t(BLOCK_RATE / 2);
        },
        30000));
    microphone.stop_and_wait();
    EXPECT_NEAR(zero_crossing_frequency(heard, BLOCK_RATE), 440.0, 5.0);
}

TEST_F(MicrophoneSenderTest, SoundFromTheMutedTimeIsNeverSent) {
    Microphone microphone(call.sender, call.hw.selected_mic);
    size_t packets_before_unmute = 0;
    {
        TonePlayer tone(devices.mic_sink(), 440.0);
        ASSERT_TRUE(tone.started());
        microphone.start();
        // The tone reaches the microphone (the sound server takes a moment to start it).
        ASSERT_TRUE(wait_until([&] { return loud_part(received_audio(), BLOCK_RATE).size() >= 4800; }, 30000));
        microphone->is_muted = true;
        long long reads = microphone.capture.reads;
        ASSERT_TRUE(
            wait_until([&] { return microphone.capture.reads >= reads + 2; }, 30000));  // the piece under way has gone
        const long long posted = microphone->packets_sent;
        ASSERT_TRUE(wait_until([&] { return static_cast<long long>(call.receiver->count()) >= posted; }));
        packets_before_unmute = call.receiver->count();
        // Some 300 ms of tone read while muted.
        reads = microphone.capture.reads;
        ASSERT_TRUE(wait_until([&] { return microphone.capture.reads >= reads + 15; }, 30000));
    }  // the tone stops
    const long long blocks_before_unmute = microphone->audio_blocks_sent;
    microphone->is_muted = false;
    ASSERT_TRUE(wait_until([&] { return microphone->audio_blocks_sent >= blocks_before_unmute + 8; }, 30000));
    microphone.stop_and_wait();

    std::vector<float> after_unmute;
    const auto packets = call.receiver->packets();
    for (size_t i = packets_before_unmute; i < packets.size(); ++i) {
        for (const Chunk& c : media_chunks(packets[i].second)) {
            if (c.tag != 'A') continue;
            const auto samples = float_samples(c.data);
            after_unmute.insert(after_unmute.end(), samples.begin(), samples.end());
        }
    }
    ASSERT_GE(after_unmute.size(), size_t(8 * ORIGINAL_BLOCK_SAMPLES));
    // What was captured while muted is dropped when the mute is lifted. At most the tail
    // of the tone still under way in the sound server gets through.
    const double loud_ms = 1000.0 * double(loud_part(after_unmute, BLOCK_RATE).size()) / BLOCK_RATE;
    EXPECT_LT(loud_ms, 150.0);
}

// Each block goes out the moment it is whole, in a MEDIA packet of its own with one audio
// chunk, whatever the camera does: absent, or so slow that several blocks are captured
// while one frame is read.
TEST_F(MicrophoneSenderTest, EachBlockIsSentAloneWithoutWaitingForTheCamera) {
    struct Case {
        const char* what;
        bool camera;
    };
    const Case cases[] = {{"no camera", false}, {"a camera of four frames a second", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Call fresh;
        fresh.hw.detect_microphones();
        fresh.hw.select_mic(TEST_MIC);
        SyntheticCameraOptions options;
        options.fps = 4;
        SyntheticCameraInstall camera(options);
        if (c.camera) fresh.use_synthetic_camera();
        TonePlayer tone(devices.mic_sink(), 440.0);
        ASSERT_TRUE(tone.started());
        Microphone microphone(fresh.sender, fresh.hw.selected_mic);
        CameraSender camera_sender(fresh.sender, fresh.hw.selected_camera);
        microphone.start();
        camera_sender.start();
        std::vector<float> heard;
        ASSERT_TRUE(wait_until(
            [&] {
                std::vector<float> all;
                for (const auto& [type, payload] : fresh.receiver->packets()) {
                    for (const Chunk& ch : media_chunks(payload)) {
                        if (ch.tag != 'A') continue;
                        const auto samples = float_samples(ch.data);
                        all.insert(all.end(), samples.begin(), samples.end());
                    }
                }
                heard = loud_part(all, BLOCK_RATE);
                return heard.size() >= size_t(2 * BLOCK_RATE);
            },
            60000));
        microphone.stop_and_wait();
        camera_sender.stop_and_wait();
        // The last packets sent may still be on their way to the receiver's thread.
        EXPECT_TRUE(wait_until([&] {
            return static_cast<long long>(fresh.receiver->count()) >=
                   microphone->packets_sent + camera_sender.packets_sent;
        }));

        int audio_packets = 0;
        int video_packets = 0;
        int audio_since_video = 0;
        int most_audio_between_frames = 0;
        for (const auto& [type, payload] : fresh.receiver->packets()) {
            ASSERT_EQ(type, DataPacketType::MEDIA);
            const auto chunks = media_chunks(payload);
            ASSERT_EQ(chunks.size(), 1u) << "one chunk per packet";
            if (chunks[0].tag == 'A') {
                EXPECT_EQ(chunks[0].data.size(), ORIGINAL_BLOCK_SAMPLES * 4);
                ++audio_packets;
                ++audio_since_video;
            } else {
                ASSERT_EQ(chunks[0].tag, 'V');
                if (video_packets++ > 0)
                    most_audio_between_frames = std::max(most_audio_between_frames, audio_since_video);
                audio_since_video = 0;
            }
        }
        EXPECT_EQ(audio_packets, microphone->audio_blocks_sent);
        if (c.camera) {
            EXPECT_GE(video_packets, 2);
            // 250 ms between frames: four blocks went out meanwhile, none held for the frame.
            EXPECT_GE(most_audio_between_frames, 3);
        } else {
            EXPECT_EQ(video_packets, 0);
        }
        // The blocks join up into one unbroken sine: nothing lost, repeated or reordered.
        const size_t edge = BLOCK_RATE / 50;
        const std::vector<float> inner(heard.begin() + long(edge), heard.end() - long(edge));
        EXPECT_EQ(sine_discontinuities(inner, BLOCK_RATE, 440.0), 0);
        EXPECT_NEAR(zero_crossing_frequency(inner, BLOCK_RATE), 440.0, 5.0);
    }
}

}  // namespace

// --- a slow link: both senders posting through the call's sender -----------------------

namespace {

// The far end of a link slower than the call: reads at most `bytes_per_s`, a small piece
// every 10 ms, through a small receive buffer, so that what the link cannot carry stays
// on the sending side. Splits what it read into packets, in arrival order.
class SlowReader {
public:
    SlowReader(std::unique_ptr<Socket> raw, int bytes_per_s) : socket_(std::move(raw)) {
        socket_->set_option(SOL_SOCKET, SO_RCVBUF, 16 * 1024);
        thread_ = std::thread([this, bytes_per_s] {
            const size_t piece = size_t(bytes_per_s / 100);
            std::vector<char> buffer(piece);
            QByteArray stream;
            auto due = std::chrono::steady_clock::now();
            try {
                while (!stop_) {
                    const size_t got = socket_->recv(buffer.data(), piece);
                    if (got == 0) break;
                    stream.append(buffer.data(), qsizetype(got));
                    while (stream.size() >= PACKET_HEADER_SIZE) {
                        const PacketHeader header = decode_header(stream.constData());
                        const qsizetype whole = PACKET_HEADER_SIZE + qsizetype(header.length);
                        if (stream.size() < whole) break;
                        std::lock_guard guard(mutex_);
                        packets_.emplace_back(DataPacketType(header.type),
                                              stream.mid(PACKET_HEADER_SIZE, whole - PACKET_HEADER_SIZE));
                        stream.remove(0, whole);
                    }
                    due += std::chrono::milliseconds(10);
                    std::this_thread::sleep_until(due);
                }
            } catch (const std::exception&) {
                // Closed: done.
            }
        });
    }
    ~SlowReader() {
        stop_ = true;
        socket_->shutdown();
        if (thread_.joinable()) thread_.join();
    }
    std::vector<std::pair<DataPacketType, QByteArray>> packets() const {
        std::lock_guard guard(mutex_);
        return packets_;
    }

private:
    std::unique_ptr<Socket> socket_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::pair<DataPacketType, QByteArray>> packets_;
    std::thread thread_;
};

}  // namespace

// 100 kB/s carries the audio (about 65 kB/s) but not full video (about 350 kB/s). The
// audio must keep going, in packets between the pictures, while the pictures get smaller.
TEST(MediaSendersSlowLink, AudioKeepsFlowingWhileVideoStepsDown) {
    PrivateAudioDevices devices;
    ASSERT_TRUE(devices.problem().isEmpty()) << devices.problem().toStdString();
    SyntheticCameraInstall camera;
    HardwareManager hw(true);
    hw.cameras = {NO_CAMERA, SYNTHETIC_ENTRY};
    hw.select_camera(SYNTHETIC_ENTRY);
    hw.detect_microphones();
    hw.select_mic(TEST_MIC);
    ASSERT_EQ(hw.selected_mic, TEST_MIC);
    TonePlayer tone(devices.mic_sink(), 440.0);
    ASSERT_TRUE(tone.started());

    auto [a, b] = connected_pair();
    auto peer_socket = std::make_shared<PeerSocket>(std::move(a));
    SlowReader reader(std::move(b), 100 * 1000);
    auto sender = std::make_shared<PacketSender>(peer_socket);
    sender->start();
    Microphone microphone(sender, hw.selected_mic);
    CameraSender camera_sender(sender, hw.selected_camera);
    camera_sender.voice_rate = microphone->voice_rate;
    microphone.start();
    camera_sender.start();

    auto picture_sizes = [&] {
        std::vector<cv::Size> sizes;
        for (const auto& [type, payload] : reader.packets()) {
            for (const Chunk& c : media_chunks(payload)) {
                if (c.tag == 'V') sizes.push_back(decode(c.data).size());
            }
        }
        return sizes;
    };
    auto last_picture_size = [&] {
        const auto packets = reader.packets();
        for (auto it = packets.rbegin(); it != packets.rend(); ++it) {
            for (const Chunk& c : media_chunks(it->second)) {
                if (c.tag == 'V') return decode(c.data).size();
            }
        }
        return cv::Size();
    };
    // Down to the smaller picture, and on until a step fits: no audio dropped while 120
    // packets arrive. (Lost audio is what tells the video to step down further.) The
    // second 60 of those are looked at: whatever a drop before them cost has arrived.
    ASSERT_TRUE(wait_until([&] { return last_picture_size() == cv::Size(320, 240); }, 60000))
        << "step " << camera_sender.video_step << ", packets " << reader.packets().size();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    size_t clean_windows = 0;
    size_t window_start = reader.packets().size();
    int64_t dropped_at_start = sender->counters().audio_dropped;
    while (clean_windows < 2) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up)
            << "audio still dropped at step " << camera_sender.video_step << ": " << sender->counters().audio_dropped;
        ASSERT_TRUE(wait_until([&] { return reader.packets().size() >= window_start + 60; }, 60000));
        const int64_t dropped = sender->counters().audio_dropped;
        clean_windows = dropped == dropped_at_start ? clean_windows + 1 : 0;
        dropped_at_start = dropped;
        window_start += 60;
    }
    const size_t settled_from = window_start - 60;
    // What came while both threads were still sending: on stopping, the microphone may
    // end a moment before the camera.
    std::vector<std::pair<DataPacketType, QByteArray>> packets = reader.packets();
    const SendQueue::Counters counters = sender->counters();
    const int64_t blocks_made = microphone->audio_blocks_sent.load();
    microphone.stop_and_wait();
    camera_sender.stop_and_wait();
    sender->stop_and_wait();
    packets.resize(window_start);

    const auto sizes = picture_sizes();
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.front(), cv::Size(480, 360)) << "the call starts at the full picture";
    EXPECT_GT(camera_sender.video_step.load(), 0);

    // Each packet is one thing: a block of the tone or a picture. Once settled, audio is
    // never held back behind pictures: pictures come one at a time between blocks. Two in a
    // row are allowed: a microphone thread that hiccups (a sanitizer build on a busy
    // machine) can leave no block to send while two small pictures go; audio queued behind
    // pictures would show as longer runs.
    std::vector<float> heard;
    size_t audio_blocks = 0;
    size_t pictures_in_a_row = 0;
    size_t most_pictures_in_a_row = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const auto chunks = media_chunks(packets[i].second);
        ASSERT_EQ(chunks.size(), 1u);
        if (chunks[0].tag == 'A') {
            ++audio_blocks;
            pictures_in_a_row = 0;
            if (i >= settled_from) {
                const auto samples = float_samples(chunks[0].data);
                heard.insert(heard.end(), samples.begin(), samples.end());
            }
        } else if (i >= settled_from) {
            most_pictures_in_a_row = std::max(most_pictures_in_a_row, ++pictures_in_a_row);
        }
    }
    EXPECT_LE(most_pictures_in_a_row, 2u);
    // Nearly every block the microphone gave reached the far end, stepping down included.
    // (A few are still on their way.)
    EXPECT_GE(double(audio_blocks) + 3.0, 0.8 * double(blocks_made))
        << "dropped at the sender: " << counters.audio_dropped;
    // Settled, the tone goes on without a break.
    const std::vector<float> loud = loud_part(heard, BLOCK_RATE);
    ASSERT_GE(loud.size(), size_t(BLOCK_RATE));
    EXPECT_NEAR(zero_crossing_frequency(loud, BLOCK_RATE), 440.0, 5.0);
    EXPECT_GT(tone_share(loud, BLOCK_RATE, 440.0), 0.8);
}
