// The calls of one window and the decisions about them; see call_controller.h. Every
// function here runs on the GUI thread and returns at once: a call's own work runs on its
// workers, the ring tone on its thread, the desktop's notification asynchronously.

#include "app/call_controller.h"

#include "app/call_notification.h"
#include "media/ring_tone.h"
#include "net/chat_text.h"
#include "net/peer_address.h"
#include "net/peer_socket.h"
#include "net/tls_session.h"
#include "platform/console.h"
#include "platform/thread_release.h"
#include "trust/identity.h"
#include "trust/known_peers.h"
#include "trust/safety_number.h"

#include <QDateTime>
#include <QTime>
#include <QTimer>

#include <utility>

namespace {

const QString ORANGE = QStringLiteral("orange");
const QString RED = QStringLiteral("red");
const QString GREEN = QStringLiteral("#4caf50");

bool is_encrypted(CallTrust trust) { return trust != CallTrust::NotEncrypted; }

// A refusal's text is a status line's ("❌  …"); the history line goes without the mark.
QString without_mark(const QString& text) {
    const QString mark = QStringLiteral("❌  ");
    return text.startsWith(mark) ? text.mid(mark.size()) : text;
}

// Audio arrives at 1000 ms a second (16.7 blocks or 50 Opus frames); a peer whose link
// cannot carry it sends less (and a muted peer none at all). Two seconds in a row under
// this say so on this side too.
constexpr double SLOW_AUDIO_MS_PER_S = 720.0;
constexpr int SLOW_AUDIO_SECONDS = 2;

// A call that reaches this very installation: its own listener, or a peer holding its key.
const QString SELF_CALL = QStringLiteral("Status: ❌  That is this Vostrel — give the peer's address, not your own");

}  // namespace

CallController::CallController(Environment environment, QObject* parent)
    : QObject(parent), env_(std::move(environment)), known_peers_(std::make_unique<KnownPeers>(QString())) {
    ring_timer_ = new QTimer(this);
    ring_timer_->setSingleShot(true);
    connect(ring_timer_, &QTimer::timeout, this, [this] { _note_missed_call(QStringLiteral("not answered")); });

    notification_ = new CallNotification(this);
    connect(notification_, &CallNotification::accept_requested, this, [this] {
        if (!ringing_) return;
        emit answered_from_desktop();
        accept();
    });
    connect(notification_, &CallNotification::decline_requested, this, &CallController::decline);

    link_timer_ = new QTimer(this);
    link_timer_->setInterval(LinkWatch::TICK);
    connect(link_timer_, &QTimer::timeout, this, &CallController::watch_link);
}

CallController::~CallController() {
    // Nothing is said: whoever listened is going too.
    ring_timer_->stop();
    if (RingTone* tone = std::exchange(ring_tone_, nullptr)) {
        tone->request_stop();
        release_when_finished(tone);
    }
    notification_->close();
    // Deleted here, not later: no event loop may run after this.
    for (Call* call : {std::exchange(ringing_, nullptr), std::exchange(current_, nullptr)}) {
        if (!call) continue;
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
        if (call->is_active()) _pin(name);
        emit nickname_received(_display_name(name));
    });
    connect(call, &Call::frame_ready, this, [this, call](const QImage& image) {
        if (call == current_) emit frame_ready(image);
    });
}

void CallController::_end_current() {
    if (!current_) return;
    _note_peer_port();  // the last chance: it may have come since the last reading
    _stop_link_watch();
    emit call_ending();
    _drop(std::exchange(current_, nullptr));
    peer_nickname_.clear();
    shown_peer_.clear();
    _clear_security();
}

void CallController::_end_current_to_idle() {
    _end_current();
    emit phase_changed(Phase::Idle, QString());
}

