// A Vostrel and peers that are not Vostrels of today: one that speaks only the original
// format (60 ms float blocks and JPEG pictures, and no announcement), calling and called;
// and one that announces the compressed forms and then sends what a broken or hostile
// encoder would. The window's media run on real devices (the test microphone and
// speaker, the synthetic camera); the peer is a plain socket in the test.

#include "media/media_format.h"
#include "media/media_payload.h"
#include "media/opus_codec.h"
#include "media/video_widget.h"
#include "media/vp8_codec.h"
#include "net/peer_socket.h"
#include "tests/call_fixture.h"
#include "tests/support/audio_test_support.h"
#include "tests/support/synthetic_camera.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace audio_test;
using namespace call_fixture;
using testing_support::ConsoleLog;
using testing_support::use_devices;
using testing_support::wait_until;

namespace {

const QString SYNTHETIC_ENTRY = QStringLiteral("Camera 0 [0]");

QByteArray chunk(char tag, QByteArrayView data) {
    QByteArray payload;
    append_media_chunk(payload, tag, data);
    return payload;
}

QByteArray jpeg_of(int number) {
    std::vector<uchar> out;
    cv::imencode(".jpg", synthetic_frame(number, 480, 360), out, {cv::IMWRITE_JPEG_QUALITY, 55});
    return QByteArray(reinterpret_cast<const char*>(out.data()), qsizetype(out.size()));
}

// The other end of the call, on two threads of its own: it reads everything the window
// sends (counting chunks by tag, keeping the sound of float blocks, the frame numbers of
// JPEG pictures and the flags of VP8 frames) and sends what the test gives it.
class TestPeer {
public:
    explicit TestPeer(std::unique_ptr<Socket> socket) : socket_(std::make_shared<PeerSocket>(std::move(socket))) {
        reader_ = std::thread([this] { read(); });
    }
    ~TestPeer() { stop(); }

    void stop() {
        sending_ = false;
        if (sender_.joinable()) sender_.join();
        socket_->close();
        if (reader_.joinable()) reader_.join();
    }

    void send(DataPacketType type, const QByteArray& payload) {
        std::lock_guard guard(send_mutex_);
        try {
            socket_->send_data(payload, type);
        } catch (const std::exception&) {
        }
    }

