// The calls of one window and the decisions about them; see call_controller.h. Every
// function here runs on the GUI thread and returns at once: a call's own work runs on its
// workers, and the ring's tone and notification are the Ringer's.

#include "app/call_controller.h"

#include "app/call_texts.h"
#include "net/chat_text.h"
#include "net/peer_address.h"
#include "net/peer_socket.h"
#include "net/tls_session.h"
#include "platform/console.h"

#include <QTimer>

#include <utility>

namespace {

namespace texts = call_texts;

bool is_encrypted(CallTrust trust) { return trust != CallTrust::NotEncrypted; }

// Audio arrives at 1000 ms a second (16.7 blocks or 50 Opus frames); a peer whose link
// cannot carry it sends less (and a muted peer none at all). Two seconds in a row under
// this say so on this side too.
constexpr double SLOW_AUDIO_MS_PER_S = 720.0;
constexpr int SLOW_AUDIO_SECONDS = 2;

}  // namespace

CallController::CallController(Environment environment, QObject* parent)
    : QObject(parent), env_(std::move(environment)) {
    trust_ = new CallTrustKeeper(this);
    connect(trust_, &CallTrustKeeper::security_changed, this, &CallController::security_changed);
    connect(trust_, &CallTrustKeeper::known_peers_changed, this, &CallController::known_peers_changed);
    connect(trust_, &CallTrustKeeper::history_line, this, &CallController::history_line);

    ringer_ = new Ringer(env_.speaker, this);
    connect(ringer_, &Ringer::status_changed, this, &CallController::status_changed);
    connect(ringer_, &Ringer::history_line, this, &CallController::history_line);
    connect(ringer_, &Ringer::started, this, &CallController::ring_started);
    connect(ringer_, &Ringer::ended, this, &CallController::ring_ended);
    connect(ringer_, &Ringer::accept_requested, this, [this] {
        emit answered_from_desktop();
        accept();
    });
    connect(ringer_, &Ringer::decline_requested, this, &CallController::decline);

    link_timer_ = new QTimer(this);
    link_timer_->setInterval(LinkWatch::TICK);
    connect(link_timer_, &QTimer::timeout, this, &CallController::watch_link);
}

CallController::~CallController() {
    // Nothing is said: whoever listened is going too. The ring and its caller first; both
    // calls are deleted here, not later: no event loop may run after this.
    ringer_->end_quietly();
    if (Call* call = std::exchange(current_, nullptr)) {
        disconnect(call, nullptr, this, nullptr);
        call->end_quietly();
        delete call;  // not emitting: nothing of it is on the stack
    }
}

QString CallController::_local_nickname() const { return env_.local_nickname ? env_.local_nickname() : QString(); }

// --- the current call ---------------------------------------------------------------------

// Lets go of a call that is no longer shown: it ends without a word (if it has not ended),
// and the object goes once the signal it may be emitting has returned.
void CallController::_drop(Call* call) {
    if (!call) return;
    disconnect(call, nullptr, this, nullptr);
    call->end_quietly();
    call->deleteLater();
}

// Makes `call` the current call: its reports are followed from now on. Reports of a call
// that is no longer current are dropped.
void CallController::_show(Call* call) {
    current_ = call;
    call->set_display_size(env_.display_size ? env_.display_size() : QSize());
    // Told to the peer with the media, so that it can call back here.
    call->set_listen_port(env_.listen_port ? env_.listen_port() : 0);
    connect(call, &Call::state_changed, this, [this, call](Call::State state) { _on_call_state(call, state); });
    connect(call, &Call::ended, this,
            [this, call](Call::EndReason reason, const QString& text) { _on_call_ended(call, reason, text); });
    connect(call, &Call::chat_received, this, [this, call](const QString& text) {
        if (call == current_) emit chat_received(text);
    });
    peer_nickname_.clear();
    connect(call, &Call::nickname_received, this, [this, call](const QString& name) {
        if (call != current_) return;
        peer_nickname_ = name;
        if (call->is_active()) trust_->pin(*call, name, current_is_caller_, dial_.port);
        emit nickname_received(_display_name(name));
    });
    connect(call, &Call::frame_ready, this, [this, call](const QImage& image) {
        if (call == current_) emit frame_ready(image);
    });
}

