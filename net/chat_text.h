#pragma once

// Text handling of chat lines and nicknames, apart from the window.

#include <QByteArray>
#include <QString>
#include <QTime>
#include <QUrl>

#include <optional>

// What the window keeps of a peer's words. A peer decides how much it sends; these keep
// a hostile or broken one from filling the screen, the memory and the GUI thread.
inline constexpr int MAX_NICKNAME_CHARS = 64;
inline constexpr int MAX_CHAT_LINE_CHARS = 4000;
// The chat history keeps this many lines (QTextDocument::setMaximumBlockCount).
inline constexpr int MAX_HISTORY_LINES = 5000;

// The payload as UTF-8, strictly: nullopt for anything that is not valid UTF-8.
// A leading byte-order mark is kept as a character, like any other.
std::optional<QString> decode_utf8_strict(const QByteArray& payload);

// A peer's NICKNAME payload as the name to show: decoded strictly and trimmed; nullopt
// when it is not valid UTF-8 or nothing but white space.
std::optional<QString> nickname_from_payload(const QByteArray& payload);

// "&", "<", ">", '"' and "'" as character entities, so that a name or a message is
// shown as typed and never acts as markup.
QString escape_html(const QString& text);

// The chat history lines of a message (own or the peer's) and of the peer's name. The
// noncharacters U+FDD0–U+FDEF show as U+FFFD (the history's document would drop them).
// In a message, every http:// and https:// address becomes a link to itself (see
// linked_message_html); nothing else does, and names never do.
QString own_message_html(const QString& nickname, const QString& text);
QString peer_message_html(const QString& nickname, const QString& text);
QString peer_name_html(const QString& name);

// A message's text as history HTML: escaped, with each http:// or https:// address
// (up to white space, a quote or an angle bracket, less the punctuation that ends a
// sentence) as an anchor in `colour`, underlined, whose text is the address as typed
// and whose target is that address percent-encoded. Any other scheme (javascript:,
// file:, data:, …) stays plain text.
QString linked_message_html(const QString& text, const QString& colour);

// Whether a link in the history may be handed to the desktop: http or https with a host.
// Checked again when a link is clicked, whatever made the anchor.
bool is_openable_link(const QUrl& url);

// The grey "HH:mm " every history line starts with, the time it was added.
inline constexpr auto HISTORY_TIME_COLOUR = "#9E9E9E";
QString timed_history_line(const QTime& time, const QString& line_html);

// --- the chat input's limit ---------------------------------------------------------
// A message may have as many characters as the peer shows (MAX_CHAT_LINE_CHARS), so
// that what is sent is what the peer sees. The input says how many are left from this
// many on.
inline constexpr int CHAT_LEFT_SHOWN_FROM = 500;

// The characters (code points) of a text, as the peer counts them.
qsizetype chat_chars(const QString& text);

// What the input keeps when an edit took `before` (within the limit) to `after`
// beyond it: what the edit inserted, cut to the room left at the start of a character
// cluster (a cluster that does not fit is left out whole), and the text around the edit
// kept as it was, so that a paste never pushes out what was typed. `cursor` is the
// code-unit position after what was kept of the insertion. nullopt when `after` is
// within the limit.
struct FittedChatInput {
    QString text;
    qsizetype cursor = 0;
};
std::optional<FittedChatInput> fit_chat_input(const QString& before, const QString& after);

// The note beside the input: empty while more than CHAT_LEFT_SHOWN_FROM characters are
// left, then "{n} characters left" ("1 character left"); after an edit had to be cut,
// "Cut to 4,000 characters, the most a message holds" until the next edit that fits.
QString chat_input_note(qsizetype used, bool cut);

// Characters here are Unicode code points; a cut never splits a surrogate pair, and
// moves back to the start of a character cluster (a letter with its accents, a flag)
// unless that cluster alone is longer than the room.

// A name of more than MAX_NICKNAME_CHARS characters becomes its first 63 characters and
// "…", so that what is stored and shown is at most 64 characters. Shorter names are
// returned unchanged.
QString cap_nickname(const QString& name);

// A message of more than MAX_CHAT_LINE_CHARS characters is shown as its first 4,000
// characters followed by " … ({n} characters)", n being the full length. Shorter ones
// are returned unchanged.
QString cap_chat_line(const QString& text);

// nickname_from_payload, then cap_nickname: the peer's name as the window keeps it.
std::optional<QString> peer_nickname_from_payload(const QByteArray& payload);

// The ringing prompt's first line: "Incoming call from {nickname} ({peer_addr})." when
// the caller's first NICKNAME was read and gives a name (trimmed and capped as above),
// otherwise "Incoming call from {peer_addr}.". Plain text: show it with Qt::PlainText,
// since a name may look like markup.
QString incoming_call_text(const QString& peer_addr, const std::optional<QByteArray>& first_nickname);