    // What a peer of the original format sends while it is in a call: a 440 Hz tone in
    // 60 ms float blocks and the synthetic camera's pictures as JPEG, 15 a second.
    void send_original_media() {
        sender_ = std::thread([this] {
            const auto start = std::chrono::steady_clock::now();
            long long block = 0;
            int picture = 0;
            while (sending_) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= start + std::chrono::milliseconds(60 * block)) {
                    send(DataPacketType::MEDIA,
                         chunk(AUDIO_CHUNK_TAG, float_bytes(sine(440.0, 16000, block * 960, 960, 0.4f))));
                    ++block;
                }
                if (now >= start + std::chrono::milliseconds(66 * picture)) {
                    send(DataPacketType::MEDIA, chunk(VIDEO_CHUNK_TAG, jpeg_of(picture)));
                    ++picture;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }

    long long count(char tag) const {
        std::lock_guard guard(mutex_);
        const auto it = counts_.find(tag);
        return it == counts_.end() ? 0 : it->second;
    }
    std::vector<float> sound() const {
        std::lock_guard guard(mutex_);
        return sound_;
    }
    std::vector<int> pictures() const {
        std::lock_guard guard(mutex_);
        return pictures_;
    }
    long long vp8_keyframes() const {
        std::lock_guard guard(mutex_);
        return vp8_keyframes_;
    }
    // The sizes of the JPEG pictures, and of the VP8 keyframes in the order they came.
    std::set<std::pair<int, int>> jpeg_sizes() const {
        std::lock_guard guard(mutex_);
        return jpeg_sizes_;
    }
    std::vector<std::pair<int, int>> keyframe_sizes() const {
        std::lock_guard guard(mutex_);
        return keyframe_sizes_;
    }
    // The last MEDIA payload that came before the connection closed.
    QByteArray last_media() const {
        std::lock_guard guard(mutex_);
        return last_media_;
    }
    bool nickname_received() const { return nickname_received_; }
    bool closed() const { return closed_; }

private:
    void read() {
        try {
            for (;;) {
                auto [type, payload] = socket_->receive_data();
                if (type == DataPacketType::NICKNAME) nickname_received_ = true;
                if (type != DataPacketType::MEDIA) continue;
                {
                    std::lock_guard guard(mutex_);
                    last_media_ = payload;
                }
                walk_media_payload(payload, [&](char tag, QByteArrayView data) {
                    std::lock_guard guard(mutex_);
                    ++counts_[tag];
                    if (tag == AUDIO_CHUNK_TAG) {
                        const std::vector<float> s = float_samples(data);
                        sound_.insert(sound_.end(), s.begin(), s.end());
                    } else if (tag == VIDEO_CHUNK_TAG) {
                        const std::vector<uchar> bytes(data.begin(), data.end());
                        const cv::Mat picture = cv::imdecode(bytes, cv::IMREAD_COLOR);
                        jpeg_sizes_.emplace(picture.cols, picture.rows);
                        if (const auto n = read_frame_number(picture)) pictures_.push_back(*n);
                    } else if (tag == VP8_CHUNK_TAG) {
                        const auto c = parse_vp8_chunk(data);
                        if (!c || !c->keyframe) return;
                        ++vp8_keyframes_;
                        // A keyframe's header: 3 bytes of tag, the start code 9d 01 2a, then
                        // the width and height in 14 bits each, little-endian.
                        const auto* f = reinterpret_cast<const uchar*>(c->frame.data());
                        if (c->frame.size() >= 10 && f[3] == 0x9d && f[4] == 0x01 && f[5] == 0x2a) {
                            keyframe_sizes_.emplace_back((f[6] | f[7] << 8) & 0x3fff, (f[8] | f[9] << 8) & 0x3fff);
                        }
                    }
                });
            }
        } catch (const std::exception&) {
            closed_ = true;
        }
    }

    std::shared_ptr<PeerSocket> socket_;
    std::mutex send_mutex_;
    mutable std::mutex mutex_;
    std::map<char, long long> counts_;
    std::vector<float> sound_;
    std::vector<int> pictures_;
    QByteArray last_media_;
    long long vp8_keyframes_ = 0;
    std::set<std::pair<int, int>> jpeg_sizes_;
    std::vector<std::pair<int, int>> keyframe_sizes_;
    std::atomic<bool> nickname_received_{false};
    std::atomic<bool> closed_{false};
    std::atomic<bool> sending_{true};
    std::thread reader_;
    std::thread sender_;
};

// The window: the synthetic camera (640x480 at 30 fps, more than the original form
// sends), the test microphone (hearing a tone of 660 Hz) and
// the test speaker (recorded at its monitor). Answers by itself.
class Interop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(devices.problem().isEmpty()) << devices.problem().toStdString();
        SyntheticCameraOptions camera;
        camera.width = 640;
        camera.height = 480;
        camera.fps = 30;
        synthetic = std::make_unique<SyntheticCameraInstall>(camera);
        w = open_window(log, true);
        use_devices(*w, SYNTHETIC_ENTRY, TEST_MIC, TEST_SPEAKER);
        tone = std::make_unique<TonePlayer>(devices.mic_sink(), 660.0);
        ASSERT_TRUE(tone->started());
        heard = std::make_unique<MonitorRecorder>(devices.speaker_monitor());
        ASSERT_TRUE(heard->wait_for_first_samples());
    }
    void TearDown() override {
        if (peer) peer->stop();
        w.reset();
    }

