#pragma once

// Text handling of chat lines and nicknames, apart from the window.

#include <QByteArray>
#include <QString>

#include <optional>

// The payload as UTF-8, strictly: nullopt for anything that is not valid UTF-8.
// A leading byte-order mark is kept as a character, like any other.
std::optional<QString> decode_utf8_strict(const QByteArray& payload);

// A peer's NICKNAME payload as the name to show: decoded strictly and trimmed; nullopt
// when it is not valid UTF-8 or nothing but white space.
std::optional<QString> nickname_from_payload(const QByteArray& payload);

// "&", "<", ">", '"' and "'" as character entities, so that a name or a message is
// shown as typed and never acts as markup.
QString escape_html(const QString& text);

// The chat history lines of a message (own or the peer's) and of the peer's name.
QString own_message_html(const QString& nickname, const QString& text);
QString peer_message_html(const QString& nickname, const QString& text);
QString peer_name_html(const QString& name);
