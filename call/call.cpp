#include "call/call.h"

#include "devices/hardware_manager.h"
#include "media/audio_playback.h"
#include "media/call_recorder.h"
#include "media/camera_sender.h"
#include "media/media_format.h"
#include "media/media_payload.h"
#include "media/microphone_sender.h"
#include "media/video_decoder.h"
#include "media/voice_format.h"
#include "net/chat_text.h"
#include "net/link_estimate.h"
#include "net/peer_socket.h"
#include "net/receive_budget.h"
#include "net/send_queue.h"
#include "net/socket_listener.h"
#include "net/tls_session.h"
#include "platform/console.h"
#include "platform/thread_release.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <cstring>
#include <exception>
#include <utility>

namespace {

QString error_text(const std::exception& e) { return QString::fromLocal8Bit(e.what()); }

// What the dialling thread leaves for the GUI thread: the connected socket, or the
// status text of the failure. Shared, so that a result nobody reads any more (a call
// cancelled or gone) closes its socket when the thread object goes.
struct DialResult {
    std::shared_ptr<PeerSocket> peer_socket;
    QString failure;
    bool no_tls_answer = false;  // the handshake met silence, or a packet of the original format
};

void send_nickname_or_warn(PeerSocket& peer_socket, const QByteArray& nickname) {
    try {
        peer_socket.send_data(nickname, DataPacketType::NICKNAME, PeerSocket::GUI_SEND_WAIT);
    } catch (const std::exception& e) {
        console_line(QStringLiteral("Warning: could not send nickname: %1").arg(error_text(e)));
    }
}

}  // namespace

Call::Call(const QString& host, int port, const QString& peer_addr, const QByteArray& nickname,
           std::shared_ptr<const Identity> identity, QObject* parent)
    : QObject(parent), state_(State::Dialling), peer_addr_(peer_addr), nickname_(nickname) {
    _dial(host, port, std::move(identity));
}

Call::Call(std::shared_ptr<PeerSocket> socket, const QString& peer_addr, std::optional<QByteArray> first_nickname,
           QObject* parent)
    : QObject(parent),
      peer_socket_(std::move(socket)),
      state_(State::RingingIn),
      peer_addr_(peer_addr),
      first_nickname_(std::move(first_nickname)) {
    _watch_caller();
}

// While it rings nothing reads the connection, yet a caller who gives up must stop the
// ring, whatever it sent before it went: bytes it sent wait unread in front of its end of
// the stream, for the reader, so the look asks the socket whether the caller's side has
// finished rather than reading up to it (for an encrypted call the close lies below the
// records in the same way). A look a few times a second, without waiting.
void Call::_watch_caller() {
    constexpr int LOOK_EVERY_MS = 100;  // well within the quarter of a second promised
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this, timer] {
        if (state_ != State::RingingIn || !peer_socket_ || !peer_socket_->sock) {
            timer->deleteLater();
            return;
        }
        if (!peer_socket_->sock->far_end_closed()) return;
        timer->deleteLater();
        _end(EndReason::CallerLeft, QString(), true);
    });
    timer->start(LOOK_EVERY_MS);
}

Call::~Call() { end_quietly(); }

void Call::_set_state(State state) {
    state_ = state;
    emit state_changed(state);
}

// --- dialling ---------------------------------------------------------------------------