    // The peer calls the window, which answers by itself.
    void peer_calls() {
        peer = std::make_unique<TestPeer>(raw_caller(*w, encode_packet(DataPacketType::NICKNAME, "Oldtimer")));
        ASSERT_TRUE(wait_until([&] { return in_call(*w) && w->calls().current()->figures().streamer.running; }, 30000));
    }
    // The window calls the peer, which answers with its nickname.
    void window_calls() {
        Socket listener;
        listener.bind("127.0.0.1", 0);
        listener.listen(1);
        w->calls().set_identity(nullptr);  // the peer speaks only the original format: no handshake
        w->ui().peer_ip_input->setText(QStringLiteral("127.0.0.1"));
        w->ui().peer_port_input->setText(QString::number(listener.local_address().port));
        QTest::mouseClick(w->ui().connect_button, Qt::LeftButton);
        listener.set_timeout(0.05);
        std::unique_ptr<Socket> accepted;
        ASSERT_TRUE(wait_until(
            [&] {
                try {
                    accepted = listener.accept();
                } catch (const SocketError&) {
                }
                return accepted != nullptr;
            },
            15000));
        accepted->set_timeout(std::nullopt);
        peer = std::make_unique<TestPeer>(std::move(accepted));
        ASSERT_TRUE(wait_until([&] { return peer->nickname_received(); }, 15000));
        peer->send(DataPacketType::NICKNAME, "Oldtimer");
        ASSERT_TRUE(wait_until([&] { return in_call(*w) && w->calls().current()->figures().streamer.running; }, 30000));
    }

