#pragma once

// One call, from dialling or ringing to its end. It owns everything the call holds: the
// connection, its reader, the media workers (camera and microphone senders, video decoder),
// its holds on the machine's camera, speaker and echo stage (MediaEngine) and the
// hook of the recording, and moves through explicit states, reporting each change and
// everything the peer says through signals. It never waits for a thread or a socket on
// the GUI thread: dialling runs on a worker, and ending a call tells every worker to stop
// and lets go of it once it has finished. No widgets: the window shows what it reports.
//
//   Dialling ──connected──▶ RingingOut ──callee's first packet──▶ Active
//   Dialling ──encrypted──▶ KeyCheck ──proceed()──▶ RingingOut
//   RingingIn ──answer()──▶ Active       (──caller closes──▶ Ended, CallerLeft)
//   any ──hang_up(), failure, loss──▶ Ended (with a reason)
//
// An encrypted call is dialled with this installation's key: the TLS handshake runs on the
// dialling thread, and the call then waits in KeyCheck, having sent nothing, until its
// owner has judged the callee's key and calls proceed() (or hangs up).

#include "call/reader_inbox.h"
#include "media/incoming_media.h"
#include "media/media_engine.h"
#include "media/playout_buffer.h"
#include "media/voice_processor.h"
#include "platform/socket_api.h"

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class AudioPlayback;
class CallRecorder;
class HardwareManager;
class Identity;
class CameraSender;
class MicrophoneSender;
class PacketSender;
class PeerSocket;
class ReceiveBudget;
class SocketListener;
class VideoDecoder;

class Call : public QObject {
    Q_OBJECT

public:
    enum class State { Dialling, KeyCheck, RingingOut, RingingIn, Active, Ended };
    Q_ENUM(State)

    enum class EndReason {
        None,          // not ended
        DialFailed,    // time-out, refusal or any other connect failure; end_text() says which
        Cancelled,     // hung up while dialling
        HungUp,        // hung up by this side (or replaced)
        Declined,      // the callee closed while it rang, without a word
        Lost,          // the connection broke during the call; end_text() is the reader's reason
        CallerLeft,    // the caller closed (or the connection broke) while it rang here
        NotEncrypted,  // an encrypted dial got no answer (or a plain packet): the callee speaks only the original
                       // format
        PeerHungUp,    // the peer said goodbye and closed (a Vostrel that hung up or closed its window)
    };
    Q_ENUM(EndReason)

    static constexpr double CONNECT_TIMEOUT_S = 15.0;
    // How long the callee has to answer an encrypted dial's handshake.
    static constexpr double HANDSHAKE_TIMEOUT_S = 4.0;
    // How long a hang-up gives its goodbye to reach the peer before the connection closes.
    static constexpr std::chrono::milliseconds GOODBYE_WAIT{500};

    // Outbound: starts dialling host:port on a worker thread at once. `port` is passed to
    // the socket layer unchecked (it refuses what is not a port, in its own words).
    // `peer_addr` is the text that names the peer ("{host}:{port}").
    // With `identity`, the call is encrypted with that key (and stops in KeyCheck); without
    // one it goes in the original format.
    Call(const QString& host, int port, const QString& peer_addr, const QByteArray& nickname,
         std::shared_ptr<const Identity> identity = nullptr, QObject* parent = nullptr);
    // Inbound: a caller that has sent its first bytes; rings until answer(). When the
    // caller's first packet, its NICKNAME, was already read from the connection,
    // `first_nickname` holds its payload, which the call takes before anything else.
    Call(std::shared_ptr<PeerSocket> peer_socket, const QString& peer_addr,
         std::optional<QByteArray> first_nickname = std::nullopt, QObject* parent = nullptr);
    // Ends the call without a signal; never waits.
    ~Call() override;

    State state() const { return state_; }
    EndReason end_reason() const { return end_reason_; }
    // DialFailed: the status text without "Status: "; Lost: the reader's reason.
    const QString& end_text() const { return end_text_; }
    const QString& peer_addr() const { return peer_addr_; }
    bool is_active() const { return state_ == State::Active; }

    // RingingIn → Active: sends our nickname and starts reading.
    void answer(const QByteArray& nickname);
    // KeyCheck → RingingOut: the callee's key may be trusted; our nickname goes and the
    // call rings.
    void proceed();
    // The connection is encrypted; the peer's key (raw Ed25519) and its hash. Empty for a
    // call in the original format, or before the handshake.
    bool encrypted() const;
    QByteArray peer_public_key() const;
    QByteArray peer_key_hash() const;
    // Dialling → Ended(Cancelled); any other state but Ended → Ended(HungUp). Emits ended.
    void hang_up();
    // The same without any signal (a call replaced, the window closing).
    void end_quietly();

