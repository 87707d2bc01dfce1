// Chat lines and nicknames during a call, the window's side. GUI thread only.

#include "app/vostrel.h"

#include "net/chat_text.h"

#include <QLabel>
#include <QLineEdit>
#include <QTextEdit>

void Vostrel::send_message() {
    if (!in_call()) return;  // Send is enabled only in an active call; a ringing callee reads nothing
    const QString text = ui_.chat_input->text().trimmed();
    if (text.isEmpty()) return;
    try {
        calls().current()->send_chat(text);
    } catch (const std::exception& e) {
        // The call goes on; a broken connection ends through the reader's report.
        ui_.status_label->setText(QStringLiteral("Status: ❌  Send error: %1").arg(QString::fromLocal8Bit(e.what())));
        return;
    }
    ui_.chat_history->append(own_message_html(local_nickname, text));
    ui_.chat_input->clear();
}

void Vostrel::handle_incoming_message(const QString& text) {
    // A flood of huge lines would make every repaint of the history slower.
    ui_.chat_history->append(peer_message_html(peer_nickname_, cap_chat_line(text)));
}

void Vostrel::set_nickname() {
    const QString name = ui_.nickname_input->text().trimmed();
    if (name.isEmpty()) return;
    local_nickname = name;
    ui_.status_label->setText(QStringLiteral("Status: Nickname set to '%1'").arg(name));
    // The next call starts with it; a call ringing out has sent the old name already and
    // may send the new one.
    Call* call = calls().current();
    if (!call || !(call->is_active() || call->state() == Call::State::RingingOut)) return;
    try {
        call->send_nickname(name);
    } catch (const std::exception&) {
        // The peer keeps showing the previous name.
    }
}

void Vostrel::handle_incoming_nickname(const QString& received) {
    // The call checked the name's encoding; the window keeps it short enough to show.
    const QString name = cap_nickname(received);
    peer_nickname_ = name;
    update_peer_list_display();
    _show_call_info();
    ui_.chat_history->append(peer_name_html(name));
}
