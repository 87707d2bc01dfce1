#pragma once

// Every text the calls show the user, in one place: the status line ("Status: …"), the
// chat history's lines and their colours, the ring's prompt, the questions before a call
// goes on, the Diagnostics tab's account of the last call's protection, and the console's
// lines about calls. Free functions of plain values, so that a text reads the same wherever
// it is built and can be checked without a call.

#include <QString>

#include <optional>
#include <utility>

// A line for the chat history: plain text and the colour it is shown in, framed as
// "--- {text} ---".
struct CallHistoryLine {
    QString text;
    QString colour;
};

namespace call_texts {

// The history lines' colours.
extern const QString ORANGE;
extern const QString RED;
extern const QString GREEN;

// "Status: {text}": the whole status line of a text without it.
QString status(const QString& text);
// A refusal is a status line's text ("❌  …"); the history and the console take it without
// the mark.
QString without_mark(const QString& text);

// --- dialling and the current call -------------------------------------------------------
QString connecting_status(const QString& peer_addr);
QString ringing_out_status(const QString& peer_addr);
QString call_active_status(const QString& peer_addr);
QString connected_line(const QString& peer_addr);
QString call_cancelled_status();
QString disconnected_status(int listen_port);
QString disconnected_line();
QString declined_by_line(const QString& peer_addr);  // status ("❌  …") and history
QString failure_status(const QString& text);         // status ("❌  …") of a lost call's text
QString hung_up_line(const QString& name);           // the peer said goodbye
QString hung_up_status(const QString& name);
QString hung_up_console(const QString& name, const QString& peer_addr);
// What the Meeting Room shows while the link carries nothing; "Status: " + this too.
QString link_interrupted_text(const QString& name);
QString too_slow_for_audio_status(double kbit_per_s);
QString replacing_console();

// --- a call to this very installation ----------------------------------------------------
QString self_call_status();
QString self_call_refused_console(const QString& peer_addr);
QString own_key_answered_console(const QString& peer_addr);
QString own_key_forgotten_console();

// --- the ring ----------------------------------------------------------------------------
QString incoming_status(const QString& peer_addr);
// "{name} ({peer_addr})", or the address of a caller without a name.
QString ring_caller(const QString& name, const QString& peer_addr);
// Added to the prompt's words while a call is in progress.
QString accepting_ends_call_note();
// The prompt's security line of a caller with another key than the one kept for it;
// the two safety numbers (grouped) are added when both are known.
QString ring_key_changed_security(const QString& trust_line, const QString& kept_name,
                                  const std::optional<std::pair<QString, QString>>& kept_and_now = std::nullopt);
// The prompt's security line of a caller in the original format that was met encrypted.
QString ring_plaintext_security(const QString& trust_line, const std::optional<QString>& known_name);
QString busy_console(const QString& peer_addr);
QString declined_status(const QString& peer_addr);
QString declined_console(const QString& peer_addr);
QString missed_status(const QString& peer_addr);
// `caller` as ring_caller() gives it; `time` "HH:mm".
QString missed_line(const QString& caller, const QString& time);
QString missed_console(const QString& peer_addr, const QString& why);
QString not_answered_why();
QString caller_left_why();

// --- trust ---------------------------------------------------------------------------------
QString no_key_question(const QString& peer_addr);
QString no_key_refused_security(const QString& peer_addr);
QString plaintext_caller_refused_security(const QString& peer_addr);
QString encrypted_call_security(const QString& peer_addr, const QString& trust_line);
// `dialled`: this side called.
QString plaintext_call_security(const QString& peer_addr, bool dialled);
QString no_encryption_answer_security(const QString& peer_addr);
QString no_encryption_question(const QString& peer_addr);
QString no_encryption_status(const QString& peer_addr);
QString key_changed_console(const QString& peer_addr);
QString key_changed_status(const QString& trust_line);
// The question before a dialled call whose key changed; the safety numbers (grouped) are
// added when the kept one is known.
QString key_changed_question(const QString& trust_line, const QString& kept_name, const QString& peer_addr,
                             const std::optional<std::pair<QString, QString>>& kept_and_now = std::nullopt);
QString key_changed_stopped_line(const QString& peer_addr);  // status ("❌  …") and history
QString safety_number_compared_line(const QString& name);
QString known_peers_not_saved_console(const QString& path);

}  // namespace call_texts