    // The machine's shared media (camera, speaker, echo stage) this call's media take
    // their part of. Set before start_media(); a call given none makes one of its own.
    void set_media_engine(std::shared_ptr<MediaEngine> engine) { engine_ = std::move(engine); }
    const std::shared_ptr<MediaEngine>& media_engine() const { return engine_; }

    // Active only. Creates and starts the senders and the decoder, and takes the
    // engine's camera and a voice in its speaker's mix (the selections of hw_manager are
    // read at once); the recorder gets the received audio and the decoded frames. A second
    // start keeps the running workers.
    void start_media(HardwareManager& hw_manager, bool muted, bool video_enabled,
                     std::shared_ptr<CallRecorder> recorder);
    // Tells the media workers to stop and lets go of them and of the engine's parts (the
    // last call to let go of the camera or the speaker closes it); never waits.
    void stop_media();
    bool media_running() const { return camera_sender_ != nullptr; }
    void set_muted(bool muted);
    void set_video_enabled(bool enabled);
    // Any time: the microphone stage's parts; a running call's stage follows at once.
    void set_voice_settings(VoiceSettings settings);
    // The engine's echo stage as this call's microphone uses it (null without media, or
    // when it could not be set up). Every call's voice comes out of the same stage.
    std::shared_ptr<VoiceProcessor> voice_processor() const { return voice_processor_; }

    // GUI thread, RingingOut or Active. Queued for the sender ahead of any media; never
    // waits on the socket. Throw SocketError when the connection is gone already (a send
    // that fails later ends the call through the reader's loss report).
    void send_chat(const QString& text);
    void send_nickname(const QString& name);

    // One MEDIA payload, as the reader hands it (reader thread; tests call it directly).
    void handle_incoming_media(const QByteArray& payload) { incoming_media_->handle(payload); }
    // What has arrived (counters, any thread).
    const IncomingMedia& incoming_media() const { return *incoming_media_; }
    // The size in device pixels the peer's video is shown at: its pictures are decoded to
    // fit it, off the GUI thread.
    void set_display_size(QSize device_pixels);
    // One reading of the running call's figures, taken together (GUI thread). Counts run
    // from the start of the media; a part that is not running reads as zero or unknown.
    struct Figures {
        // Sent: bytes handed to the kernel (headers included), pictures, and of those VP8.
        long long sent_bytes = 0;
        long long sent_frames = 0;
        long long vp8_frames_sent = 0;
        long long vp8_bytes_sent = 0;
        // Received: MEDIA bytes (headers included), pictures, and sound in ms (either form).
        long long received_bytes = 0;
        long long received_frames = 0;
        long long received_audio_ms = 0;
        // Received sound made up because it came too late or never: the playout buffer's
        // concealment while dry and the Opus decoder's for missing frames, in ms.
        long long concealed_audio_ms = 0;
        // The smoothed round trip; nullopt while unknown.
        std::optional<double> rtt_ms;
        // The sender's view of the link: too slow for audio, and what it carries.
        bool too_slow_for_audio = false;
        double acked_kbit_per_s = 0;
        // How long received sound waits before it is played; nullopt without playback.
        std::optional<double> audio_delay_ms;
        // The peer decodes Opus and VP8 and this side sends them.
        bool compressed = false;
        // The Opus bitrate in use once a frame has gone; 0 before.
        int opus_bitrate_bps = 0;
        // The size pictures are sent at.
        int video_width = 0;
        int video_height = 0;

        // Each worker's own counts, for tests and measurements (the sent pictures are
        // sent_frames above). A worker that is not running reads as zero or false.