void CallController::dial(const QString& host, int port, const QString& peer_addr) {
    if (current_) _end_current_to_idle();
    _close_question();
    _clear_security();
    accepted_key_.clear();
    dial_ = {host, port, peer_addr};
    if (identity_) {
        _start_dial(true);
        return;
    }
    // Without a key of our own the call can only go in the original format, under the same
    // rules as towards a callee that does not speak encryption.
    const TrustVerdict verdict = judge_plaintext_call(*known_peers_, peer_addr, only_encrypted_, peer_addr);
    if (!verdict.refusal.isEmpty()) {
        last_call_security_ = QStringLiteral(
                                  "Refused: no key of this installation to encrypt the call to %1 with, "
                                  "and only encrypted calls are allowed")
                                  .arg(peer_addr);
        _refuse(verdict.refusal);
        emit phase_changed(Phase::Idle, QString());
        return;
    }
    if (!verdict.go_ahead) {
        question_ = TrustQuestion{TrustQuestion::Kind::CallWithoutEncryption, peer_addr,
                                  QStringLiteral("%1 is a known peer, but this installation has no key to encrypt "
                                                 "the call with. Call without encryption?")
                                      .arg(peer_addr)};
        emit phase_changed(Phase::Dialling, peer_addr);
        emit trust_question(*question_);
        return;
    }
    _start_dial(false);
}

void CallController::_start_dial(bool encrypted) {
    current_is_caller_ = true;
    auto* call =
        new Call(dial_.host, dial_.port, dial_.peer_addr, _local_nickname().toUtf8(), encrypted ? identity_ : nullptr);
    call->set_media_engine(media_engine_);
    _show(call);
    emit status_changed(QStringLiteral("Status: Connecting to %1…").arg(dial_.peer_addr));
    emit phase_changed(Phase::Dialling, dial_.peer_addr);
    if (!encrypted) _set_security(current_, CallTrust::NotEncrypted, QString());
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
                accepted_key_ = std::exchange(changed_key_, QByteArray());
                _start_dial(true);
                return;
            }
            changed_key_.clear();
            _clear_security();
            emit phase_changed(Phase::Idle, QString());
            const QString line = QStringLiteral("Call to %1 stopped: its key changed").arg(question.peer_addr);
            emit status_changed(QStringLiteral("Status: ❌  %1").arg(line));
            emit history_line({line, RED});
            return;
        }
        case TrustQuestion::Kind::CallWithoutEncryption:
            if (current_) return;  // another call began meanwhile
            if (go_on) {
                _start_dial(false);
                return;
            }
            emit phase_changed(Phase::Idle, QString());
            emit status_changed(QStringLiteral("Status: Call cancelled"));
            return;
    }
}

void CallController::hang_up() {
    const bool dialling =
        (current_ && (current_->state() == Call::State::Dialling || current_->state() == Call::State::KeyCheck)) ||
        (!current_ && question_);
    _close_question();
    _end_current_to_idle();
    _clear_security();
    if (dialling) {
        // The late result of the connect is dropped with the call: its socket is closed.
        emit status_changed(QStringLiteral("Status: Call cancelled"));
        return;
    }
    const int port = env_.listen_port ? env_.listen_port() : 0;
    emit status_changed(QStringLiteral("Status: Disconnected — listening on port %1").arg(port));
    emit history_line({QStringLiteral("Disconnected"), ORANGE});
}

void CallController::end_all() {
    _end_ring();
    _close_question();
    _end_current();
}