    PrivateAudioDevices devices{true};
    ConsoleLog log;
    std::unique_ptr<SyntheticCameraInstall> synthetic;
    std::unique_ptr<Vostrel> w;
    std::unique_ptr<TonePlayer> tone;
    std::unique_ptr<MonitorRecorder> heard;
    std::unique_ptr<TestPeer> peer;
};

// With a peer that never announces, the whole call goes in the original form both ways:
// its tone is heard and its pictures are shown here, and it gets float blocks with our
// tone and JPEG pictures with our frame numbers, nothing it would not understand but the
// announcement (which such a peer passes over).
TEST_F(Interop, APeerOfTheOriginalFormatGetsItForTheWholeCall) {
    for (const bool peer_is_caller : {true, false}) {
        SCOPED_TRACE(peer_is_caller ? "the peer calls" : "the window calls");
        if (peer_is_caller) {
            ASSERT_NO_FATAL_FAILURE(peer_calls());
        } else {
            ASSERT_NO_FATAL_FAILURE(window_calls());
        }
        peer->send_original_media();
        const size_t heard_before = heard->samples().size();

        std::optional<int> shown;
        ASSERT_TRUE(wait_until(
            [&] {
                if (const auto& image = w->ui().video_display->image()) shown = read_frame_number(*image);
                return shown && *shown > 5 && peer->count(AUDIO_CHUNK_TAG) >= 50 && peer->pictures().size() >= 20;
            },
            60000))
            << "blocks " << peer->count(AUDIO_CHUNK_TAG) << ", pictures " << peer->pictures().size();
        std::vector<float> here;
        ASSERT_TRUE(wait_until(
            [&] {
                const std::vector<float> all = heard->samples();
                here = loud_part(std::vector<float>(all.begin() + long(std::min(heard_before, all.size())), all.end()),
                                 MonitorRecorder::RATE);
                return here.size() >= size_t(2 * MonitorRecorder::RATE);
            },
            60000));
        EXPECT_NEAR(median(window_frequencies(here, MonitorRecorder::RATE)), 440.0, 5.0);

        const std::vector<float> there = loud_part(peer->sound(), 16000);
        ASSERT_GE(there.size(), size_t(16000));
        EXPECT_NEAR(median(window_frequencies(there, 16000)), 660.0, 8.0);
        const std::vector<int> pictures = peer->pictures();
        EXPECT_TRUE(std::is_sorted(pictures.begin(), pictures.end()));
        // The original form's size, whatever the camera gives.
        EXPECT_EQ(peer->jpeg_sizes(), (std::set<std::pair<int, int>>{{480, 360}}));
        EXPECT_EQ(peer->count(OPUS_CHUNK_TAG), 0);
        EXPECT_EQ(peer->count(VP8_CHUNK_TAG), 0);
        EXPECT_EQ(peer->count(FORMATS_CHUNK_TAG), 1) << "announced once";
        EXPECT_TRUE(w->ui().connection_label->text().endsWith(QStringLiteral("  ·  original format")))
            << w->ui().connection_label->text().toStdString();

        QTest::mouseClick(w->ui().disconnect_button, Qt::LeftButton);
        ASSERT_TRUE(wait_until([&] { return !in_call(*w) && peer->closed(); }, 15000));
        EXPECT_EQ(peer->count(GOODBYE_CHUNK_TAG), 0) << "a goodbye to a peer that never announced";
        peer->stop();
        peer.reset();
    }
}

// How a call ends, as each side learns it. A peer that announced (a Vostrel) gets a
// goodbye as the last packet before the close, byte for byte; one that says goodbye and
// closes is named as having hung up. A peer that never announced gets only the close, and
// its own close still reads as the lost connection it always was.
TEST_F(Interop, AGoodbyeGoesOnlyBetweenPeersThatAnnouncedThemselves) {
    const QByteArray goodbye_packet = QByteArray::fromHex("02000000054700000000");
    struct Case {
        const char* name;
        bool peer_announces;
        bool peer_hangs_up;  // else the window does
        QString status;      // the window's, when the peer hangs up
    };
    const Case cases[] = {
        {"a Vostrel is hung up on", true, false, {}},
        {"a Vostrel hangs up", true, true, QStringLiteral("Status: 📵  Oldtimer hung up")},
        {"an original peer is hung up on", false, false, {}},
        {"an original peer hangs up", false, true, QStringLiteral("Status: ❌  Connection lost: ConnectionError")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(peer_calls());
        if (c.peer_announces) {
            peer->send(DataPacketType::MEDIA,
                       chunk(FORMATS_CHUNK_TAG, formats_announcement({.opus = true, .vp8 = true})));
            ASSERT_TRUE(wait_until(
                [&] { return w->calls().current()->incoming_media().negotiation()->peer_has_announced(); }, 10000));
        }
        // Media have gone from the window before the end, so that the last packet means something.
        ASSERT_TRUE(wait_until([&] { return peer->count(AUDIO_CHUNK_TAG) + peer->count(OPUS_CHUNK_TAG) >= 5; }, 30000));
        if (c.peer_hangs_up) {
            if (c.peer_announces) peer->send(DataPacketType::MEDIA, chunk(GOODBYE_CHUNK_TAG, {}));
            peer->stop();
            ASSERT_TRUE(wait_until([&] { return !in_call(*w); }, 15000));
            EXPECT_EQ(w->ui().status_label->text(), c.status);
            EXPECT_EQ(last_line(w->ui().chat_history).color,
                      QColor(c.peer_announces ? QStringLiteral("orange") : QStringLiteral("red")));
        } else {
            QTest::mouseClick(w->ui().disconnect_button, Qt::LeftButton);
            ASSERT_TRUE(wait_until([&] { return peer->closed(); }, 15000));
            EXPECT_EQ(peer->count(GOODBYE_CHUNK_TAG), c.peer_announces ? 1 : 0);
            if (c.peer_announces) {
                EXPECT_EQ(encode_packet(DataPacketType::MEDIA, peer->last_media()).toHex(), goodbye_packet.toHex());
            }
            peer->stop();
        }
        peer.reset();
    }
}

// A peer that announces VP8 and keeps asking for keyframes gets VP8 from the first
// picture, a keyframe first, and further keyframes at most once a second however often it
// asks.
TEST_F(Interop, KeyframeRequestsAreAnsweredAtMostOnceASecond) {
    ASSERT_NO_FATAL_FAILURE(peer_calls());
    peer->send(DataPacketType::MEDIA, chunk(FORMATS_CHUNK_TAG, formats_announcement({.opus = true, .vp8 = true})));
    ASSERT_TRUE(wait_until([&] { return peer->count(VP8_CHUNK_TAG) >= 5 && peer->count(OPUS_CHUNK_TAG) >= 20; }, 30000));
    EXPECT_EQ(peer->vp8_keyframes(), 1) << "keyframes only when asked";

    // Ten requests a second for three seconds.
    const Call* call = w->calls().current();
    const long long keyframes_before = peer->vp8_keyframes();
    const auto asked_from = std::chrono::steady_clock::now();
    int asked = 0;
    while (std::chrono::steady_clock::now() - asked_from < std::chrono::seconds(3)) {
        peer->send(DataPacketType::MEDIA, chunk(KEYFRAME_REQUEST_CHUNK_TAG, {}));
        ++asked;
        wait_until([] { return false; }, 100);
    }
    wait_until([] { return false; }, 300);
    const long long answered = peer->vp8_keyframes() - keyframes_before;
    EXPECT_GE(answered, 2) << "asked " << asked << " times";
    EXPECT_LE(answered, 4) << "asked " << asked << " times";
    EXPECT_EQ(call->figures().streamer.vp8_keyframes_sent, peer->vp8_keyframes());
}

// On a link that carries it, a peer that decodes VP8 gets what the camera gives: the
// steps go up to 640x480 at 30 pictures a second, and the keyframes say that size.
TEST_F(Interop, APeerThatDecodesVp8GetsTheCamerasWholePictureOnAFastLink) {
    ASSERT_NO_FATAL_FAILURE(peer_calls());
    peer->send(DataPacketType::MEDIA, chunk(FORMATS_CHUNK_TAG, formats_announcement({.opus = true, .vp8 = true})));
    const Call* call = w->calls().current();
    ASSERT_TRUE(wait_until(
        [&] {
            const Call::Figures f = call->figures();
            return f.video_width == 640 && f.video_height == 480 && f.streamer.video_fps == 30;
        },
        90000))
        << call->figures().video_width << "x" << call->figures().video_height << " at "
        << call->figures().streamer.video_fps << " fps";
    const size_t keyframes_before = peer->keyframe_sizes().size();
    peer->send(DataPacketType::MEDIA, chunk(KEYFRAME_REQUEST_CHUNK_TAG, {}));
    ASSERT_TRUE(wait_until([&] { return peer->keyframe_sizes().size() > keyframes_before; }, 10000));
    EXPECT_EQ(peer->keyframe_sizes().back(), std::make_pair(640, 480));
}

// Opus frames the peer's queue dropped on a slow link leave a gap in the sequence: a short
// one is made up by the decoder's concealment, a long one is left to the playout buffer.
TEST_F(Interop, ShortGapsInTheVoiceAreConcealedLongOnesAreNot) {
    ASSERT_NO_FATAL_FAILURE(peer_calls());
    peer->send(DataPacketType::MEDIA, chunk(FORMATS_CHUNK_TAG, formats_announcement({.opus = true})));
    OpusVoiceEncoder encoder;
    const auto send = [&](uint16_t first, uint16_t last) {
        for (int n = first; n <= last; ++n) {
            std::vector<float> frame(OpusVoiceEncoder::FRAME_SAMPLES);
            for (size_t i = 0; i < frame.size(); ++i) frame[i] = 0.3f * float(std::sin(0.2 * double(i + n)));
            peer->send(DataPacketType::MEDIA,
                       chunk(OPUS_CHUNK_TAG, opus_chunk_data(uint16_t(n), encoder.encode(frame))));
        }
    };
    const IncomingMedia& incoming = w->calls().current()->incoming_media();
    struct Step {
        uint16_t first, last;
        long long concealed;  // in all, after this step
    };
    // 65534..1 crosses the sequence numbers' wrap.
    const std::vector<Step> steps = {{65530, 65535, 0}, {0, 9, 0}, {13, 20, 3}, {21, 25, 3}, {50, 55, 3}, {57, 58, 4}};
    long long sent = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "frames " << step.first << ".." << step.last);
        send(step.first, step.last);
        sent += step.last - step.first + 1;
        ASSERT_TRUE(wait_until([&] { return incoming.opus_frames_received.load() >= sent; }, 10000));
        EXPECT_EQ(incoming.opus_frames_concealed.load(), step.concealed);
    }
    EXPECT_TRUE(in_call(*w));
}

