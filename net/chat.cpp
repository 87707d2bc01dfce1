// Chat lines and nicknames during a call. GUI thread only.

#include "app/vostrel.h"

#include "net/chat_text.h"
#include "net/peer_socket.h"

#include <QLabel>
#include <QLineEdit>
#include <QStringDecoder>
#include <QTextEdit>

std::optional<QString> decode_utf8_strict(const QByteArray& payload) {
    // Stateless makes a character cut off at the payload's end an error instead of something held
    // back for a next call: a payload ending in E2 82, two of the three bytes of "€", gives
    // nullopt.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // decode() returns a lazy result, and the conversion to QString does the work. The type must
    // stay QString: with auto, hasError() below would be asked before anything was decoded.
    QString text = decoder.decode(payload);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

// One pass over the code units, so the "&" of an entity just added is not escaped again: "<b>"
// becomes "&lt;b&gt;". Surrogate halves take the default branch and stay paired.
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
    // Both values go into one arg() call, which fills the places in a single pass. With chained
    // calls, a nickname of "%2" would be replaced by the message text.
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

void Vostrel::send_message() {
    if (!current_peer_socket) return;
    const QString text = chat_input->text().trimmed();
    if (text.isEmpty()) return;
    try {
        // Sent before it is shown: a throw returns ahead of the append and the clear, so the
        // history holds no unsent line and the text stays in the input for another try.
        current_peer_socket->send_data(text.toUtf8(), DataPacketType::CHAT, PeerSocket::GUI_SEND_WAIT);
    } catch (const std::exception& e) {
        // The call goes on; a broken connection ends through the reader's report.
        status_label->setText(QStringLiteral("Status: ❌  Send error: %1").arg(QString::fromLocal8Bit(e.what())));
        return;
    }
    chat_history->append(own_message_html(local_nickname, text));
    chat_input->clear();
}

// A payload that is not valid UTF-8 is dropped without a word in the history. Each line takes the
// peer's name as it is on arrival, so a later rename leaves older lines alone.
void Vostrel::handle_incoming_message(const QByteArray& payload) {
    const std::optional<QString> text = decode_utf8_strict(payload);
    if (!text) return;
    chat_history->append(peer_message_html(peer_nickname, *text));
}

void Vostrel::set_nickname() {
    const QString name = nickname_input->text().trimmed();
    if (name.isEmpty()) return;
    // Stored before the send, so the new name holds for own messages even when telling the peer
    // fails.
    local_nickname = name;
    status_label->setText(QStringLiteral("Status: Nickname set to '%1'").arg(name));
    if (!current_peer_socket) return;  // the next call starts with it
    try {
        current_peer_socket->send_data(name.toUtf8(), DataPacketType::NICKNAME, PeerSocket::GUI_SEND_WAIT);
    } catch (const std::exception&) {
        // The peer keeps showing the previous name.
    }
}

void Vostrel::handle_incoming_nickname(const QByteArray& payload) {
    const std::optional<QString> decoded = decode_utf8_strict(payload);
    if (!decoded) return;
    const QString name = decoded->trimmed();
    // A blank name leaves the previous one in place and adds no history line.
    if (name.isEmpty()) return;
    peer_nickname = name;
    update_peer_list_display();
    chat_history->append(peer_name_html(name));
}