void CallController::_end_current() {
    if (!current_) return;
    trust_->note_peer_port(*current_, current_is_caller_);  // the last chance: it may have come since the last reading
    _stop_link_watch();
    emit call_ending();
    _drop(std::exchange(current_, nullptr));
    peer_nickname_.clear();
    shown_peer_.clear();
    trust_->clear_security();
}

void CallController::_end_current_to_idle() {
    _end_current();
    emit phase_changed(Phase::Idle, QString());
}

void CallController::dial(const QString& host, int port, const QString& peer_addr) {
    if (current_) _end_current_to_idle();
    _close_question();
    trust_->clear_security();
    trust_->forget_accepted_key();
    dial_ = {host, port, peer_addr};
    if (trust_->identity()) {
        _start_dial(true);
        return;
    }
    // Without a key of our own the call can only go in the original format, under the same
    // rules as towards a callee that does not speak encryption.
    const TrustVerdict verdict = trust_->judge_plaintext_dial(peer_addr);
    if (!verdict.refusal.isEmpty()) {
        trust_->set_last_call_security(texts::no_key_refused_security(peer_addr));
        _refuse(verdict.refusal);
        emit phase_changed(Phase::Idle, QString());
        return;
    }
    if (!verdict.go_ahead) {
        question_ =
            TrustQuestion{TrustQuestion::Kind::CallWithoutEncryption, peer_addr, texts::no_key_question(peer_addr)};
        emit phase_changed(Phase::Dialling, peer_addr);
        emit trust_question(*question_);
        return;
    }
    _start_dial(false);
}

void CallController::_start_dial(bool encrypted) {
    current_is_caller_ = true;
    auto* call = new Call(dial_.host, dial_.port, dial_.peer_addr, _local_nickname().toUtf8(),
                          encrypted ? trust_->identity() : nullptr);
    call->set_media_engine(media_engine_);
    _show(call);
    emit status_changed(texts::connecting_status(dial_.peer_addr));
    emit phase_changed(Phase::Dialling, dial_.peer_addr);
    if (!encrypted) trust_->set_security(current_, CallTrust::NotEncrypted, QString());
}

void CallController::answer_question(bool go_on) {
    if (!question_) return;
    const TrustQuestion question = *std::exchange(question_, std::nullopt);
    switch (question.kind) {
        case TrustQuestion::Kind::KeyChanged: {
            if (current_) return;  // another call began meanwhile
            if (go_on) {
                // The user takes the new key: the call is dialled again, and goes on if the
                // same key answers (kept once the call is answered, to compare like any new
                // one).
                trust_->accept_changed_key();
                _start_dial(true);
                return;
            }
            trust_->drop_changed_key();
            trust_->clear_security();
            emit phase_changed(Phase::Idle, QString());
            const QString line = texts::key_changed_stopped_line(question.peer_addr);
            emit status_changed(texts::failure_status(line));
            emit history_line({line, texts::RED});
            return;
        }
        case TrustQuestion::Kind::CallWithoutEncryption:
            if (current_) return;  // another call began meanwhile
            if (go_on) {
                _start_dial(false);
                return;
            }
            emit phase_changed(Phase::Idle, QString());
            emit status_changed(texts::call_cancelled_status());
            return;
    }
}

void CallController::hang_up() {
    const bool dialling =
        (current_ && (current_->state() == Call::State::Dialling || current_->state() == Call::State::KeyCheck)) ||
        (!current_ && question_);
    _close_question();
    _end_current_to_idle();
    trust_->clear_security();
    if (dialling) {
        // The late result of the connect is dropped with the call: its socket is closed.
        emit status_changed(texts::call_cancelled_status());
        return;
    }
    const int port = env_.listen_port ? env_.listen_port() : 0;
    emit status_changed(texts::disconnected_status(port));
    emit history_line({texts::disconnected_line(), texts::ORANGE});
}