void Call::_dial(const QString& host, int port, std::shared_ptr<const Identity> identity) {
    auto result = std::make_shared<DialResult>();
    const std::string host_name = host.toStdString();
    const QString peer_addr = peer_addr_;
    const QByteArray nickname = nickname_;
    // Name lookup and connect block for up to the time-out: never on the GUI thread. The
    // nickname goes out from here too, so that the callee hears us at once, whatever the
    // GUI thread is doing.
    QThread* dialler = QThread::create([result, host_name, port, peer_addr, nickname, identity] {
        std::unique_ptr<Socket> sock;
        try {
            // Every address a name has, in the system's order of preference.
            sock = connect_tcp(host_name, port, CONNECT_TIMEOUT_S);
            sock->set_timeout(std::nullopt);
            if (identity) {
                // Encrypted from the first byte. Nothing else goes until the callee's key
                // has been judged on the GUI thread.
                QString problem;
                std::unique_ptr<TlsSession> session = TlsSession::create(TlsSession::Role::Client, identity, &problem);
                QByteArray plaintext;
                std::optional<QString> failure =
                    session ? run_tls_handshake(*sock, *session, HANDSHAKE_TIMEOUT_S, plaintext) : problem;
                if (failure) {
                    sock->close();
                    result->no_tls_answer = *failure == NO_TLS_ANSWER || *failure == PLAINTEXT_TLS_ANSWER;
                    result->failure =
                        QStringLiteral("❌ Encrypted connection to %1 failed: %2").arg(peer_addr, *failure);
                    return;
                }
                result->peer_socket = std::make_shared<PeerSocket>(std::move(sock));
                result->peer_socket->start_tls(std::move(session), plaintext);
                return;
            }
            result->peer_socket = std::make_shared<PeerSocket>(std::move(sock));
            send_nickname_or_warn(*result->peer_socket, nickname);
        } catch (const std::exception& e) {
            if (sock) sock->close();
            const auto* socket_error = dynamic_cast<const SocketError*>(&e);
            if (socket_error && socket_error->name_not_found()) {
                result->failure =
                    QStringLiteral("❌  Cannot find %1: %2").arg(QString::fromStdString(host_name), error_text(e));
                return;
            }
            const SocketErrorKind kind = socket_error ? socket_error->kind() : SocketErrorKind::Other;
            if (kind == SocketErrorKind::TimedOut) {
                result->failure = QStringLiteral("❌ Timed out connecting to %1").arg(peer_addr);
            } else if (kind == SocketErrorKind::Refused) {
                result->failure = QStringLiteral("❌ Connection refused — is the app running on the peer?");
            } else {
                result->failure = QStringLiteral("❌ Connect error: %1").arg(error_text(e));
            }
        }
    });
    // Queued to this object: nothing arrives once the call is gone, and a call that has
    // ended meanwhile drops the result (its socket closes with the thread object).
    connect(dialler, &QThread::finished, this, [this, result] {
        if (state_ != State::Dialling) return;
        if (!result->peer_socket) {
            _end(result->no_tls_answer ? EndReason::NotEncrypted : EndReason::DialFailed, result->failure, true);
            return;
        }
        if (result->peer_socket->encrypted()) {
            peer_socket_ = std::move(result->peer_socket);
            _set_state(State::KeyCheck);
            return;
        }
        _connected(std::move(result->peer_socket));
    });
    connect(dialler, &QThread::finished, dialler, &QObject::deleteLater);
    dialler->start();
}

void Call::_connected(std::shared_ptr<PeerSocket> socket) {
    peer_socket_ = std::move(socket);
    // The callee is asked first: nothing but our name goes out until it speaks.
    _set_state(State::RingingOut);
    _start_sender();
    _start_reader();
}

void Call::proceed() {
    if (state_ != State::KeyCheck) return;
    // The callee hears our name first of all, from the sender's thread.
    _start_sender();
    packet_sender_->post(SendKind::Control, DataPacketType::NICKNAME, nickname_);
    _set_state(State::RingingOut);
    _start_reader();
}

bool Call::encrypted() const { return peer_socket_ && peer_socket_->encrypted(); }

QByteArray Call::peer_public_key() const { return encrypted() ? peer_socket_->tls()->peer_public_key() : QByteArray(); }

QByteArray Call::peer_key_hash() const { return encrypted() ? peer_socket_->tls()->peer_key_hash() : QByteArray(); }

// --- answering ------------------------------------------------------------------------------

void Call::answer(const QByteArray& nickname) {
    if (state_ != State::RingingIn) return;
    // Before the state changes: the window starts the media on that change, and they send
    // through the sender. The nickname goes first of all, by the sender's thread: a caller
    // whose receive buffer is full never holds up the GUI thread.
    _start_sender();
    packet_sender_->post(SendKind::Control, DataPacketType::NICKNAME, nickname);
    _set_state(State::Active);
    if (first_nickname_) {
        // The caller's first packet, read before the call took the connection.
        _on_nickname(*first_nickname_);
        first_nickname_.reset();
    }
    if (state_ != State::Active) return;
    _start_reader();
}

