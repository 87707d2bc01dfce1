#include "app/vostrel.h"

#include "net/chat_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextDocument>
#include <QVBoxLayout>

QWidget* Vostrel::create_chat_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    ui_.chat_history = new QTextBrowser(page);
    ui_.chat_history->setReadOnly(true);
    // A click only reports the link: the window checks it and hands it to the desktop.
    // Left to itself, the browser would load the address into the history (openLinks) or
    // open any scheme (openExternalLinks).
    ui_.chat_history->setOpenLinks(false);
    ui_.chat_history->setOpenExternalLinks(false);
    connect(ui_.chat_history, &QTextBrowser::anchorClicked, this, &Vostrel::_open_chat_link);
    // The oldest lines go first, so a long call cannot grow the window without bound.
    ui_.chat_history->document()->setMaximumBlockCount(MAX_HISTORY_LINES);
    layout->addWidget(ui_.chat_history);

    auto* row = new QHBoxLayout;
    ui_.chat_input = new QLineEdit(page);
    ui_.chat_input->setPlaceholderText(QStringLiteral("Type a message and press Enter…"));
    // The limit is kept by _fit_chat_input, in characters as the peer counts them; the
    // line edit's own limit (UTF-16 units) would cut a paste without a word, and stays
    // far above the most that 4,000 characters can take.
    ui_.chat_input->setMaxLength(32767);
    connect(ui_.chat_input, &QLineEdit::textChanged, this, &Vostrel::_fit_chat_input);
    row->addWidget(ui_.chat_input);
    ui_.chat_limit_label = new QLabel(page);
    ui_.chat_limit_label->setObjectName(QStringLiteral("chat_limit_label"));
    ui_.chat_limit_label->setTextFormat(Qt::PlainText);
    ui_.chat_limit_label->setStyleSheet(QStringLiteral("color: #9E9E9E;"));
    ui_.chat_limit_label->hide();
    row->addWidget(ui_.chat_limit_label);
    ui_.send_button = new QPushButton(QStringLiteral("Send"), page);
    ui_.send_button->setEnabled(false);
    row->addWidget(ui_.send_button);
    connect(ui_.send_button, &QPushButton::clicked, this, &Vostrel::send_message);
    connect(ui_.chat_input, &QLineEdit::returnPressed, this, &Vostrel::send_message);
    layout->addLayout(row);
    return page;
}