void CallController::end_all() {
    ringer_->end();
    _close_question();
    _end_current();
}

void CallController::_on_call_state(Call* call, Call::State state) {
    if (call != current_) return;
    const QString peer_addr = call->peer_addr();
    switch (state) {
        case Call::State::RingingOut:
            emit phase_changed(Phase::RingingOut, peer_addr);
            emit status_changed(texts::ringing_out_status(peer_addr));
            break;
        case Call::State::KeyCheck: _judge_key(call); break;
        case Call::State::Active:
            if (call->encrypted()) {
                // The callee knows the caller's name already; the caller keeps the key now
                // and its name once it comes.
                trust_->pin(*call, current_is_caller_ ? QString() : ringer_->sent_name(), current_is_caller_,
                            dial_.port);
                trust_->set_last_call_security(texts::encrypted_call_security(peer_addr, security().line));
            } else {
                trust_->set_last_call_security(texts::plaintext_call_security(peer_addr, current_is_caller_));
            }
            emit phase_changed(Phase::Active, peer_addr);
            emit history_line({security().line, is_encrypted(security().trust) ? texts::GREEN : texts::ORANGE});
            // Named once, as the call begins: the line does not change under the user's eyes
            // when the caller's announcement comes a moment later.
            shown_peer_ = _shown_peer(call);
            emit history_line({texts::connected_line(shown_peer_), texts::ORANGE});
            emit status_changed(texts::call_active_status(shown_peer_));
            link_ = {};
            link_.call = call;
            link_timer_->start();
            break;
        default: break;
    }
}

void CallController::_on_call_ended(Call* call, Call::EndReason reason, const QString& text) {
    if (call != current_) return;
    switch (reason) {
        case Call::EndReason::DialFailed:
            _end_current();
            emit status_changed(texts::status(text));
            emit phase_changed(Phase::Idle, QString());
            break;
        case Call::EndReason::Declined: {
            const QString line = texts::declined_by_line(call->peer_addr());
            _end_current_to_idle();
            emit status_changed(texts::failure_status(line));
            emit history_line({line, texts::RED});
            break;
        }
        case Call::EndReason::Lost:
            emit status_changed(texts::failure_status(text));
            emit history_line({text, texts::RED});
            _end_current_to_idle();
            break;
        case Call::EndReason::PeerHungUp: {
            // A Vostrel said goodbye first: an ordinary end, not a failure.
            const QString name = _display_name(peer_nickname_);
            console_line(texts::hung_up_console(name, call->peer_addr()));
            emit status_changed(texts::hung_up_status(name));
            emit history_line({texts::hung_up_line(name), texts::ORANGE});
            _end_current_to_idle();
            break;
        }
        case Call::EndReason::NotEncrypted: {
            // The callee speaks only the original format. Never a silent step down: the
            // user is asked (or the setting refuses it).
            const QString peer_addr = call->peer_addr();
            console_line(text);
            _end_current();
            trust_->set_last_call_security(texts::no_encryption_answer_security(peer_addr));
            const TrustVerdict verdict = trust_->judge_plaintext_dial(peer_addr);
            if (!verdict.refusal.isEmpty()) {
                emit phase_changed(Phase::Idle, QString());
                _refuse(verdict.refusal);
                break;
            }
            question_ = TrustQuestion{TrustQuestion::Kind::CallWithoutEncryption, peer_addr,
                                      texts::no_encryption_question(peer_addr)};
            emit status_changed(texts::no_encryption_status(peer_addr));
            emit trust_question(*question_);
            break;
        }
        default: break;  // our own hang-up has said so already
    }
}

// --- incoming calls ---------------------------------------------------------------------