// --- sending --------------------------------------------------------------------------------

void Call::_start_sender() {
    // The last owner (this call or the media sender) lets go of it on the GUI thread;
    // the thread is told to stop and collected once it has ended by itself.
    packet_sender_ = std::shared_ptr<PacketSender>(new PacketSender(peer_socket_), [](PacketSender* sender) {
        sender->request_stop();
        release_when_finished(sender);
    });
    // The reader notices the broken connection and ends the call; this is for the console.
    connect(packet_sender_.get(), &PacketSender::send_failed, this,
            [](const QString& error) { console_line(QStringLiteral("Send error: %1").arg(error)); });
    packet_sender_->start();
}

// --- reading --------------------------------------------------------------------------------

void Call::_start_reader() {
    reader_ = new SocketListener(peer_socket_);
    // The sink owns what it needs: the reader may outlive this object by a moment.
    reader_->media_sink = [media = incoming_media_](const QByteArray& payload) { media->handle(payload); };
    budget_ = reader_->budget;
    inbox_ = std::make_shared<ReaderInbox>(
        [this] { QMetaObject::invokeMethod(this, &Call::_drain_inbox, Qt::QueuedConnection); });
    // On the reader thread: these only queue the event; the inbox wakes this object.
    // A payload the inbox no longer takes (the call has ended) gives its budget back here.
    const auto push = [inbox = inbox_, budget = budget_](ReaderEvent::Kind kind) {
        return [inbox, budget, kind](const QByteArray& payload) {
            if (!inbox->push({kind, payload, {}})) budget->release(payload.size());
        };
    };
    connect(
        reader_, &SocketListener::first_packet, reader_,
        [inbox = inbox_] {
            inbox->push({ReaderEvent::Kind::FirstPacket, {}, {}});
        },
        Qt::DirectConnection);
    connect(reader_, &SocketListener::new_message, reader_, push(ReaderEvent::Kind::Chat), Qt::DirectConnection);
    connect(reader_, &SocketListener::peer_nickname_received, reader_, push(ReaderEvent::Kind::Nickname),
            Qt::DirectConnection);
    connect(
        reader_, &SocketListener::connection_lost, reader_,
        [inbox = inbox_](const QString& reason) {
            inbox->push({ReaderEvent::Kind::Lost, {}, reason});
        },
        Qt::DirectConnection);
    reader_->start();
}

void Call::_drain_inbox() {
    // About half a frame at a time: timers, paints and the user's clicks come in between.
    constexpr std::chrono::microseconds SLICE{8000};
    if (!inbox_) return;
    const std::shared_ptr<ReaderInbox> inbox = inbox_;  // the handler may end the call
    inbox->drain(
        [this](ReaderEvent& event) {
            switch (event.kind) {
                case ReaderEvent::Kind::FirstPacket: _on_first_packet(); break;
                case ReaderEvent::Kind::Chat: _on_chat(event.payload); break;
                case ReaderEvent::Kind::Nickname: _on_nickname(event.payload); break;
                case ReaderEvent::Kind::Lost: _on_lost(event.reason); break;
            }
            if (budget_ && event.kind != ReaderEvent::Kind::FirstPacket && event.kind != ReaderEvent::Kind::Lost) {
                budget_->release(event.payload.size());
            }
        },
        SLICE);
}

void Call::_on_first_packet() {
    if (state_ == State::RingingOut) _set_state(State::Active);
}

void Call::_on_chat(const QByteArray& payload) {
    if (state_ != State::Active) return;
    if (const std::optional<QString> text = decode_utf8_strict(payload)) emit chat_received(*text);
}

void Call::_on_nickname(const QByteArray& payload) {
    if (state_ != State::Active) return;
    if (const std::optional<QString> name = nickname_from_payload(payload)) emit nickname_received(*name);
}

