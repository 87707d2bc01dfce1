// Chat lines and nicknames during a call, the window's side. GUI thread only.

#include "app/vostrel.h"

#include "net/chat_text.h"

#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QTextBrowser>
#include <QTime>
#include <QUrl>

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
    _append_chat_line(own_message_html(local_nickname, text));
    ui_.chat_input->clear();
}

void Vostrel::handle_incoming_message(const QString& text) {
    // A flood of huge lines would make every repaint of the history slower.
    _append_chat_line(peer_message_html(peer_nickname_, cap_chat_line(text)));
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
    _append_chat_line(peer_name_html(name));
}

void Vostrel::_append_chat_line(const QString& line_html) {
    ui_.chat_history->append(timed_history_line(QTime::currentTime(), line_html));
}

void Vostrel::_open_chat_link(const QUrl& url) {
    // The history makes anchors of http and https addresses only; checked again here, so
    // that no other scheme (javascript:, file:, a local program) is ever handed on.
    if (!is_openable_link(url)) return;
    const bool opened = open_link_ ? open_link_(url) : QDesktopServices::openUrl(url);
    if (!opened) {
        ui_.status_label->setText(
            QStringLiteral("Status: ❌  No program opened %1").arg(url.toString(QUrl::FullyEncoded)));
    }
}

void Vostrel::_fit_chat_input(const QString& text) {
    const std::optional<FittedChatInput> fitted = fit_chat_input(chat_input_kept_, text);
    chat_input_kept_ = fitted ? fitted->text : text;
    if (fitted) {
        // textChanged runs this once more for the text set here, which fits; the note
        // below then replaces the count that run shows.
        ui_.chat_input->setText(fitted->text);
        ui_.chat_input->setCursorPosition(int(fitted->cursor));
    }
    const QString note = chat_input_note(chat_chars(chat_input_kept_), fitted.has_value());
    ui_.chat_limit_label->setText(note);
    ui_.chat_limit_label->setStyleSheet(fitted ? QStringLiteral("color: orange;") : QStringLiteral("color: #9E9E9E;"));
    ui_.chat_limit_label->setVisible(!note.isEmpty());
}