void CallController::take_caller(std::shared_ptr<PeerSocket> peer_socket, const QString& peer_addr,
                                 const std::optional<QByteArray>& first_nickname) {
    if (!peer_socket) return;
    // This instance's own dial reaching its own listener (in the original format nothing
    // else tells), or a caller holding this installation's key: nothing rings, nothing is
    // kept, and the dial ends too (even while another caller rings: busy would be the wrong
    // word).
    const TlsSession* own_tls = peer_socket->tls();
    const bool own_dial = _is_own_dial(*peer_socket);
    if (own_dial || (own_tls && trust_->is_own_key(own_tls->peer_key_hash()))) {
        console_line(texts::self_call_refused_console(peer_addr));
        peer_socket->close();
        _refuse_self_call(own_dial);
        return;
    }
    if (ringer_->refuse_if_busy(*peer_socket, peer_addr)) return;
    const TrustVerdict& verdict = trust_->judge_caller(*peer_socket, peer_addr);
    if (!verdict.refusal.isEmpty()) {
        // Nothing is sent to it: the connection closes before a word.
        peer_socket->close();
        trust_->set_last_call_security(texts::plaintext_caller_refused_security(peer_addr));
        _refuse(verdict.refusal);
        return;
    }
    const bool go_ahead = verdict.go_ahead;
    Call* call = new Call(std::move(peer_socket), peer_addr, first_nickname);
    call->set_media_engine(media_engine_);
    ringer_->hold(call, first_nickname);
    // A changed key, or a known peer without encryption, is for the user to decide.
    if (!auto_answer_ || !go_ahead) {
        _ring(call, first_nickname);
        return;
    }
    accept();
}

void CallController::_ring(Call* call, const std::optional<QByteArray>& first_nickname) {
    RingPrompt prompt;
    prompt.peer_addr = call->peer_addr();
    // A peer whose key is kept goes by the name kept for it, not by the one it sends.
    const std::optional<QString> kept_name = trust_->kept_caller_name();
    const QString caller_name = kept_name ? *kept_name : ringer_->sent_name();
    prompt.text = incoming_call_text(prompt.peer_addr,
                                     kept_name ? std::optional<QByteArray>(kept_name->toUtf8()) : first_nickname);
    if (in_call()) prompt.text += texts::accepting_ends_call_note();
    prompt.security = trust_->ring_security(*call, caller_name.isEmpty() ? prompt.peer_addr : caller_name);
    prompt.caller = texts::ring_caller(caller_name, prompt.peer_addr);
    ringer_->ring(prompt, caller_name, in_call());
}

void CallController::accept() {
    Call* call = ringer_->take();
    if (!call) return;
    // Replace a call in progress: it ends without a notice here; its peer hears the goodbye
    // (or, of the original format, sees the close).
    if (current_) {
        console_line(texts::replacing_console());
        _end_current_to_idle();
    }
    current_is_caller_ = false;
    _show(call);
    peer_nickname_ = ringer_->sent_name();
    trust_->accept_caller(*call, ringer_->sent_name());
    call->answer(_local_nickname().toUtf8());
}

void CallController::decline() { ringer_->decline(); }

// --- the call's figures -------------------------------------------------------------------

