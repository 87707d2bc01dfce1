#pragma once

// The calls of one window, without a widget: the current call (dialling, ringing out or
// active) and what its phases mean (auto-answer, accepting and replacing a call in
// progress, the questions before a dialled call goes on, hanging up, how a call ended),
// its link and its figures, read once a second. The ring of a caller is a Ringer's, trust
// in the keys a CallTrustKeeper's, and every text comes from call_texts; the controller
// wires them together. It tells the window what to show through signals that carry values
// only (status-line texts, history lines, the ring's prompt, the phase of the current
// call, the figures) and takes the user's actions as plain calls. GUI thread only; it never
// waits for a socket or a thread.

#include "app/call_texts.h"
#include "app/call_trust_keeper.h"
#include "app/ringer.h"
#include "call/call.h"
#include "net/connection_figures.h"
#include "net/link_watch.h"
#include "trust/call_trust.h"

#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class CallNotification;
class Identity;
class KnownPeers;
class PeerSocket;
class QTimer;
class RingTone;

// One reading of the current call's figures (CallController::sample_figures).
struct CallFigureSnapshot {
    bool running = false;  // an active call with its media; nothing below is set without
    // The link carries nothing at the moment: what follows is stale and is not shown.
    bool link_interrupted = false;
    std::optional<double> audio_delay_ms;
    // The call's camera was tried and did not open: no picture of this side goes out.
    bool camera_missing = false;
    // The rates over the second since the last reading; absent at the first reading of a call.
    std::optional<ConnectionFigures> connection;
    CodecFigures codecs;
    // Received sound made up over that second (late or missing); absent like connection.
    std::optional<double> concealed_audio_ms;
};

// A decision the user must take before a dialled call goes on.
struct TrustQuestion {
    enum class Kind {
        KeyChanged,             // another key than the one kept for this address answered
        CallWithoutEncryption,  // the callee speaks only the original format
    };
    Kind kind = Kind::KeyChanged;
    QString peer_addr;
    QString text;  // plain text, with both safety numbers when the key changed
};

class CallController : public QObject {
    Q_OBJECT

public:
    // Where the current call stands, as the window shows it.
    enum class Phase { Idle, Dialling, RingingOut, Active };
    Q_ENUM(Phase)

    // What the controller reads from its owner when it needs it; an unset one reads as empty.
    struct Environment {
        std::function<QString()> local_nickname;  // sent when dialling and when answering
        std::function<QString()> speaker;         // the catalogue entry the ring tone plays on
        std::function<QSize()> display_size;      // device pixels the peer's video is shown at
        std::function<int()> listen_port;         // named in the status after a hang-up
    };

    explicit CallController(Environment environment = {}, QObject* parent = nullptr);
    // Ends the ring and both calls without a signal; never waits.
    ~CallController() override;

    // The call being dialled, ringing out or active; null when idle.
    Call* current() const { return current_; }
    // A caller that rings here and is not answered yet: nothing is read from it or sent to
    // it until it is accepted.
    Call* ringing() const { return ringer_->call(); }
    bool in_call() const { return current_ && current_->is_active(); }

    bool auto_answer() const { return auto_answer_; }
    void set_auto_answer(bool on) { auto_answer_ = on; }
    // An unanswered ring counts as missed after this.
    int ring_timeout_ms() const { return ringer_->timeout_ms(); }
    void set_ring_timeout_ms(int ms) { ringer_->set_timeout_ms(ms); }
    QTimer* ring_timer() const { return ringer_->timer(); }
    // The ring's sound while it rings; null otherwise (let go of, not waited for, at its end).
    RingTone* ring_tone() const { return ringer_->tone(); }
    // The desktop's notification of the ring, with its Accept and Decline actions.
    CallNotification* notification() const { return ringer_->notification(); }

    // This installation's key: dialled calls are encrypted with it. Without one (the key
    // file could not be used) calls go in the original format and say so.
    void set_identity(std::shared_ptr<const Identity> identity);
    const std::shared_ptr<const Identity>& identity() const { return trust_->identity(); }
    // What every call's media share (the devices the Meeting Room chose go to the calls' media).
    const std::shared_ptr<MediaEngine>& media_engine() const { return media_engine_; }
    // The peers met before, and their keys. Owned by the controller; may be absent (no
    // key is judged or kept then).
    void set_known_peers(std::unique_ptr<KnownPeers> peers);
    const KnownPeers* known_peers() const { return &trust_->known_peers(); }
    bool rename_peer(const QByteArray& key_hash, const QString& name);
    bool forget_peer(const QByteArray& key_hash);
    // The user compared the current call's safety number with the peer's.
    void mark_verified();
    // Calls in the original format are refused both ways.
    bool only_encrypted() const { return trust_->only_encrypted(); }
    // How the "Call active" lines name the current call's peer: the dialled address, or for a
    // caller its host at the port it listens on (a known caller by its kept name too),
    // never the caller's temporary port. Empty when idle.
    QString shown_peer() const { return current_ ? shown_peer_ : QString(); }
    void set_only_encrypted(bool on) { trust_->set_only_encrypted(on); }
    // The current call's protection (shown = false when idle).
    const CallSecurity& security() const { return trust_->security(); }
    // How the last call went, for the Diagnostics tab: encrypted or not, and whether the
    // peer spoke only the original format. Empty before the first call.
    const QString& last_call_security() const { return trust_->last_call_security(); }