        // The media senders: microphone and camera.
        struct Streamer {
            bool running = false;               // from start_media() to stop_media()
            int starts = 0;                     // senders started in this call; a second start_media() adds none
            bool muted = false;                 // captured sound is dropped
            bool video_enabled = false;         // camera frames are read and sent
            bool camera_tried = false;          // the camera has been tried, opened or not
            bool camera_open = false;           // it was tried and opened: its pictures are sent
            bool microphone_tried = false;      // the microphone has been tried, opened or not
            bool uses_voice_processor = false;  // the microphone goes through voice_processor()
            long long passes = 0;               // camera thread ticks, whether or not a frame went
            long long microphone_reads = 0;     // 20 ms pieces the machine's microphone read since it opened
            long long audio_blocks_sent = 0;    // 60 ms blocks of the original form
            long long opus_frames_sent = 0;     // 20 ms Opus frames
            long long vp8_keyframes_sent = 0;   // of vp8_frames_sent
            int video_step = 0;                 // the step of VideoRate::LADDER in use
            long long video_step_changes = 0;   // since the media started
            int video_fps = 0;                  // the picture rate of that step
            double input_latency_s = 0;         // PortAudio's figure for the open microphone; 0 until open
        } streamer;
        // The playback of the received sound.
        struct Playback {
            bool running = false;               // from start_media() to stop_media()
            bool speaker_tried = false;         // the speaker has been tried, opened or not
            bool uses_voice_processor = false;  // what it plays goes to voice_processor() as the echo reference
            long long blocks_added = 0;         // received blocks (or Opus frames) handed to the playout buffer
            long long blocks_dropped = 0;       // 60 ms blocks' worth dropped at the buffer's cap
            long long blocks_played = 0;        // 60 ms blocks' worth of received sound played
            long long device_underflows = 0;    // callbacks that came after the device had run dry
            double playout_delay_ms = 0;        // what the playout buffer held at the last callback
            double output_latency_s = 0;        // PortAudio's figure for the open speaker; 0 until open
            PlayoutBuffer::Figures buffer;      // the playout buffer's own figures
        } playback;
        // The decoder of the received pictures.
        struct Decoder {
            bool running = false;               // from start_media() to stop_media()
            long long frames_taken = 0;         // pictures handed to it, decoded or not
            long long frames_decoded = 0;       // pictures decoded
            long long frames_skipped = 0;       // replaced by a newer picture before their turn
            long long vp8_frames_refused = 0;   // not decoded while it waited for a keyframe
            long long keyframes_requested = 0;  // keyframe requests it made
        } decoder;
        // The packet sender everything this side sends goes through.
        struct Sender {
            bool running = false;         // from ringing out (or answering) to the end of the call
            double stalled_ms = 0;        // how long sent data has waited without a byte acknowledged
            long long audio_dropped = 0;  // blocks dropped because the link is too slow
            long long video_expired = 0;  // pictures that waited too long and were dropped
        } sender;
        // The reader of the connection, and its budget (see receive_budget()).
        struct Reader {
            bool running = false;              // from ringing out (or answering) to the end of the call
            long long budget_outstanding = 0;  // cost of the packets handed on and not yet handled (1 KiB at least)
            bool waiting_for_room = false;     // it waits until the GUI thread has handled more
        } reader;
    };
    Figures figures() const;
    // What tells whether the link still carries anything (net/link_watch.h), cheap enough
    // to read several times a second (GUI thread). Zeros without a connection or sender.
    struct LinkActivity {
        long long received_bytes = 0;  // every byte read from the connection so far
        long long acked_bytes = -1;    // of ours, acknowledged by the peer; -1 while unknown
        double stalled_ms = 0;         // how long our data has waited without a byte acknowledged
    };
    LinkActivity link_activity() const;
    // The peer's next VP8 picture is to be a keyframe (a recording that starts wants a whole
    // picture at once); nothing with JPEG pictures or without media.
    void request_keyframe();

    // The port this side listens on, given to the peer in the announcement so that it can
    // call back there (0: none). Set before the media start.
    void set_listen_port(int port) { listen_port_ = port; }
    // The port the peer's announcement says it listens on; nullopt until it has said one
    // (a peer of the original format never does). Any thread.
    std::optional<int> peer_listen_port() const;

    // The connection's local address (the port the peer sees this side on); nullopt
    // without a connection or once it is closed.
    std::optional<SocketAddress> local_address() const;
    // The budget of what the reader has handed on and the GUI thread not yet handled; it
    // stays readable after the call has ended. Null before the reader starts.
    std::shared_ptr<const ReceiveBudget> receive_budget() const { return budget_; }
    // Closes the connection under the call without ending it, as a peer that vanished
    // leaves it: sends fail, and the reader's loss report ends the call (tests).
    void close_connection();