void CallController::sample_figures() {
    if (current_) trust_->note_peer_port(*current_, current_is_caller_);
    CallFigureSnapshot snapshot;
    Call* call = current_;
    if (!call || !call->is_active() || !call->media_running()) {
        last_figures_ = {};
        too_slow_shown_ = false;
        emit figures_sampled(snapshot);
        return;
    }
    snapshot.running = true;
    snapshot.link_interrupted = link_.call == call && link_.watch.interrupted();
    FigureSample now;
    now.call = call;
    now.figures = call->figures();
    const Call::Figures& f = now.figures;
    snapshot.audio_delay_ms = f.audio_delay_ms;
    snapshot.camera_missing = f.streamer.camera_tried && !f.streamer.camera_open;

    // The first second of a call (or of a new one) only takes the counts.
    const bool have_last = last_figures_.call == call;
    std::optional<QString> status;
    if (have_last) {
        const Call::Figures& last = last_figures_.figures;
        ConnectionFigures figures;
        figures.rtt_ms = f.rtt_ms;
        figures.sent_kbit_per_s = double(f.sent_bytes - last.sent_bytes) * 8.0 / 1000.0;
        figures.received_kbit_per_s = double(f.received_bytes - last.received_bytes) * 8.0 / 1000.0;
        figures.sent_fps = double(f.sent_frames - last.sent_frames);
        figures.received_fps = double(f.received_frames - last.received_frames);
        snapshot.connection = figures;
        snapshot.concealed_audio_ms = double(f.concealed_audio_ms - last.concealed_audio_ms);
        CodecFigures& codecs = snapshot.codecs;
        codecs.compressed = f.compressed;
        if (codecs.compressed) {
            if (f.opus_bitrate_bps > 0) codecs.opus_kbit_per_s = qRound(f.opus_bitrate_bps / 1000.0);
            if (f.vp8_frames_sent > last.vp8_frames_sent) {
                codecs.vp8 =
                    CodecFigures::Vp8{f.video_width, f.video_height, double(f.vp8_frames_sent - last.vp8_frames_sent),
                                      double(f.vp8_bytes_sent - last.vp8_bytes_sent) * 8.0 / 1000.0};
            }
        }

        const double audio_ms = double(f.received_audio_ms - last.received_audio_ms);
        now.slow_audio_seconds =
            audio_ms > 0 && audio_ms < SLOW_AUDIO_MS_PER_S ? last_figures_.slow_audio_seconds + 1 : 0;

        const bool peer_too_slow = now.slow_audio_seconds >= SLOW_AUDIO_SECONDS;
        if (snapshot.link_interrupted) {
            // The status line says so already; a link that carries nothing is not "slow".
            too_slow_shown_ = false;
        } else if (f.too_slow_for_audio || peer_too_slow) {
            const double kbit = f.too_slow_for_audio ? f.acked_kbit_per_s : figures.received_kbit_per_s;
            status = texts::too_slow_for_audio_status(kbit);
            too_slow_shown_ = true;
        } else if (too_slow_shown_) {
            status = texts::call_active_status(shown_peer_);
            too_slow_shown_ = false;
        }
    }
    last_figures_ = now;
    emit figures_sampled(snapshot);
    if (status) emit status_changed(*status);
}

// --- the call's link ----------------------------------------------------------------------

void CallController::watch_link() {
    Call* call = current_;
    if (!call || !call->is_active() || link_.call != call) return;
    const auto now = LinkWatch::Clock::now();
    const Call::LinkActivity activity = call->link_activity();
    if (activity.received_bytes > link_.received_bytes) link_.watch.bytes_arrived(now);
    link_.received_bytes = activity.received_bytes;
    if (activity.acked_bytes > link_.acked_bytes && link_.acked_bytes >= 0) link_.watch.acknowledged(now);
    link_.acked_bytes = activity.acked_bytes;
    const auto stalled = std::chrono::milliseconds(qRound64(activity.stalled_ms));
    if (!link_.watch.tick(now, stalled)) return;
    if (link_.watch.interrupted()) {
        // Nothing tries another path yet: the call waits for this connection to carry again.
        const QString text = texts::link_interrupted_text(_display_name(peer_nickname_));
        too_slow_shown_ = false;
        emit link_changed(true, text);
        emit status_changed(texts::status(text));
    } else {
        emit link_changed(false, QString());
        emit status_changed(texts::call_active_status(shown_peer_));
    }
}

void CallController::_stop_link_watch() {
    link_timer_->stop();
    const bool was_interrupted = link_.watch.interrupted();
    link_ = {};
    if (was_interrupted) emit link_changed(false, QString());
}

// --- encryption and trust ------------------------------------------------------------------

void CallController::set_identity(std::shared_ptr<const Identity> identity) {
    trust_->set_identity(std::move(identity));
}

