// The calls' texts; see call_texts.h.

#include "app/call_texts.h"

namespace call_texts {

const QString ORANGE = QStringLiteral("orange");
const QString RED = QStringLiteral("red");
const QString GREEN = QStringLiteral("#4caf50");

// Puts the prefix on a bare text. The functions here whose names end in _status already carry it,
// so passing their result through this one would show it twice.
QString status(const QString& text) { return QStringLiteral("Status: %1").arg(text); }

// Takes off one leading mark, only with exactly these two spaces after it; other text comes back
// unchanged. Both size() and mid() count UTF-16 units, here three, so "❌  No answer" becomes "No
// answer".
QString without_mark(const QString& text) {
    const QString mark = QStringLiteral("❌  ");
    return text.startsWith(mark) ? text.mid(mark.size()) : text;
}

// --- dialling and the current call -------------------------------------------------------

QString connecting_status(const QString& peer_addr) {
    return QStringLiteral("Status: Connecting to %1…").arg(peer_addr);
}

QString ringing_out_status(const QString& peer_addr) { return QStringLiteral("Status: 📞  Ringing %1…").arg(peer_addr); }

QString call_active_status(const QString& peer_addr) {
    return QStringLiteral("Status: ✅  Call active — %1").arg(peer_addr);
}

QString connected_line(const QString& peer_addr) { return QStringLiteral("Connected to %1").arg(peer_addr); }

QString call_cancelled_status() { return QStringLiteral("Status: Call cancelled"); }

// The plain %1 writes the number without group separators, so port 50000 reads "50000" in any
// locale.
QString disconnected_status(int listen_port) {
    return QStringLiteral("Status: Disconnected — listening on port %1").arg(listen_port);
}

QString disconnected_line() { return QStringLiteral("Disconnected"); }

QString declined_by_line(const QString& peer_addr) {
    return QStringLiteral("Call declined or missed by %1").arg(peer_addr);
}

// Adds the same mark that without_mark removes. A text that may already start with it has to go
// through that function first, or the mark appears twice.
QString failure_status(const QString& text) { return QStringLiteral("Status: ❌  %1").arg(text); }

// The wording shared by the status and the console text below; a change here reaches both.
QString hung_up_line(const QString& name) { return QStringLiteral("%1 hung up").arg(name); }

QString hung_up_status(const QString& name) { return QStringLiteral("Status: 📵  %1").arg(hung_up_line(name)); }

// Both values go into one arg call, which replaces the places in a single pass. With two chained
// calls, a name such as "A%2" would have its own "%2" filled with the address.
QString hung_up_console(const QString& name, const QString& peer_addr) {
    return QStringLiteral("%1 (%2)").arg(hung_up_line(name), peer_addr);
}

QString link_interrupted_text(const QString& name) {
    return QStringLiteral("⚠️  Connection interrupted — waiting for %1…").arg(name);
}

// Rounded to a whole number: 11.6 shows as 12, and anything below 0.5 as 0.
QString too_slow_for_audio_status(double kbit_per_s) {
    return QStringLiteral("Status: ⚠️  Network too slow for audio — %1 kbit/s").arg(qRound(kbit_per_s));
}

QString replacing_console() { return QStringLiteral("Replacing existing connection"); }

// --- a call to this very installation ----------------------------------------------------

QString self_call_status() {
    return QStringLiteral("Status: ❌  That is this Vostrel — give the peer's address, not your own");
}

QString self_call_refused_console(const QString& peer_addr) {
    return QStringLiteral("Call from %1 refused: it is this Vostrel").arg(peer_addr);
}

QString own_key_answered_console(const QString& peer_addr) {
    return QStringLiteral("%1 answered with this installation's own key").arg(peer_addr);
}

QString own_key_forgotten_console() {
    return QStringLiteral("Removed this installation's own key from the known peers");
}

// --- the ring ----------------------------------------------------------------------------

QString incoming_status(const QString& peer_addr) {
    return QStringLiteral("Status: 📞  Incoming call from %1…").arg(peer_addr);
}

// A caller without a name is shown by address alone, which avoids an empty space before the
// brackets.
QString ring_caller(const QString& name, const QString& peer_addr) {
    return name.isEmpty() ? peer_addr : QStringLiteral("%1 (%2)").arg(name, peer_addr);
}

// Starts with a line break because it is meant to follow other text.
QString accepting_ends_call_note() { return QStringLiteral("\nAccepting ends the current call."); }

// The name fills both places marked %2, so it is passed once. The safety numbers are optional, and
// the advice to compare them appears only together with them.
QString ring_key_changed_security(const QString& trust_line, const QString& kept_name,
                                  const std::optional<std::pair<QString, QString>>& kept_and_now) {
    QString text = QStringLiteral(
                       "%1\n%2 calls with another key than the one kept for it: someone may "
                       "be listening in between, or %2 has a new installation.")
                       .arg(trust_line, kept_name);
    // The order in the pair matters: first is the number kept, second the one seen now. Swapped,
    // the user would compare the old number with the peer.
    if (kept_and_now) {
        text += QStringLiteral(
                    "\nSafety number kept:\n%1\nSafety number now:\n%2\nAccept only "
                    "after comparing the new number with %3.")
                    .arg(kept_and_now->first, kept_and_now->second, kept_name);
    }
    return text;
}

// Without a known name the trust line comes back unchanged; with one, the note that this peer used
// encryption before warns of the difference.
QString ring_plaintext_security(const QString& trust_line, const std::optional<QString>& known_name) {
    if (!known_name) return trust_line;
    // The arg call binds to the literal before the + joins the two, so a percent sign in the trust
    // line is never taken for a place to fill.
    return trust_line + QStringLiteral(" — %1 called with encryption before.").arg(*known_name);
}

QString busy_console(const QString& peer_addr) { return QStringLiteral("Busy — declined %1").arg(peer_addr); }

QString declined_status(const QString& peer_addr) {
    return QStringLiteral("Status: Declined call from %1").arg(peer_addr);
}

QString declined_console(const QString& peer_addr) {
    return QStringLiteral("Incoming call from %1 declined").arg(peer_addr);
}

QString missed_status(const QString& peer_addr) { return QStringLiteral("Status: Missed call from %1").arg(peer_addr); }

QString missed_line(const QString& caller, const QString& time) {
    return QStringLiteral("Missed call from %1 at %2").arg(caller, time);
}

// The reason ends the sentence, so it has to be a fragment without capital or full stop, such as
// the two below: "Incoming call from … not answered".
QString missed_console(const QString& peer_addr, const QString& why) {
    return QStringLiteral("Incoming call from %1 %2").arg(peer_addr, why);
}

QString not_answered_why() { return QStringLiteral("not answered"); }

QString caller_left_why() { return QStringLiteral("ended by the caller"); }

// --- trust ---------------------------------------------------------------------------------

QString no_key_question(const QString& peer_addr) {
    return QStringLiteral(
               "%1 is a known peer, but this installation has no key to encrypt "
               "the call with. Call without encryption?")
        .arg(peer_addr);
}

// The counterpart for when only encrypted calls are allowed: it states a refusal and offers no
// choice. Which of the two applies is for the code that calls them to decide.
QString no_key_refused_security(const QString& peer_addr) {
    return QStringLiteral(
               "Refused: no key of this installation to encrypt the call to %1 with, "
               "and only encrypted calls are allowed")
        .arg(peer_addr);
}

QString plaintext_caller_refused_security(const QString& peer_addr) {
    return QStringLiteral(
               "Refused: %1 called without encryption, and only encrypted calls are "
               "allowed")
        .arg(peer_addr);
}

// The protocol version is fixed text, not read from the connection, so it must be changed here if
// calls may use another one.
QString encrypted_call_security(const QString& peer_addr, const QString& trust_line) {
    return QStringLiteral("Encrypted (TLS 1.3) with %1 — %2").arg(peer_addr, trust_line);
}

// The flag tells who began the call: true gives "was called", false gives "called". Mixing them up
// would blame the wrong side for the missing encryption.
QString plaintext_call_security(const QString& peer_addr, bool dialled) {
    return dialled ? QStringLiteral("Not encrypted — %1 was called in the original format").arg(peer_addr)
                   : QStringLiteral("Not encrypted — %1 called in the original format").arg(peer_addr);
}

QString no_encryption_answer_security(const QString& peer_addr) {
    return QStringLiteral("%1 did not answer an encrypted call: it speaks only the original format").arg(peer_addr);
}

QString no_encryption_question(const QString& peer_addr) {
    return QStringLiteral("%1 does not support encrypted calls. Call without encryption?").arg(peer_addr);
}

QString no_encryption_status(const QString& peer_addr) {
    return QStringLiteral("Status: 🔓  %1 does not support encrypted calls").arg(peer_addr);
}

QString key_changed_console(const QString& peer_addr) {
    return QStringLiteral("Key changed at %1 — the call waits for the user").arg(peer_addr);
}

// The trust line lands in the middle of the sentence, so it should not end in a full stop. The
// text also promises that nothing was sent, which holds only if it is shown before any call data
// goes out.
QString key_changed_status(const QString& trust_line) {
    return QStringLiteral("Status: %1 — nothing was sent").arg(trust_line);
}

// Built in up to three parts: the warning, the two safety numbers if there are any, and the
// closing question. Each part fills its own places before it is appended, so a percent sign in a
// name or number is not read again by a later step.
QString key_changed_question(const QString& trust_line, const QString& kept_name, const QString& peer_addr,
                             const std::optional<std::pair<QString, QString>>& kept_and_now) {
    QString text = QStringLiteral(
                       "%1\n\n%2 (%3) answered with another key than the one kept for it: someone may "
                       "be listening in between, or %2 has a new installation.")
                       .arg(trust_line, kept_name, peer_addr);
    if (kept_and_now) {
        text += QStringLiteral("\n\nSafety number kept:\n%1\n\nSafety number now:\n%2")
                    .arg(kept_and_now->first, kept_and_now->second);
    }
    // Appended with or without the numbers, so that the text ends in the question the user has to
    // answer.
    text += QStringLiteral("\n\nGo on only after comparing the new number with %1. Call anyway?").arg(kept_name);
    return text;
}

QString key_changed_stopped_line(const QString& peer_addr) {
    return QStringLiteral("Call to %1 stopped: its key changed").arg(peer_addr);
}

QString safety_number_compared_line(const QString& name) {
    return QStringLiteral("Safety number compared with %1").arg(name);
}

QString known_peers_not_saved_console(const QString& path) {
    return QStringLiteral("Could not save the known peers in %1").arg(path);
}

}  // namespace call_texts
