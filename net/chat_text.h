#pragma once

// Text handling of chat lines and nicknames, apart from the window.

#include <QByteArray>
#include <QString>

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
QString own_message_html(const QString& nickname, const QString& text);
QString peer_message_html(const QString& nickname, const QString& text);
QString peer_name_html(const QString& name);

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