void Call::_on_lost(const QString& reason) {
    if (state_ == State::RingingOut) {
        _end(EndReason::Declined, QString(), true);
    } else if (state_ == State::Active) {
        // The reader handed the goodbye to the media sink before it met the end.
        const bool goodbye = incoming_media_->goodbye_received.load(std::memory_order_acquire);
        _end(goodbye ? EndReason::PeerHungUp : EndReason::Lost, reason, true);
    }
}

// --- media ----------------------------------------------------------------------------------

void Call::start_media(HardwareManager& hw_manager, bool muted, bool video_enabled,
                       std::shared_ptr<CallRecorder> recorder) {
    if (state_ != State::Active || !peer_socket_) return;
    if (!engine_) {
        engine_ = MediaEngine::create();
        engine_->set_voice_settings(voice_settings_);
    }
    if (!camera_sender_) {
        // The two senders share what the link leaves the voice: the camera's follows the
        // link, the microphone's encodes at it.
        microphone_sender_ = std::make_shared<MicrophoneSender>(packet_sender_);
        microphone_sender_->negotiation = incoming_media_->negotiation();
        microphone_sender_->is_muted = muted;
        MediaEngine::CameraHold camera = engine_->hold_camera(hw_manager.selected_camera);
        camera_hold_ = std::move(camera.hold);
        camera_sender_ = new CameraSender(packet_sender_, std::move(camera.feed));
        camera_sender_->negotiation = incoming_media_->negotiation();
        camera_sender_->voice_rate = microphone_sender_->voice_rate;
        camera_sender_->voice_muted = muted;
        camera_sender_->video_enabled = video_enabled;
        // One microphone for every call; this call's voice is encoded on its thread.
        microphone_ = engine_->hold_microphone(hw_manager.selected_mic, microphone_sender_);
        voice_processor_ = microphone_.capture->voice_processor;
        camera_sender_->start();
        ++media_sender_starts_;
    }
    if (!playout_.stream) {
        // This call's voice joins the speaker's mix; the echo stage hears the whole mix.
        playout_ = engine_->hold_playout(hw_manager.selected_speaker);
    }
    if (!video_decoder_) {
        video_decoder_ = new VideoDecoder;
        if (recorder) {
            video_decoder_->on_decoded = [recorder](const cv::Mat& frame) { recorder->add_frame(frame); };
        }
        video_decoder_->set_display_size(display_size_);
        // Asked on the decoder's thread; the sender takes posts from any thread.
        video_decoder_->on_keyframe_wanted = [sender = std::weak_ptr<PacketSender>(packet_sender_)] {
            const std::shared_ptr<PacketSender> to = sender.lock();
            if (!to || to->isFinished()) return;
            QByteArray payload;
            append_media_chunk(payload, KEYFRAME_REQUEST_CHUNK_TAG, {});
            to->post(SendKind::Control, DataPacketType::MEDIA, payload);
        };
        connect(video_decoder_, &VideoDecoder::frame_ready, this, &Call::frame_ready);
        video_decoder_->start();
    }
    incoming_media_->attach(playout_.stream.get(), video_decoder_, std::move(recorder));
    _announce_formats();
}

void Call::_announce_formats() {
    // Once a call, ahead of any media: what this side decodes. A peer that speaks only the
    // original format passes the chunk over.
    if (formats_announced_ || !packet_sender_ || !MediaNegotiation::announce_enabled) return;
    formats_announced_ = true;
    QByteArray payload;
    const uint16_t port = listen_port_ > 0 && listen_port_ <= 65535 ? uint16_t(listen_port_) : 0;
    append_media_chunk(payload, FORMATS_CHUNK_TAG, formats_announcement({.opus = true, .vp8 = true}, port));
    packet_sender_->post(SendKind::Control, DataPacketType::MEDIA, payload);
}

std::optional<int> Call::peer_listen_port() const {
    if (const std::optional<uint16_t> port = incoming_media_->negotiation()->peer_listen_port()) return int(*port);
    return std::nullopt;
}

void Call::request_keyframe() {
    if (video_decoder_) video_decoder_->request_keyframe();
}

