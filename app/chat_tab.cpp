/*
 * Builds the chat page shown in the main window. The history, input and Send button are kept in
 * ui_, where send_message and the handlers for incoming lines use them, so this must run before
 * any of those.
 */
#include "app/vostrel.h"

#include "net/chat_text.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

QWidget* Vostrel::create_chat_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    ui_.chat_history = new QTextEdit(page);
    ui_.chat_history->setReadOnly(true);
    // The oldest lines go first, so a long call cannot grow the window without bound.
    ui_.chat_history->document()->setMaximumBlockCount(MAX_HISTORY_LINES);
    layout->addWidget(ui_.chat_history);

    auto* row = new QHBoxLayout;
    ui_.chat_input = new QLineEdit(page);
    ui_.chat_input->setPlaceholderText(QStringLiteral("Type a message and press Enter…"));
    row->addWidget(ui_.chat_input);
    ui_.send_button = new QPushButton(QStringLiteral("Send"), page);
    // Enter is not held back by this: it still reaches send_message, which returns at once outside
    // a call.
    ui_.send_button->setEnabled(false);
    row->addWidget(ui_.send_button);
    connect(ui_.send_button, &QPushButton::clicked, this, &Vostrel::send_message);
    connect(ui_.chat_input, &QLineEdit::returnPressed, this, &Vostrel::send_message);
    layout->addLayout(row);
    return page;
}
