#include "net/chat_text.h"

#include <QLocale>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTextBoundaryFinder>

#include <algorithm>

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

// The noncharacters U+FDD0–U+FDEF as U+FFFD: the history's text document uses two of
// them as its own frame marks, and drops any it finds in the text, so that a name or
// message made of them would show as nothing.
QString without_frame_marks(const QString& text) {
    QString out = text;
    for (QChar& c : out) {
        if (c.unicode() >= 0xFDD0 && c.unicode() <= 0xFDEF) c = QChar::ReplacementCharacter;
    }
    return out;
}

// Escaped for the history, without the document's frame marks.
QString history_text(const QString& text) { return escape_html(without_frame_marks(text)); }

// An address at the end of a sentence or in brackets: "see https://x.org/a." and
// "(https://x.org/a)" link to https://x.org/a. A closing bracket the address itself
// opened stays ("https://en.wikipedia.org/wiki/Tor_(network)").
QString without_trailing_punctuation(QString address) {
    static const QString sentence_marks = QStringLiteral(".,;:!?");
    const auto unbalanced = [&](QChar open, QChar close) {
        return address.endsWith(close) && address.count(open) < address.count(close);
    };
    while (!address.isEmpty()) {
        if (sentence_marks.contains(address.back()) || unbalanced('(', ')') || unbalanced('[', ']') ||
            unbalanced('{', '}')) {
            address.chop(1);
        } else {
            break;
        }
    }
    return address;
}

// The prefix of `text` of at most `count` code points, cut at the start of a character
// cluster as the caps cut.
QString chars_prefix(const QString& text, qsizetype count) {
    const Prefix kept = code_point_prefix(text, count);
    if (kept.end == text.size()) return text;
    if (kept.end == 0) return QString();
    return text.left(cluster_start(text, kept.end));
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

QString linked_message_html(const QString& text, const QString& colour) {
    // A backslash ends an address: browsers read it as "/", so that
    // "https://bank.example\@evil.example" would open bank.example while QUrl sees a
    // user "bank.example\" at evil.example; the two must never disagree.
    static const QRegularExpression address(
        QStringLiteral(R"(\bhttps?://[^\s<>"'`\\]+)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    const QString shown = without_frame_marks(text);
    QString out;
    qsizetype done = 0;
    QRegularExpressionMatchIterator it = address.globalMatch(shown);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const QString typed = without_trailing_punctuation(match.captured());
        const QUrl url(typed, QUrl::TolerantMode);
        if (!is_openable_link(url)) continue;
        out += escape_html(shown.mid(done, match.capturedStart() - done));
        out += QStringLiteral("<a href=\"%1\" style='color: %2; text-decoration: underline;'>%3</a>")
                   .arg(escape_html(QString::fromLatin1(url.toEncoded())), colour, escape_html(typed));
        done = match.capturedStart() + typed.size();
    }
    out += escape_html(shown.mid(done));
    return out;
}

bool is_openable_link(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    // An address with a user name in front of its host ("https://bank.example@evil.example")
    // reads as another place than it opens.
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty() && url.userInfo().isEmpty();
}

QString timed_history_line(const QTime& time, const QString& line_html) {
    return QStringLiteral("<span style='color: %1;'>%2 </span>%3")
        .arg(QLatin1String(HISTORY_TIME_COLOUR), time.toString(QStringLiteral("HH:mm")), line_html);
}

QString own_message_html(const QString& nickname, const QString& text) {
    return QStringLiteral("<span style='color: #4CAF50;'><b>%1:</b> %2</span>")
        .arg(history_text(nickname), linked_message_html(text, QStringLiteral("#4CAF50")));
}

QString peer_message_html(const QString& nickname, const QString& text) {
    return QStringLiteral("<span style='color: #2196F3;'><b>%1:</b> %2</span>")
        .arg(history_text(nickname), linked_message_html(text, QStringLiteral("#2196F3")));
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

qsizetype chat_chars(const QString& text) { return code_point_prefix(text, 0).code_points; }

std::optional<FittedChatInput> fit_chat_input(const QString& before, const QString& after) {
    if (chat_chars(after) <= MAX_CHAT_LINE_CHARS) return std::nullopt;
    // The edit is what lies between the longest common start and end of the two texts
    // (a paste, a typed character, a replaced selection).
    const qsizetype shorter = std::min(before.size(), after.size());
    qsizetype head = 0;
    while (head < shorter && before.at(head) == after.at(head)) ++head;
    qsizetype tail = 0;
    while (tail < shorter - head && before.at(before.size() - 1 - tail) == after.at(after.size() - 1 - tail)) ++tail;
    // Never between the two halves of a surrogate pair.
    if (head > 0 && after.at(head - 1).isHighSurrogate()) --head;
    if (tail > 0 && after.at(after.size() - tail).isLowSurrogate()) --tail;
    const QString start = after.left(head);
    const QString end = after.right(tail);
    const qsizetype room = MAX_CHAT_LINE_CHARS - chat_chars(start) - chat_chars(end);
    if (room < 0) {
        // The text was already too long before the edit (it was set, not typed): the
        // start of it is kept.
        const QString kept = chars_prefix(after, MAX_CHAT_LINE_CHARS);
        return FittedChatInput{kept, kept.size()};
    }
    // Of the edit, whole characters: a cluster the room would split is left out whole
    // (the accent never goes without its letter).
    const QString edit = after.mid(head, after.size() - head - tail);
    const qsizetype cut = code_point_prefix(edit, room).end;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, edit.left(cut + 16));
    finder.setPosition(cut);
    const QString inserted =
        edit.left(finder.isAtBoundary() ? cut : std::max<qsizetype>(0, finder.toPreviousBoundary()));
    return FittedChatInput{start + inserted + end, head + inserted.size()};
}

QString chat_input_note(qsizetype used, bool cut) {
    if (cut) {
        return QStringLiteral("Cut to %1 characters, the most a message holds")
            .arg(QLocale(QLocale::English).toString(MAX_CHAT_LINE_CHARS));
    }
    const qsizetype left = std::max<qsizetype>(0, MAX_CHAT_LINE_CHARS - used);
    if (left > CHAT_LEFT_SHOWN_FROM) return QString();
    if (left == 1) return QStringLiteral("1 character left");
    return QStringLiteral("%1 characters left").arg(left);
}