    // Dials host:port (already checked by the caller of this; `port` goes to the socket
    // layer as it is). A call in progress ends first. With a key, the call is encrypted;
    // a callee that does not answer the handshake is called in the original format only
    // once the user agrees (trust_question).
    void dial(const QString& host, int port, const QString& peer_addr);
    // The user's answer to the open trust_question: go on, or let the call go.
    void answer_question(bool go_on);
    // A caller that has sent its first bytes: busy while another rings, answered at once
    // with auto-answer, else it rings. `first_nickname`: the payload of its first packet, a
    // NICKNAME, when it was already read from the connection.
    void take_caller(std::shared_ptr<PeerSocket> peer_socket, const QString& peer_addr,
                     const std::optional<QByteArray>& first_nickname);
    // Answers the ringing caller; a call in progress ends without a word here (its peer
    // hears that it was hung up on, or, of the original format, sees the connection close).
    void accept();
    void decline();
    // Cancels a dial, or ends the call; says so even when there was none.
    void hang_up();
    // The window is closing: the ring and the current call end without a word. ring_ended
    // and call_ending are emitted so that the window lets go of its prompt and its media;
    // no phase or status follows.
    void end_all();

    // Once a second: a reading of the current call's figures (figures_sampled), and the
    // status line when the link is too slow for audio on either side, or no longer is.
    void sample_figures();
    // Every LinkWatch::TICK while a call is active (its own timer; tests may call it): whether
    // the link still carries anything. When that changes, link_changed and the status line
    // say so, and say it again when bytes flow once more.
    void watch_link();
    // The current call's link is interrupted (as watch_link() last found).
    bool link_interrupted() const { return link_.watch.interrupted(); }
    // What the watch has learnt of the current call's link (whether the peer sends steadily).
    const LinkWatch& link_watch() const { return link_.watch; }

signals:
    // A whole status line ("Status: …").
    void status_changed(const QString& text);
    void history_line(const CallHistoryLine& line);
    // A caller rings: the window shows the prompt and asks for attention.
    void ring_started(const RingPrompt& prompt);
    // The ring is over, whichever way; the window closes the prompt without answering it.
    void ring_ended();
    // Answered from the desktop's notification: the window comes to the front. Emitted just
    // before the answer.
    void answered_from_desktop();
    // The current call is about to be let go of; current() still returns it while this is
    // emitted, so that the window stops its media and recording first.
    void call_ending();
    // The current call's phase; `peer_addr` is empty for Idle.
    void phase_changed(CallController::Phase phase, const QString& peer_addr);
    // What the current call's peer says, and its newest picture.
    void chat_received(const QString& text);
    void nickname_received(const QString& name);
    void frame_ready(const QImage& image);
    void figures_sampled(const CallFigureSnapshot& snapshot);
    // The current call's link stopped carrying anything (`text`: what the Meeting Room
    // shows, the status line's words), or carries again (`text` empty).
    void link_changed(bool interrupted, const QString& text);
    // The current call's protection changed (judged, verified, or the call is gone).
    void security_changed(const CallSecurity& security);
    // A dialled call waits for the user: a changed key, or a callee without encryption.
    void trust_question(const TrustQuestion& question);
    // The open question is moot (the call ended or was hung up): close it unanswered.
    void trust_question_closed();
    // The list of known peers changed (a call kept a key, a rename, a forget).
    void known_peers_changed();

private:
    QString _shown_peer(const Call* call) const;
    void _show(Call* call);
    void _drop(Call* call);
    void _end_current();
    void _end_current_to_idle();
    void _on_call_state(Call* call, Call::State state);
    void _on_call_ended(Call* call, Call::EndReason reason, const QString& text);
    void _ring(Call* call, const std::optional<QByteArray>& first_nickname);
    QString _local_nickname() const;
    void _start_dial(bool encrypted);
    void _judge_key(Call* call);
    void _refuse(const QString& refusal);
    void _close_question();
    bool _is_own_dial(const PeerSocket& peer_socket) const;
    void _refuse_self_call(bool end_dial);
    QString _display_name(const QString& nickname) const;

    Environment env_;
    // The machine's camera, speaker and echo stage, shared by every call this controller makes.
    std::shared_ptr<MediaEngine> media_engine_ = MediaEngine::create();
    Call* current_ = nullptr;
    Ringer* ringer_ = nullptr;          // the caller that rings here, and its ring
    CallTrustKeeper* trust_ = nullptr;  // the keys: this installation's, the known peers'
    bool auto_answer_ = false;
    // The call's counters at the last reading, for rates over the second since.
    struct FigureSample {
        const Call* call = nullptr;
        Call::Figures figures;
        int slow_audio_seconds = 0;  // seconds in a row with too little audio arriving
    };
    FigureSample last_figures_;
    // The current call's link, watched by link_timer_.
    struct LinkWatchState {
        const Call* call = nullptr;
        LinkWatch watch;
        long long received_bytes = 0;
        long long acked_bytes = -1;
    };
    LinkWatchState link_;
    QTimer* link_timer_ = nullptr;
    QString peer_nickname_;  // the last nickname the current call's peer gave
    QString shown_peer_;     // shown_peer(), fixed when the call became active
    void _stop_link_watch();
    bool too_slow_shown_ = false;  // the status line says the network is too slow for audio

    // What the current call dialled (for a second dial without encryption).
    struct Dial {
        QString host;
        int port = 0;
        QString peer_addr;
    };
    Dial dial_;
    std::optional<TrustQuestion> question_;  // open, waiting for answer_question()
    bool current_is_caller_ = false;         // the current call was dialled here
};