void CallController::_on_call_state(Call* call, Call::State state) {
    if (call != current_) return;
    const QString peer_addr = call->peer_addr();
    switch (state) {
        case Call::State::RingingOut:
            emit phase_changed(Phase::RingingOut, peer_addr);
            emit status_changed(QStringLiteral("Status: 📞  Ringing %1…").arg(peer_addr));
            break;
        case Call::State::KeyCheck: _judge_key(call); break;
        case Call::State::Active:
            if (call->encrypted()) {
                // The callee knows the caller's name already; the caller keeps the key now
                // and its name once it comes.
                _pin(current_is_caller_ ? QString() : ringing_sent_name_);
                last_call_security_ = QStringLiteral("Encrypted (TLS 1.3) with %1 — %2").arg(peer_addr, security_.line);
            } else {
                last_call_security_ =
                    current_is_caller_
                        ? QStringLiteral("Not encrypted — %1 was called in the original format").arg(peer_addr)
                        : QStringLiteral("Not encrypted — %1 called in the original format").arg(peer_addr);
            }
            emit phase_changed(Phase::Active, peer_addr);
            emit history_line({security_.line, is_encrypted(security_.trust) ? GREEN : ORANGE});
            // Named once, as the call begins: the line does not change under the user's eyes
            // when the caller's announcement comes a moment later.
            shown_peer_ = _shown_peer(call);
            emit history_line({QStringLiteral("Connected to %1").arg(shown_peer_), ORANGE});
            emit status_changed(QStringLiteral("Status: ✅  Call active — %1").arg(shown_peer_));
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
            emit status_changed(QStringLiteral("Status: %1").arg(text));
            emit phase_changed(Phase::Idle, QString());
            break;
        case Call::EndReason::Declined: {
            const QString line = QStringLiteral("Call declined or missed by %1").arg(call->peer_addr());
            _end_current_to_idle();
            emit status_changed(QStringLiteral("Status: ❌  %1").arg(line));
            emit history_line({line, RED});
            break;
        }
        case Call::EndReason::Lost:
            emit status_changed(QStringLiteral("Status: ❌  %1").arg(text));
            emit history_line({text, RED});
            _end_current_to_idle();
            break;
        case Call::EndReason::PeerHungUp: {
            // A Vostrel said goodbye first: an ordinary end, not a failure.
            const QString line = QStringLiteral("%1 hung up").arg(_display_name(peer_nickname_));
            console_line(QStringLiteral("%1 (%2)").arg(line, call->peer_addr()));
            emit status_changed(QStringLiteral("Status: 📵  %1").arg(line));
            emit history_line({line, ORANGE});
            _end_current_to_idle();
            break;
        }
        case Call::EndReason::NotEncrypted: {
            // The callee speaks only the original format. Never a silent step down: the
            // user is asked (or the setting refuses it).
            const QString peer_addr = call->peer_addr();
            console_line(text);
            _end_current();
            last_call_security_ =
                QStringLiteral("%1 did not answer an encrypted call: it speaks only the original format")
                    .arg(peer_addr);
            const TrustVerdict verdict = judge_plaintext_call(*known_peers_, peer_addr, only_encrypted_, peer_addr);
            if (!verdict.refusal.isEmpty()) {
                emit phase_changed(Phase::Idle, QString());
                _refuse(verdict.refusal);
                break;
            }
            question_ = TrustQuestion{
                TrustQuestion::Kind::CallWithoutEncryption, peer_addr,
                QStringLiteral("%1 does not support encrypted calls. Call without encryption?").arg(peer_addr)};
            emit status_changed(QStringLiteral("Status: 🔓  %1 does not support encrypted calls").arg(peer_addr));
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
    if (own_dial || (own_tls && _is_own_key(own_tls->peer_key_hash()))) {
        console_line(QStringLiteral("Call from %1 refused: it is this Vostrel").arg(peer_addr));
        peer_socket->close();
        _refuse_self_call(own_dial);
        return;
    }
    if (ringing_) {
        console_line(QStringLiteral("Busy — declined %1").arg(peer_addr));
        peer_socket->close();
        return;
    }
    const QString host = calling_host(peer_addr);
    TrustVerdict verdict;
    if (const TlsSession* tls = peer_socket->tls()) {
        verdict = judge_encrypted_call(*known_peers_, tls->peer_key_hash(), host);
    } else {
        verdict = judge_plaintext_call(*known_peers_, host, only_encrypted_, peer_addr);
    }
    if (!verdict.refusal.isEmpty()) {
        // Nothing is sent to it: the connection closes before a word.
        peer_socket->close();
        last_call_security_ = QStringLiteral(
                                  "Refused: %1 called without encryption, and only encrypted calls are "
                                  "allowed")
                                  .arg(peer_addr);
        _refuse(verdict.refusal);
        return;
    }
    Call* call = new Call(std::move(peer_socket), peer_addr, first_nickname);
    call->set_media_engine(media_engine_);
    ringing_verdict_ = verdict;
    // A changed key, or a known peer without encryption, is for the user to decide.
    if (!auto_answer_ || !verdict.go_ahead) {
        _ring(call, first_nickname);
        return;
    }
    ringing_ = call;
    ringing_sent_name_.clear();
    if (first_nickname) {
        if (const std::optional<QString> name = peer_nickname_from_payload(*first_nickname)) {
            ringing_sent_name_ = name->trimmed();
        }
    }
    accept();
}

void CallController::_ring(Call* call, const std::optional<QByteArray>& first_nickname) {
    ringing_ = call;
    const QString peer_addr = call->peer_addr();
    // A caller who gives up while it rings: the ring stops, and the call counts as missed.
    connect(call, &Call::ended, this, [this, call](Call::EndReason reason) {
        if (call == ringing_ && reason == Call::EndReason::CallerLeft) {
            _note_missed_call(QStringLiteral("ended by the caller"));
        }
    });

    RingPrompt prompt;
    prompt.peer_addr = peer_addr;
    ringing_sent_name_.clear();
    if (first_nickname) {
        if (const std::optional<QString> name = peer_nickname_from_payload(*first_nickname)) {
            ringing_sent_name_ = name->trimmed();
        }
    }
    // A peer whose key is kept goes by the name kept for it, not by the one it sends.
    const TrustVerdict& verdict = ringing_verdict_;
    const bool kept_name = verdict.peer && (verdict.trust == CallTrust::Known || verdict.trust == CallTrust::Verified);
    ringing_caller_name_ = kept_name ? verdict.peer->name : ringing_sent_name_;
    prompt.text = incoming_call_text(
        peer_addr, kept_name ? std::optional<QByteArray>(verdict.peer->name.toUtf8()) : first_nickname);
    if (in_call()) prompt.text += QStringLiteral("\nAccepting ends the current call.");
    const QString shown_name = ringing_caller_name_.isEmpty() ? peer_addr : ringing_caller_name_;
    switch (verdict.trust) {
        case CallTrust::KeyChanged: {
            const QString kept = verdict.peer ? verdict.peer->name : peer_addr;
            prompt.security = QStringLiteral(
                                  "%1\n%2 calls with another key than the one kept for it: someone may "
                                  "be listening in between, or %2 has a new installation.")
                                  .arg(trust_line(CallTrust::KeyChanged, kept), kept);
            if (identity_ && verdict.peer) {
                prompt.security +=
                    QStringLiteral(
                        "\nSafety number kept:\n%1\nSafety number now:\n%2\nAccept only "
                        "after comparing the new number with %3.")
                        .arg(
                            safety_number::grouped(
                                safety_number::of(identity_->public_key(), verdict.peer->public_key)),
                            safety_number::grouped(safety_number::of(identity_->public_key(), call->peer_public_key())),
                            kept);
            }
            break;
        }
        case CallTrust::NotEncrypted:
            prompt.security = trust_line(CallTrust::NotEncrypted, shown_name);
            if (verdict.peer) {
                prompt.security += QStringLiteral(" — %1 called with encryption before.").arg(verdict.peer->name);
            }
            break;
        default: prompt.security = trust_line(verdict.trust, shown_name); break;
    }
    prompt.caller = _ringing_caller_text(peer_addr);

    ring_timer_->start(ring_timeout_ms_);
    emit status_changed(QStringLiteral("Status: 📞  Incoming call from %1…").arg(peer_addr));
    prompting_ = true;
    emit ring_started(prompt);
    // During a call the tone is a quieter knock that leaves the conversation audible (and
    // less of it reaches the peer through the microphone).
    ring_tone_ = new RingTone(env_.speaker ? env_.speaker() : QString(),
                              in_call() ? RingTone::Kind::CallWaiting : RingTone::Kind::Ring);
    ring_tone_->start();
    notification_->show_incoming(prompt.caller);
}

QString CallController::_ringing_caller_text(const QString& peer_addr) const {
    return ringing_caller_name_.isEmpty() ? peer_addr : QStringLiteral("%1 (%2)").arg(ringing_caller_name_, peer_addr);
}

void CallController::accept() {
    Call* call = std::exchange(ringing_, nullptr);
    _end_ring();
    if (!call) return;
    // Replace a call in progress: it ends without a notice here; its peer hears the goodbye
    // (or, of the original format, sees the close).
    if (current_) {
        console_line(QStringLiteral("Replacing existing connection"));
        _end_current_to_idle();
    }
    current_is_caller_ = false;
    verdict_ = std::exchange(ringing_verdict_, TrustVerdict{});
    _show(call);
    peer_nickname_ = ringing_sent_name_;
    // A changed key the user accepted is kept in place of the old one, and is a key to
    // compare like any new one.
    if (verdict_.trust == CallTrust::KeyChanged) {
        replaces_key_ = verdict_.peer ? verdict_.peer->key_hash : QByteArray();
        verdict_.trust = CallTrust::New;
        verdict_.go_ahead = true;
    }
    _set_security(call, verdict_.trust, _display_name(ringing_sent_name_));
    call->answer(_local_nickname().toUtf8());
}

void CallController::decline() {
    if (!ringing_) return;
    const QString peer_addr = ringing_->peer_addr();
    _end_ring();
    console_line(QStringLiteral("Incoming call from %1 declined").arg(peer_addr));
    emit status_changed(QStringLiteral("Status: Declined call from %1").arg(peer_addr));
}

// A ring that ended unanswered: the status line and a line in the history say who called.
void CallController::_note_missed_call(const QString& why) {
    if (!ringing_) return;
    const QString peer_addr = ringing_->peer_addr();
    const QString caller = _ringing_caller_text(peer_addr);
    _end_ring();
    console_line(QStringLiteral("Incoming call from %1 %2").arg(peer_addr, why));
    emit status_changed(QStringLiteral("Status: Missed call from %1").arg(peer_addr));
    // The status line is overwritten by the next event; the history keeps who called and when.
    emit history_line({QStringLiteral("Missed call from %1 at %2")
                           .arg(caller, QTime::currentTime().toString(QStringLiteral("HH:mm"))),
                       ORANGE});
}

// Silences the tone, closes the notification and the prompt, and drops the ringing call,
// without a word.
void CallController::_end_ring() {
    ring_timer_->stop();
    if (RingTone* tone = std::exchange(ring_tone_, nullptr)) {
        tone->request_stop();  // fades out on its own thread
        release_when_finished(tone);
    }
    notification_->close();
    if (std::exchange(prompting_, false)) emit ring_ended();
    _drop(std::exchange(ringing_, nullptr));
}

// --- the call's figures -------------------------------------------------------------------

void CallController::sample_figures() {
    _note_peer_port();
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
            status = QStringLiteral("Status: ⚠️  Network too slow for audio — %1 kbit/s").arg(qRound(kbit));
            too_slow_shown_ = true;
        } else if (too_slow_shown_) {
            status = QStringLiteral("Status: ✅  Call active — %1").arg(shown_peer_);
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
        const QString text =
            QStringLiteral("⚠️  Connection interrupted — waiting for %1…").arg(_display_name(peer_nickname_));
        too_slow_shown_ = false;
        emit link_changed(true, text);
        emit status_changed(QStringLiteral("Status: %1").arg(text));
    } else {
        emit link_changed(false, QString());
        emit status_changed(QStringLiteral("Status: ✅  Call active — %1").arg(shown_peer_));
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
    identity_ = std::move(identity);
    _forget_own_key();
}

void CallController::set_known_peers(std::unique_ptr<KnownPeers> peers) {
    known_peers_ = peers ? std::move(peers) : std::make_unique<KnownPeers>(QString());
    _forget_own_key();
    emit known_peers_changed();
}

bool CallController::_is_own_key(const QByteArray& key_hash) const {
    return identity_ && !key_hash.isEmpty() && key_hash == identity_->key_hash();
}

// A self-call of an older version may have kept this installation's own key as a peer;
// any call from a real peer at that address would then show a changed key.
void CallController::_forget_own_key() {
    if (!identity_ || !known_peers_->find(identity_->key_hash())) return;
    if (known_peers_->forget(identity_->key_hash())) {
        console_line(QStringLiteral("Removed this installation's own key from the known peers"));
    } else {
        console_line(QStringLiteral("Could not save the known peers in %1").arg(known_peers_->path()));
    }
}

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
    emit status_changed(SELF_CALL);
}

bool CallController::rename_peer(const QByteArray& key_hash, const QString& name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || !known_peers_->rename(key_hash, trimmed)) return false;
    if (current_ && current_->peer_key_hash() == key_hash && verdict_.peer) {
        verdict_.peer = known_peers_->find(key_hash);
        if (verdict_.trust == CallTrust::Known || verdict_.trust == CallTrust::Verified) {
            _set_security(current_, verdict_.trust, trimmed);
        }
    }
    emit known_peers_changed();
    return true;
}