void Call::set_display_size(QSize device_pixels) {
    display_size_ = device_pixels;
    if (video_decoder_) video_decoder_->set_display_size(device_pixels);
}

void Call::stop_media() {
    // The reader lets go of the workers first; then each is told to stop and dropped
    // once its thread has ended by itself.
    incoming_media_->detach();
    if (CameraSender* camera = std::exchange(camera_sender_, nullptr)) {
        camera->request_stop();
        release_when_finished(camera);
    }
    camera_hold_.reset();  // the last user's going closes the camera
    // Out of the microphone's subscribers (after the piece under way, if any); the last
    // call's going closes the microphone.
    microphone_ = {};
    microphone_sender_.reset();
    // This call's voice leaves the mix; the last voice's going closes the speaker.
    playout_ = {};
    voice_processor_.reset();  // the workers hold their own share until they go
    if (VideoDecoder* decoder = std::exchange(video_decoder_, nullptr)) {
        disconnect(decoder, nullptr, this, nullptr);
        decoder->request_stop();
        release_when_finished(decoder);
    }
}

void Call::set_muted(bool muted) {
    if (microphone_sender_) microphone_sender_->is_muted = muted;
    if (camera_sender_) camera_sender_->voice_muted = muted;
}

void Call::set_video_enabled(bool enabled) {
    if (camera_sender_) camera_sender_->video_enabled = enabled;
}

void Call::set_voice_settings(VoiceSettings settings) {
    voice_settings_ = settings;
    if (engine_) engine_->set_voice_settings(settings);
}

// --- chat -----------------------------------------------------------------------------------

namespace {

// A sender whose thread has ended has met a broken connection (or the call ended).
void post_control(PeerSocket* peer_socket, PacketSender* sender, DataPacketType type, const QByteArray& payload) {
    if (!peer_socket || !peer_socket->is_open() || !sender || sender->isFinished()) throw SocketError::closed();
    // A link that has taken nothing for longer than a user waits for an answer (the
    // peer's machine gone, the path dead): the line stays with the user instead of being
    // shown as sent and never arriving.
    if (sender->stalled_ms() > double(PeerSocket::GUI_SEND_WAIT.count())) {
        throw SocketError(SocketErrorKind::TimedOut, 0, "timed out waiting for the connection");
    }
    sender->post(SendKind::Control, type, payload);
}

}  // namespace

void Call::send_chat(const QString& text) {
    post_control(peer_socket_.get(), packet_sender_.get(), DataPacketType::CHAT, text.toUtf8());
}

void Call::send_nickname(const QString& name) {
    post_control(peer_socket_.get(), packet_sender_.get(), DataPacketType::NICKNAME, name.toUtf8());
}

// --- ending ---------------------------------------------------------------------------------

void Call::hang_up() { _end(state_ == State::Dialling ? EndReason::Cancelled : EndReason::HungUp, QString(), true); }

void Call::end_quietly() {
    _end(state_ == State::Dialling ? EndReason::Cancelled : EndReason::HungUp, QString(), false);
}

bool Call::_say_goodbye() {
    if (!packet_sender_ || packet_sender_->isFinished() || !peer_socket_ || !peer_socket_->is_open()) return false;
    // A peer of the original format never announces; it would pass the chunk over, but it
    // gets exactly what it always got.
    if (!MediaNegotiation::announce_enabled || !incoming_media_->negotiation()->peer_has_announced()) return false;
    // A link that has taken nothing for a while would only hold the goodbye up.
    constexpr double STALLED_MS = 1000;
    if (packet_sender_->stalled_ms() > STALLED_MS) return false;
    QByteArray payload;
    append_media_chunk(payload, GOODBYE_CHUNK_TAG, {});
    packet_sender_->finish_with(DataPacketType::MEDIA, payload, GOODBYE_WAIT);
    // The sender closes the connection once the goodbye is through; a send the peer holds
    // up keeps it from doing so, and then the connection is closed from here.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QTimer::singleShot(GOODBYE_WAIT * 2, app, [socket = std::weak_ptr<PeerSocket>(peer_socket_)] {
            if (const std::shared_ptr<PeerSocket> held = socket.lock()) held->close();
        });
    }
    return true;
}