void CallController::set_known_peers(std::unique_ptr<KnownPeers> peers) { trust_->set_known_peers(std::move(peers)); }

bool CallController::rename_peer(const QByteArray& key_hash, const QString& name) {
    return trust_->rename_peer(key_hash, name, current_);
}

bool CallController::forget_peer(const QByteArray& key_hash) { return trust_->forget_peer(key_hash, current_); }

void CallController::mark_verified() { trust_->mark_verified(current_); }

// The connection is the other end of the current call's own dial: its remote end is that
// dial's local end. Exact, whatever address was dialled (a loopback, a LAN address, a name).
bool CallController::_is_own_dial(const PeerSocket& peer_socket) const {
    if (!current_ || !current_is_caller_) return false;
    const std::optional<SocketAddress> dialled_from = current_->local_address();
    if (!dialled_from) return false;
    try {
        const SocketAddress remote = peer_socket.sock->remote_address();
        return remote.port == dialled_from->port && remote.ip == dialled_from->ip;
    } catch (const SocketError&) {
        return false;
    }
}

// Both ends of a call to ourselves stop: the dial, when it is the one that reached us, and
// the ring; one line says why.
void CallController::_refuse_self_call(bool end_dial) {
    if (end_dial) _end_current_to_idle();
    emit status_changed(texts::self_call_status());
}

// The caller's call has the callee's key: a key met before (or a new one) lets it ring;
// another key at an address where one is kept stops it, with nothing sent, until the
// user decides.
void CallController::_judge_key(Call* call) {
    const CallTrustKeeper::KeyCheck check = trust_->judge_callee(*call);
    switch (check.outcome) {
        case CallTrustKeeper::KeyOutcome::OwnKey: _refuse_self_call(/*end_dial=*/true); return;
        case CallTrustKeeper::KeyOutcome::GoAhead: call->proceed(); return;
        case CallTrustKeeper::KeyOutcome::Changed: break;
    }
    const QString peer_addr = call->peer_addr();
    emit status_changed(texts::key_changed_status(security().line));
    // Nothing is sent while the user decides, and a callee gives a silent caller only a few
    // seconds: this connection goes now, and "Call anyway" dials again.
    const CallSecurity shown = security();
    _end_current();
    trust_->restore_security(shown);
    question_ = TrustQuestion{TrustQuestion::Kind::KeyChanged, peer_addr, check.question_text};
    emit trust_question(*question_);
}

void CallController::_refuse(const QString& refusal) {
    console_line(texts::without_mark(refusal));
    emit status_changed(texts::status(refusal));
    emit history_line({texts::without_mark(refusal), texts::RED});
}

void CallController::_close_question() {
    if (!question_) return;
    question_.reset();
    emit trust_question_closed();
}

// What the current call's peer is called: the name kept for a known peer, else the
// nickname it gave (or its address while it gave none).
QString CallController::_display_name(const QString& nickname) const {
    return trust_->display_name(nickname, current_ ? current_->peer_addr() : QString());
}

// How the current call's peer is named in its "Call active" lines. A dialled peer is the
// address that was dialled. A caller's own port is a temporary one that no one can call:
// it is shown at the port it listens on (its announcement, or what is kept for it), or by
// its host alone while that is unknown, and a known caller by the name kept for it.
QString CallController::_shown_peer(const Call* call) const {
    if (current_is_caller_ || call != current_) return call->peer_addr();
    const QString host = calling_host(call->peer_addr());
    const std::optional<KnownPeer> known = trust_->known_peer();
    int port = call->peer_listen_port().value_or(0);
    if (port <= 0 && known) port = known->listen_port;
    const QString address = port > 0 ? peer_address_text(host, port) : host;
    const QString name = known ? known->name : QString();
    if (name.isEmpty() || name == address || name == call->peer_addr() || name == host) return address;
    return QStringLiteral("%1 (%2)").arg(name, address);
}