bool CallController::forget_peer(const QByteArray& key_hash) {
    if (!known_peers_->forget(key_hash)) return false;
    if (current_ && current_->peer_key_hash() == key_hash) pinned_ = false;
    emit known_peers_changed();
    return true;
}

void CallController::mark_verified() {
    if (!current_ || !current_->encrypted() || !pinned_) return;
    const QByteArray key_hash = current_->peer_key_hash();
    if (!known_peers_->set_verified(key_hash, true)) {
        console_line(QStringLiteral("Could not save the known peers in %1").arg(known_peers_->path()));
    }
    verdict_.trust = CallTrust::Verified;
    verdict_.peer = known_peers_->find(key_hash);
    const QString name = verdict_.peer ? verdict_.peer->name : current_->peer_addr();
    _set_security(current_, CallTrust::Verified, name);
    emit history_line({QStringLiteral("Safety number compared with %1").arg(name), GREEN});
    emit known_peers_changed();
}

// The caller's call has the callee's key: a key met before (or a new one) lets it ring;
// another key at an address where one is kept stops it, with nothing sent, until the
// user decides.
void CallController::_judge_key(Call* call) {
    if (_is_own_key(call->peer_key_hash())) {
        // Our own listener (or another instance with this installation's key) answered:
        // nothing was sent, nothing is kept.
        console_line(QStringLiteral("%1 answered with this installation's own key").arg(call->peer_addr()));
        accepted_key_.clear();
        _refuse_self_call(/*end_dial=*/true);
        return;
    }
    verdict_ = judge_encrypted_call(*known_peers_, call->peer_key_hash(), call->peer_addr());
    // The changed key the user has just accepted: a first call with it.
    if (verdict_.trust == CallTrust::KeyChanged && !accepted_key_.isEmpty() && call->peer_key_hash() == accepted_key_) {
        replaces_key_ = verdict_.peer ? verdict_.peer->key_hash : QByteArray();
        verdict_.trust = CallTrust::New;
        verdict_.go_ahead = true;
    }
    accepted_key_.clear();
    if (verdict_.go_ahead) {
        _set_security(call, verdict_.trust, _display_name(QString()));
        call->proceed();
        return;
    }
    const QString peer_addr = call->peer_addr();
    const QString kept = verdict_.peer ? verdict_.peer->name : peer_addr;
    _set_security(call, CallTrust::KeyChanged, kept);
    console_line(QStringLiteral("Key changed at %1 — the call waits for the user").arg(peer_addr));
    emit status_changed(QStringLiteral("Status: %1 — nothing was sent").arg(security_.line));
    QString text = QStringLiteral(
                       "%1\n\n%2 (%3) answered with another key than the one kept for it: someone may "
                       "be listening in between, or %2 has a new installation.")
                       .arg(security_.line, kept, peer_addr);
    if (!security_.pinned_safety_number.isEmpty()) {
        text += QStringLiteral("\n\nSafety number kept:\n%1\n\nSafety number now:\n%2")
                    .arg(safety_number::grouped(security_.pinned_safety_number),
                         safety_number::grouped(security_.safety_number));
    }
    text += QStringLiteral("\n\nGo on only after comparing the new number with %1. Call anyway?").arg(kept);
    // Nothing is sent while the user decides, and a callee gives a silent caller only a few
    // seconds: this connection goes now, and "Call anyway" dials again.
    changed_key_ = call->peer_key_hash();
    const CallSecurity shown = security_;
    _end_current();
    security_ = shown;
    emit security_changed(security_);
    question_ = TrustQuestion{TrustQuestion::Kind::KeyChanged, peer_addr, text};
    emit trust_question(*question_);
}