    // Measurements: taken on the worker's own thread as things happen, and no part of
    // the call. What the reader hands on, MEDIA payloads and chat lines (either may be
    // empty); false before the reader starts or after the end.
    bool observe_received(std::function<void(const QByteArray&)> on_media,
                          std::function<void(const QByteArray&)> on_chat = {});
    // Each picture as soon as the running decoder has made it; false without a decoder.
    bool observe_decoded(std::function<void(const QImage&)> on_picture);

    // Follows what the call hands over to be released once the threads have finished
    // (after stop_media() or the end of the call), without handing any of it out: tests
    // watch that nothing stays behind. Each part is released at once if there was none.
    class ReleaseWatch {
    public:
        // The reader of the connection.
        bool reader_released() const { return reader_.isNull(); }
        // The sender, playback and decoder of the media.
        bool media_released() const {
            return camera_.isNull() && microphone_.expired() && playback_.expired() && decoder_.isNull();
        }
        // Nothing holds the connection any more.
        bool connection_released() const { return connection_.expired(); }

    private:
        friend class Call;
        QPointer<QObject> reader_, camera_, decoder_;
        std::weak_ptr<const void> microphone_;  // the call's voice encoder, on the engine's microphone
        std::weak_ptr<const void> playback_;    // the call's voice in the speaker's mix
        std::weak_ptr<const void> connection_;
    };
    // Of the workers and the connection as they are now.
    ReleaseWatch release_watch() const;

signals:
    void state_changed(Call::State state);
    // Once, when the call reaches Ended; end_reason() and end_text() tell why.
    void ended(Call::EndReason reason, const QString& text);
    void chat_received(const QString& text);
    void nickname_received(const QString& name);
    // The newest decoded picture of the peer's video.
    void frame_ready(const QImage& image);

private:
    QSize display_size_;
    std::shared_ptr<PeerSocket> peer_socket_;
    // Everything this side sends once the call is connected goes through it, in priority
    // order: chat and nickname, audio, video. Shared with the media senders; stopped without
    // waiting when the call ends and released once its thread has finished.
    std::shared_ptr<PacketSender> packet_sender_;
    SocketListener* reader_ = nullptr;       // released once its thread has finished
    CameraSender* camera_sender_ = nullptr;  // the same
    VideoDecoder* video_decoder_ = nullptr;  // the same
    int media_sender_starts_ = 0;            // Figures::Streamer::starts
    std::shared_ptr<MediaEngine> engine_;
    MediaEngine::Hold camera_hold_;  // while the camera sender runs
    // This call's voice encoder, a subscriber of the engine's microphone while the hold lives.
    std::shared_ptr<MicrophoneSender> microphone_sender_;
    MediaEngine::MicrophoneHold microphone_;
    // This call's voice in the speaker's mix; the reader reaches it through incoming_media_.
    MediaEngine::PlayoutHold playout_;

    void _set_state(State state);
    void _dial(const QString& host, int port, std::shared_ptr<const Identity> identity);
    void _connected(std::shared_ptr<PeerSocket> peer_socket);
    void _start_reader();
    void _start_sender();
    void _on_first_packet();
    void _on_chat(const QByteArray& payload);
    void _on_nickname(const QByteArray& payload);
    void _on_lost(const QString& reason);
    void _drain_inbox();
    void _end(EndReason reason, const QString& text, bool notify);
    void _watch_caller();
    void _announce_formats();
    // Hands the closing of the connection to the sender after a goodbye, when the peer is
    // a Vostrel (it announced) and the link still moves; false: close it now.
    bool _say_goodbye();
    // The Figures of each running worker.
    void _worker_figures(Figures& out) const;

    State state_;
    EndReason end_reason_ = EndReason::None;
    QString end_text_;
    QString peer_addr_;
    QByteArray nickname_;  // sent once connected (outbound)
    // Inbound: the caller's nickname, read before the call took the connection.
    std::optional<QByteArray> first_nickname_;
    // Shared with the reader's sink, which may run a moment after this object is gone.
    std::shared_ptr<IncomingMedia> incoming_media_ = std::make_shared<IncomingMedia>();
    // Everything else the reader says, taken in slices on the GUI thread; closed when the
    // call ends, so that nothing reaches this object afterwards.
    std::shared_ptr<ReaderInbox> inbox_;
    std::shared_ptr<ReceiveBudget> budget_;
    VoiceSettings voice_settings_;
    bool formats_announced_ = false;
    int listen_port_ = 0;
    // The engine's echo stage as the microphone's capture uses it (the speaker's output
    // callback feeds it the mix of every call).
    std::shared_ptr<VoiceProcessor> voice_processor_;
};
