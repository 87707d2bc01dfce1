// Chat and nickname payloads from the peer: the strict UTF-8 decoding against a decoder
// written out here from the UTF-8 definition, the trimming of names, and the history
// lines, which a rich-text view must show as the plain text that was typed; the caps on
// names and lines cut at whole characters.

#include "net/chat_text.h"

#include <QGuiApplication>
#include <QTextDocument>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Well-formed UTF-8: shortest form only, no surrogates, nothing above U+10FFFF.
bool well_formed_utf8(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        const uint8_t b = p[i];
        size_t len;
        uint32_t cp;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2, cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3, cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4, cp = b & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;  // overlong
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        if (cp > 0x10FFFF) return false;
        i += len;
    }
    return true;
}

QString unescape(const QString& html) {
    QString out = html;
    out.replace(QLatin1String("&lt;"), QLatin1String("<"));
    out.replace(QLatin1String("&gt;"), QLatin1String(">"));
    out.replace(QLatin1String("&quot;"), QLatin1String("\""));
    out.replace(QLatin1String("&#x27;"), QLatin1String("'"));
    out.replace(QLatin1String("&amp;"), QLatin1String("&"));
    return out;
}

// What a reader sees of a text, white space aside: HTML folds runs of it and the view
// turns line and paragraph separators into line breaks.
// What the history shows of a text, white space aside: the noncharacters U+FDD0–U+FDEF
// as U+FFFD (the document takes two of them for its frame marks).
QString visible(const QString& text) {
    QString out;
    for (QChar c : text) {
        if (c.unicode() >= 0xFDD0 && c.unicode() <= 0xFDEF) c = QChar::ReplacementCharacter;
        if (!c.isSpace()) out += c;
    }
    return out;
}

QString shown(const QString& html) {
    QTextDocument doc;
    doc.setHtml(html);
    return visible(doc.toPlainText());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // The history lines are laid out by QTextDocument, which wants a GUI application.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QGuiApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray payload(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    const std::optional<QString> text = decode_utf8_strict(payload);
    if (text.has_value() != well_formed_utf8(data, size)) __builtin_trap();

    const std::optional<QString> name = nickname_from_payload(payload);
    if (!text) {
        if (name) __builtin_trap();
        return 0;
    }
    // Decoded text is the payload, character for character (a leading BOM included).
    if (text->toUtf8() != payload) __builtin_trap();

    // The name is the text less white space at both ends, and nothing else removed.
    if (name) {
        if (name->isEmpty() || name->front().isSpace() || name->back().isSpace()) __builtin_trap();
        const qsizetype at = text->indexOf(*name);
        if (at < 0) __builtin_trap();
        if (!visible(text->left(at)).isEmpty() || !visible(text->mid(at + name->size())).isEmpty()) __builtin_trap();
    } else if (!visible(*text).isEmpty()) {
        __builtin_trap();
    }

    const QString escaped = escape_html(*text);
    for (QChar c : escaped) {
        if (c == u'<' || c == u'>' || c == u'"' || c == u'\'') __builtin_trap();
    }
    if (unescape(escaped) != *text) __builtin_trap();

    // The caps keep a prefix of whole characters, marked, within their length.
    const auto check_cap = [&](const QString& capped, qsizetype max_chars, const QString& mark_start) {
        if (capped == *text) return;
        const qsizetype mark = capped.lastIndexOf(mark_start);
        if (mark < 0 || !text->startsWith(capped.left(mark))) __builtin_trap();
        if (capped.left(mark).toUcs4().size() > max_chars) __builtin_trap();
        if (mark > 0 && capped.at(mark - 1).isHighSurrogate()) __builtin_trap();
    };
    check_cap(cap_nickname(*text), MAX_NICKNAME_CHARS - 1, QStringLiteral("…"));
    if (text->toUcs4().size() > MAX_NICKNAME_CHARS && cap_nickname(*text).toUcs4().size() > MAX_NICKNAME_CHARS) {
        __builtin_trap();
    }
    check_cap(cap_chat_line(*text), MAX_CHAT_LINE_CHARS, QStringLiteral(" … ("));

    // Cut the text into a nickname and a message, and check that the three history lines
    // show them as typed and nothing else: no markup and no argument substitution.
    qsizetype cut = text->isEmpty() ? 0 : static_cast<qsizetype>(data[0]) % (text->size() + 1);
    if (cut > 0 && cut < text->size() && text->at(cut).isLowSurrogate()) --cut;  // whole characters only
    const QString nick = text->left(cut);
    const QString message = text->mid(cut);
    if (shown(peer_message_html(nick, message)) != visible(nick + QStringLiteral(":") + message)) __builtin_trap();
    if (shown(own_message_html(nick, message)) != visible(nick + QStringLiteral(":") + message)) __builtin_trap();
    if (shown(peer_name_html(message)) != visible(QStringLiteral("---Peername:") + message + QStringLiteral("---"))) {
        __builtin_trap();
    }
    return 0;
}