void CallController::_refuse(const QString& refusal) {
    console_line(without_mark(refusal));
    emit status_changed(QStringLiteral("Status: %1").arg(refusal));
    emit history_line({without_mark(refusal), RED});
}

void CallController::_set_security(const Call* call, CallTrust trust, const QString& name) {
    CallSecurity security;
    security.shown = true;
    security.trust = trust;
    security.peer_name = name;
    security.line = trust_line(trust, name);
    if (is_encrypted(trust) && identity_ && call && call->encrypted()) {
        security.safety_number = safety_number::of(identity_->public_key(), call->peer_public_key());
        if (trust == CallTrust::KeyChanged && verdict_.peer) {
            security.pinned_safety_number = safety_number::of(identity_->public_key(), verdict_.peer->public_key);
        }
    }
    security.can_verify = pinned_ && (trust == CallTrust::New || trust == CallTrust::Known);
    security_ = security;
    emit security_changed(security_);
}

void CallController::_clear_security() {
    verdict_ = {};
    pinned_ = false;
    replaces_key_.clear();
    if (!security_.shown) return;
    security_ = {};
    emit security_changed(security_);
}

void CallController::_close_question() {
    if (!question_) return;
    question_.reset();
    emit trust_question_closed();
}

// Keeps the current call's key (once the call is answered), with the address it was met
// at and the name it gave; a new peer that gave no name yet is named when it does.
void CallController::_pin(const QString& nickname) {
    Call* call = current_;
    if (!call || !call->encrypted() || !call->is_active() || !verdict_.go_ahead) return;
    const QByteArray key_hash = call->peer_key_hash();
    if (_is_own_key(key_hash)) return;  // refused before it came this far; never kept
    const QString address = _lookup_address(call);
    const QString name = nickname.trimmed();
    if (!known_peers_->remember(key_hash, call->peer_public_key(), address, name, QDateTime::currentDateTimeUtc(),
                                std::exchange(replaces_key_, QByteArray()))) {
        console_line(QStringLiteral("Could not save the known peers in %1").arg(known_peers_->path()));
    }
    // A callee listens where it was dialled; a caller says where in its announcement.
    if (current_is_caller_ && !known_peers_->set_listen_port(key_hash, dial_.port)) {
        console_line(QStringLiteral("Could not save the known peers in %1").arg(known_peers_->path()));
    }
    std::optional<KnownPeer> kept = known_peers_->find(key_hash);
    // Named after its address for want of a name: the name it gives now is better.
    if (kept && !name.isEmpty() && kept->name == address && verdict_.trust == CallTrust::New) {
        known_peers_->rename(key_hash, name);
        kept = known_peers_->find(key_hash);
    }
    const bool first = !std::exchange(pinned_, true);
    if (verdict_.trust == CallTrust::New || first) {
        // A new peer is shown by the name it gives; a kept one keeps its name.
        verdict_.peer = kept;
        const QString shown = verdict_.trust == CallTrust::New
                                  ? _display_name(name.isEmpty() ? security_.peer_name : name)
                                  : (kept ? kept->name : security_.peer_name);
        _set_security(call, verdict_.trust, shown);
    }
    emit known_peers_changed();
}

