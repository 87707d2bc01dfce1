// Chat lines and nicknames during a call. GUI thread only.

#include "app/vostrel.h"

#include "net/chat_text.h"
#include "net/peer_socket.h"

#include <QLabel>
#include <QLineEdit>
#include <QTextEdit>

void Vostrel::send_message() {
    if (!current_peer_socket) return;
    const QString text = chat_input->text().trimmed();
    if (text.isEmpty()) return;
    try {
        current_peer_socket->send_data(text.toUtf8(), DataPacketType::CHAT, PeerSocket::GUI_SEND_WAIT);
    } catch (const std::exception& e) {
        // The call goes on; a broken connection ends through the reader's report.
        status_label->setText(QStringLiteral("Status: ❌  Send error: %1").arg(QString::fromLocal8Bit(e.what())));
        return;
    }
    chat_history->append(own_message_html(local_nickname, text));
    chat_input->clear();
}

void Vostrel::handle_incoming_message(const QByteArray& payload) {
    const std::optional<QString> text = decode_utf8_strict(payload);
    if (!text) return;
    chat_history->append(peer_message_html(peer_nickname, *text));
}

void Vostrel::set_nickname() {
    const QString name = nickname_input->text().trimmed();
    if (name.isEmpty()) return;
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
    const std::optional<QString> name = nickname_from_payload(payload);
    if (!name) return;
    peer_nickname = *name;
    update_peer_list_display();
    chat_history->append(peer_name_html(*name));
}
