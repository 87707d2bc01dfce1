#include "net/chat_text.h"

#include <QStringDecoder>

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
        .arg(escape_html(nickname), escape_html(text));
}

QString peer_message_html(const QString& nickname, const QString& text) {
    return QStringLiteral("<span style='color: #2196F3;'><b>%1:</b> %2</span>")
        .arg(escape_html(nickname), escape_html(text));
}

QString peer_name_html(const QString& name) {
    return QStringLiteral("<span style='color: orange;'>--- Peer name: %1 ---</span>").arg(escape_html(name));
}

std::optional<QString> nickname_from_payload(const QByteArray& payload) {
    const std::optional<QString> decoded = decode_utf8_strict(payload);
    if (!decoded) return std::nullopt;
    QString name = decoded->trimmed();
    if (name.isEmpty()) return std::nullopt;
    return name;
}