void Call::_end(EndReason reason, const QString& text, bool notify) {
    if (state_ == State::Ended) return;
    // Our own hang-up (or the window closing) of a call that was up.
    const bool goodbye = reason == EndReason::HungUp && state_ == State::Active && _say_goodbye();
    state_ = State::Ended;
    end_reason_ = reason;
    end_text_ = text;
    if (inbox_) {
        // Never handled, but their share of the reader's budget is given back.
        for (const ReaderEvent& event : inbox_->close()) {
            if (budget_ && (event.kind == ReaderEvent::Kind::Chat || event.kind == ReaderEvent::Kind::Nickname)) {
                budget_->release(event.payload.size());
            }
        }
    }
    stop_media();
    if (SocketListener* old = std::exchange(reader_, nullptr)) {
        // No report of this reader reaches anyone any more, not even one already queued.
        disconnect(old, nullptr, this, nullptr);
        old->request_stop();
        release_when_finished(old);
    }
    if (packet_sender_) {
        disconnect(packet_sender_.get(), nullptr, this, nullptr);
        packet_sender_->request_stop();
        packet_sender_.reset();
    }
    // Wakes the reader and a send blocked in the sender thread; both then end by themselves.
    if (peer_socket_ && !goodbye) peer_socket_->close();
    if (!notify) return;
    emit state_changed(State::Ended);
    emit ended(reason, text);
}

// --- figures --------------------------------------------------------------------------------

Call::Figures Call::figures() const {
    Figures out;
    const IncomingMedia& incoming = *incoming_media_;
    out.received_bytes = incoming.bytes_received.load();
    out.received_frames = incoming.frames_received.load();
    out.received_audio_ms = incoming.audio_samples_received.load() * 1000 / VOICE_SAMPLE_RATE;
    if (packet_sender_) {
        out.sent_bytes = packet_sender_->counters().sent_bytes;
        if (const double rtt = packet_sender_->rtt_ms(); rtt > 0) out.rtt_ms = rtt;
        const SendQueue::Status status = packet_sender_->status();
        out.too_slow_for_audio = status.too_slow_for_audio;
        out.acked_kbit_per_s = status.kbit_per_s;
    }
    if (playout_.stream) out.audio_delay_ms = playout_.stream->incoming_delay_ms();
    const MediaFormats peer = incoming.negotiation()->usable_formats();
    out.compressed = peer.opus && peer.vp8;
    if (const CameraSender* camera = camera_sender_) {
        out.sent_frames = camera->video_frames_sent.load();
        out.vp8_frames_sent = camera->vp8_frames_sent.load();
        out.vp8_bytes_sent = camera->vp8_bytes_sent.load();
        out.video_width = camera->video_width.load();
        out.video_height = camera->video_height.load();
    }
    if (const MicrophoneSender* microphone = microphone_sender_.get()) {
        if (microphone->opus_frames_sent.load() > 0) out.opus_bitrate_bps = microphone->opus_bitrate_bps.load();
    }
    _worker_figures(out);
    out.concealed_audio_ms =
        out.playback.buffer.concealed_samples / voice_samples_in_ms(1) + incoming.opus_frames_concealed.load() * 20;
    return out;
}