// A peer that announces and then sends garbage, cut frames and pictures that build on
// frames it never sent: the call goes on, nothing of it is shown, the window asks for a
// keyframe (not once per bad frame), and shows the peer's pictures again once one comes.
TEST_F(Interop, BrokenCompressedFramesAskForAKeyframeAndNeverEndTheCall) {
    ASSERT_NO_FATAL_FAILURE(peer_calls());
    peer->send(DataPacketType::MEDIA, chunk(FORMATS_CHUNK_TAG, formats_announcement({.opus = true, .vp8 = true})));
    const Call* call = w->calls().current();
    ASSERT_TRUE(call && call->figures().decoder.running);

    Vp8Encoder encoder;
    Vp8EncoderSettings settings;
    std::vector<Vp8Frame> frames;
    for (int i = 0; i < 6; ++i) {
        const auto f = encoder.encode(synthetic_frame(100 + i, 480, 360), settings);
        ASSERT_TRUE(f);
        frames.push_back(*f);
    }
    ASSERT_TRUE(frames[0].keyframe);
    const auto vp8 = [](const Vp8Frame& f, uint32_t number, uint32_t builds_on, int cut = 0) {
        Vp8Chunk c;
        c.keyframe = f.keyframe;
        c.number = number;
        c.builds_on = builds_on;
        const QByteArray data = f.data.left(f.data.size() - cut);
        c.frame = data;
        return chunk(VP8_CHUNK_TAG, vp8_chunk_data(c));
    };
    const std::vector<std::pair<const char*, QByteArray>> hostile = {
        {"an inter frame before any keyframe", vp8(frames[1], 2, 1)},
        {"a keyframe cut short", vp8(frames[0], 1, 1, int(frames[0].data.size() / 2))},
        {"bytes that are no VP8", chunk(VP8_CHUNK_TAG, QByteArray(9, '\0') + QByteArray(500, 'x'))},
        {"a chunk too short for its header", chunk(VP8_CHUNK_TAG, QByteArray(4, '\1'))},
        {"Opus bytes that are no Opus", chunk(OPUS_CHUNK_TAG, opus_chunk_data(7, QByteArray(3, '\xff')))},
        {"an Opus chunk without a packet", chunk(OPUS_CHUNK_TAG, QByteArray(2, '\0'))},
        {"a truncated chunk", chunk(VP8_CHUNK_TAG, QByteArray(200, 'z')).left(60)},
        {"an announcement cut short", chunk(FORMATS_CHUNK_TAG, QByteArray(1, '\1'))},
    };
    for (const auto& [name, payload] : hostile) {
        SCOPED_TRACE(name);
        for (int i = 0; i < 5; ++i) peer->send(DataPacketType::MEDIA, payload);
    }
    ASSERT_TRUE(wait_until([&] { return peer->count(KEYFRAME_REQUEST_CHUNK_TAG) >= 1; }, 10000));
    wait_until([] { return false; }, 500);
    ASSERT_TRUE(in_call(*w));
    EXPECT_FALSE(w->ui().video_display->has_frame()) << "nothing of the garbage is shown";
    EXPECT_LE(peer->count(KEYFRAME_REQUEST_CHUNK_TAG), 2) << "asked about once, not once per bad frame";

    // A real keyframe and the frames that build on it are shown.
    for (uint32_t i = 0; i < frames.size(); ++i) peer->send(DataPacketType::MEDIA, vp8(frames[i], 10 + i, i == 0 ? 10 : 9 + i));
    std::optional<int> shown;
    ASSERT_TRUE(wait_until(
        [&] {
            if (const auto& image = w->ui().video_display->image()) shown = read_frame_number(*image);
            return shown == 105;
        },
        10000))
        << "shown " << shown.value_or(-1);

    // A frame that builds on one that never came (a size change it missed): asked again.
    const long long requests = peer->count(KEYFRAME_REQUEST_CHUNK_TAG);
    wait_until([] { return false; }, 1100);  // the window's own wait between two requests
    peer->send(DataPacketType::MEDIA, vp8(frames[3], 40, 39));
    ASSERT_TRUE(wait_until([&] { return peer->count(KEYFRAME_REQUEST_CHUNK_TAG) > requests; }, 10000));
    const Call::Figures::Decoder decoder = call->figures().decoder;
    EXPECT_GT(decoder.vp8_frames_refused, 0);
    EXPECT_EQ(decoder.keyframes_requested, peer->count(KEYFRAME_REQUEST_CHUNK_TAG));
    EXPECT_TRUE(in_call(*w));
}

}  // namespace