// A caller's announcement says which port it listens on: kept, so that calling it back
// goes there rather than to whatever the Port field holds. A callee's port is the one
// it was dialled at, proven by the call itself; what it announces is not taken over it.
void CallController::_note_peer_port() {
    Call* call = current_;
    if (!call || current_is_caller_ || !pinned_ || !call->encrypted()) return;
    const std::optional<int> port = call->peer_listen_port();
    if (!port) return;
    const std::optional<KnownPeer> kept = known_peers_->find(call->peer_key_hash());
    if (!kept || kept->listen_port == *port) return;
    if (!known_peers_->set_listen_port(call->peer_key_hash(), *port)) {
        console_line(QStringLiteral("Could not save the known peers in %1").arg(known_peers_->path()));
    }
    emit known_peers_changed();
}

// How the current call's peer is named in its "Call active" lines. A dialled peer is the
// address that was dialled. A caller's own port is a temporary one that no one can call:
// it is shown at the port it listens on (its announcement, or what is kept for it), or by
// its host alone while that is unknown, and a known caller by the name kept for it.
QString CallController::_shown_peer(const Call* call) const {
    if (current_is_caller_ || call != current_) return call->peer_addr();
    const QString host = calling_host(call->peer_addr());
    const bool known = verdict_.peer && (verdict_.trust == CallTrust::Known || verdict_.trust == CallTrust::Verified);
    int port = call->peer_listen_port().value_or(0);
    if (port <= 0 && known) port = verdict_.peer->listen_port;
    const QString address = port > 0 ? peer_address_text(host, port) : host;
    const QString name = known ? verdict_.peer->name : QString();
    if (name.isEmpty() || name == address || name == call->peer_addr() || name == host) return address;
    return QStringLiteral("%1 (%2)").arg(name, address);
}

// What the current call's peer is called: the name kept for a known peer, else the
// nickname it gave (or its address while it gave none).
QString CallController::_display_name(const QString& nickname) const {
    if (verdict_.peer && (verdict_.trust == CallTrust::Known || verdict_.trust == CallTrust::Verified)) {
        return verdict_.peer->name;
    }
    const QString name = nickname.trimmed();
    if (!name.isEmpty()) return name;
    return current_ ? current_->peer_addr() : QString();
}

// The caller looks the callee's key up by the address it dialled; the callee by the
// calling host (a caller's port changes with every call).
QString CallController::_lookup_address(const Call* call) const {
    return current_is_caller_ ? call->peer_addr() : calling_host(call->peer_addr());
}