void Call::_worker_figures(Figures& out) const {
    if (const CameraSender* camera = camera_sender_) {
        Figures::Streamer& f = out.streamer;
        f.running = true;
        f.video_enabled = camera->video_enabled.load();
        f.camera_tried = camera->camera_tried.load();
        f.camera_open = f.camera_tried && camera->camera_opened.load();
        f.passes = camera->passes.load();
        f.vp8_keyframes_sent = camera->vp8_keyframes_sent.load();
        f.video_step = camera->video_step.load();
        f.video_step_changes = camera->video_step_changes.load();
        f.video_fps = camera->video_fps.load();
    }
    if (const MicrophoneSender* microphone = microphone_sender_.get()) {
        const MicrophoneCapture* capture = microphone_.capture;
        Figures::Streamer& f = out.streamer;
        f.muted = microphone->is_muted.load();
        f.microphone_tried = capture->microphone_tried.load();
        f.uses_voice_processor = voice_processor_ && capture->voice_processor == voice_processor_;
        f.microphone_reads = capture->reads.load();
        f.audio_blocks_sent = microphone->audio_blocks_sent.load();
        f.opus_frames_sent = microphone->opus_frames_sent.load();
        f.input_latency_s = capture->input_latency_s.load();
    }
    out.streamer.starts = media_sender_starts_;
    if (const PlayoutStream* stream = playout_.stream.get()) {
        const AudioPlayback* speaker = playout_.speaker;
        Figures::Playback& f = out.playback;
        f.running = true;
        f.speaker_tried = speaker->speaker_tried.load();
        f.uses_voice_processor = voice_processor_ && speaker->voice_processor == voice_processor_;
        f.blocks_added = stream->blocks_added.load();
        f.blocks_dropped = stream->blocks_dropped.load();
        f.blocks_played = stream->blocks_played.load();
        f.device_underflows = speaker->device_underflows.load();
        f.playout_delay_ms = stream->playout_delay_ms.load();
        f.output_latency_s = speaker->output_latency_s.load();
        f.buffer = stream->playout_figures();
    }
    if (const VideoDecoder* decoder = video_decoder_) {
        Figures::Decoder& f = out.decoder;
        f.running = true;
        f.frames_taken = decoder->frames_taken.load();
        f.frames_decoded = decoder->frames_decoded.load();
        f.frames_skipped = decoder->frames_skipped.load();
        f.vp8_frames_refused = decoder->vp8_frames_refused.load();
        f.keyframes_requested = decoder->keyframes_requested.load();
    }
    if (const PacketSender* sender = packet_sender_.get()) {
        Figures::Sender& f = out.sender;
        f.running = true;
        f.stalled_ms = sender->stalled_ms();
        const SendQueue::Counters counters = sender->counters();
        f.audio_dropped = counters.audio_dropped;
        f.video_expired = counters.video_expired;
    }
    if (reader_) out.reader.running = true;
    if (budget_) {
        out.reader.budget_outstanding = budget_->outstanding();
        out.reader.waiting_for_room = budget_->is_waiting();
    }
}

Call::LinkActivity Call::link_activity() const {
    LinkActivity out;
    if (peer_socket_) out.received_bytes = peer_socket_->bytes_received();
    if (const PacketSender* sender = packet_sender_.get()) {
        out.acked_bytes = sender->link_sample().acked_total_bytes;
        out.stalled_ms = sender->stalled_ms();
    }
    return out;
}

// --- for tests and measurements ---------------------------------------------------------------

std::optional<SocketAddress> Call::local_address() const {
    if (!peer_socket_ || !peer_socket_->is_open()) return std::nullopt;
    try {
        return peer_socket_->sock->local_address();
    } catch (const SocketError&) {
        return std::nullopt;
    }
}

void Call::close_connection() {
    if (peer_socket_) peer_socket_->close();
}

bool Call::observe_received(std::function<void(const QByteArray&)> on_media,
                            std::function<void(const QByteArray&)> on_chat) {
    if (!reader_) return false;
    if (on_media) connect(reader_, &SocketListener::new_media, reader_, std::move(on_media), Qt::DirectConnection);
    if (on_chat) connect(reader_, &SocketListener::new_message, reader_, std::move(on_chat), Qt::DirectConnection);
    return true;
}

bool Call::observe_decoded(std::function<void(const QImage&)> on_picture) {
    if (!video_decoder_) return false;
    connect(video_decoder_, &VideoDecoder::frame_ready, video_decoder_, std::move(on_picture), Qt::DirectConnection);
    return true;
}

Call::ReleaseWatch Call::release_watch() const {
    ReleaseWatch watch;
    watch.reader_ = reader_;
    watch.camera_ = camera_sender_;
    watch.microphone_ = microphone_sender_;
    watch.playback_ = playout_.stream;
    watch.decoder_ = video_decoder_;
    watch.connection_ = peer_socket_;
    return watch;
}
