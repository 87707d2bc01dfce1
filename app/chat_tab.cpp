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
    chat_history = new QTextEdit(page);
    chat_history->setReadOnly(true);
    // The oldest lines go first, so a long call cannot grow the window without bound.
    chat_history->document()->setMaximumBlockCount(MAX_HISTORY_LINES);
    layout->addWidget(chat_history);

    auto* row = new QHBoxLayout;
    chat_input = new QLineEdit(page);
    chat_input->setPlaceholderText(QStringLiteral("Type a message and press Enter…"));
    row->addWidget(chat_input);
    send_button = new QPushButton(QStringLiteral("Send"), page);
    send_button->setEnabled(false);
    row->addWidget(send_button);
    connect(send_button, &QPushButton::clicked, this, &Vostrel::send_message);
    connect(chat_input, &QLineEdit::returnPressed, this, &Vostrel::send_message);
    layout->addLayout(row);
    return page;
}
