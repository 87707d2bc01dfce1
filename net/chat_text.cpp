#include "net/chat_text.h"

#include <QStringDecoder>
#include <QTextBoundaryFinder>

namespace {

// The number of code points in text, and the code-unit index after the first `count`
// of them (the size when there are no more).
struct Prefix {
    qsizetype code_points = 0;
    qsizetype end = 0;
};

Prefix code_point_prefix(const QString& text, qsizetype count) {
    Prefix p;
    const qsizetype size = text.size();
    qsizetype i = 0;
    while (i < size) {
        if (p.code_points == count) p.end = i;
        const bool pair = text.at(i).isHighSurrogate() && i + 1 < size && text.at(i + 1).isLowSurrogate();
        i += pair ? 2 : 1;
        ++p.code_points;
    }
    if (p.code_points <= count) p.end = size;
    return p;
}

// Moves a cut at code-unit index `end` back to the start of the cluster it falls in,
// unless that would leave nothing.
qsizetype cluster_start(const QString& text, qsizetype end) {
    // Cluster rules look only a little way ahead; a prefix keeps a 16 MiB line from
    // being analysed whole.
    const QString window = text.left(end + 16);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, window);
    finder.setPosition(end);
    if (finder.isAtBoundary()) return end;
    const qsizetype start = finder.toPreviousBoundary();
    return start > 0 ? start : end;
}

// Escaped for the history, with the noncharacters U+FDD0–U+FDEF shown as U+FFFD: the
// history's text document uses two of them as its own frame marks, and drops any it
// finds in the text, so that a name or message made of them would show as nothing.
QString history_text(const QString& text) {
    QString out = escape_html(text);
    for (QChar& c : out) {
        if (c.unicode() >= 0xFDD0 && c.unicode() <= 0xFDEF) c = QChar::ReplacementCharacter;
    }
    return out;
}

}  // namespace

std::optional<QString> decode_utf8_strict(const QByteArray& payload) {
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(payload);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

QString escape_html(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
            case '&': out += QLatin1String("&amp;"); break;
            case '<': out += QLatin1String("&lt;"); break;
            case '>': out += QLatin1String("&gt;"); break;
            case '"': out += QLatin1String("&quot;"); break;
            case '\'': out += QLatin1String("&#x27;"); break;
            default: out += c;
        }
    }
    return out;
}

QString own_message_html(const QString& nickname, const QString& text) {
    return QStringLiteral("<span style='color: #4CAF50;'><b>%1:</b> %2</span>")
        .arg(history_text(nickname), history_text(text));
}

QString peer_message_html(const QString& nickname, const QString& text) {
    return QStringLiteral("<span style='color: #2196F3;'><b>%1:</b> %2</span>")
        .arg(history_text(nickname), history_text(text));
}

QString peer_name_html(const QString& name) {
    return QStringLiteral("<span style='color: orange;'>--- Peer name: %1 ---</span>").arg(history_text(name));
}

std::optional<QString> nickname_from_payload(const QByteArray& payload) {
    const std::optional<QString> decoded = decode_utf8_strict(payload);
    if (!decoded) return std::nullopt;
    QString name = decoded->trimmed();
    if (name.isEmpty()) return std::nullopt;
    return name;
}

QString cap_nickname(const QString& name) {
    const Prefix kept = code_point_prefix(name, MAX_NICKNAME_CHARS - 1);
    if (kept.code_points <= MAX_NICKNAME_CHARS) return name;
    return name.left(cluster_start(name, kept.end)) + QStringLiteral("…");
}

QString cap_chat_line(const QString& text) {
    const Prefix kept = code_point_prefix(text, MAX_CHAT_LINE_CHARS);
    if (kept.end == text.size()) return text;
    return text.left(cluster_start(text, kept.end)) + QStringLiteral(" … (%1 characters)").arg(kept.code_points);
}

std::optional<QString> peer_nickname_from_payload(const QByteArray& payload) {
    std::optional<QString> name = nickname_from_payload(payload);
    if (name) *name = cap_nickname(*name);
    return name;
}

QString incoming_call_text(const QString& peer_addr, const std::optional<QByteArray>& first_nickname) {
    const std::optional<QString> name = first_nickname ? peer_nickname_from_payload(*first_nickname) : std::nullopt;
    if (!name) return QStringLiteral("Incoming call from %1.").arg(peer_addr);
    return QStringLiteral("Incoming call from %1 (%2).").arg(*name, peer_addr);
}
