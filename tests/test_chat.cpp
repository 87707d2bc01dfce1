// Chat lines and nicknames: strict decoding and escaping of the texts, and the rules of
// sending (outside a call, blanks, a failed send) and of setting the own name. The time
// on every history line, the links a line may carry, and the input's limit.

#include "net/chat_text.h"
#include "net/receive_budget.h"
#include "tests/call_fixture.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTextDocument>
#include <QTime>

#include <chrono>
#include <thread>

using namespace call_fixture;
using testing_support::ConsoleLog;
using testing_support::wait_until;

namespace {

QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) out.append(static_cast<char>(v));
    return out;
}

TEST(ChatText, DecodesUtf8Strictly) {
    const std::vector<std::pair<QByteArray, std::optional<QString>>> cases{
        {"", QString()},
        {"hello", QString("hello")},
        {"  padded  ", QString("  padded  ")},
        {QString("Grüße 👋").toUtf8(), QString("Grüße 👋")},
        {bytes({0xEF, 0xBB, 0xBF, 'a'}), QString(QChar(0xFEFF)) + "a"},  // a BOM stays a character
        {bytes({0xFF}), std::nullopt},
        {bytes({'a', 0xC3}), std::nullopt},               // cut sequence
        {bytes({0xC0, 0xAF}), std::nullopt},              // overlong "/"
        {bytes({0xED, 0xA0, 0x80}), std::nullopt},        // encoded surrogate
        {bytes({0xF4, 0x90, 0x80, 0x80}), std::nullopt},  // beyond U+10FFFF
        {bytes({0x80, 'x'}), std::nullopt},               // stray continuation byte
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input.toHex().toStdString());
        const auto got = decode_utf8_strict(input);
        ASSERT_EQ(got.has_value(), expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *expected);
        }
    }
}

TEST(ChatText, EscapesEveryMarkupCharacter) {
    EXPECT_EQ(escape_html(R"(<b>"Tom" & 'Jerry'</b>)"), "&lt;b&gt;&quot;Tom&quot; &amp; &#x27;Jerry&#x27;&lt;/b&gt;");
    EXPECT_EQ(escape_html("&amp;"), "&amp;amp;");  // escaped once more, so shown as typed
    EXPECT_EQ(own_message_html("<me>", "a<b"), "<span style='color: #4CAF50;'><b>&lt;me&gt;:</b> a&lt;b</span>");
    EXPECT_EQ(peer_message_html("Bob", ""), "<span style='color: #2196F3;'><b>Bob:</b> </span>");
    EXPECT_EQ(peer_name_html("O'Neil"), "<span style='color: orange;'>--- Peer name: O&#x27;Neil ---</span>");
}

// The history's document takes U+FDD0 and U+FDD1 for its own frame marks and drops them
// from what it shows: a name or message made of them would show as nothing. Such
// noncharacters show as U+FFFD; every other character is shown as sent.
TEST(ChatText, HistoryShowsTheDocumentsOwnMarksAsReplacementCharacters) {
    const QString marks = QString(QChar(0xFDD0)) + QChar(0xFDD1) + QChar(0xFDEF);
    const QString shown_as = QString(3, QChar::ReplacementCharacter);
    const QString others = QString(QChar(0xFDCF)) + QChar(0xFDF0) + QChar(0xEFFE);
    struct Case {
        const char* what;
        QString html;
        QString shown;
    };
    const Case cases[] = {
        {"a peer's message", peer_message_html(QStringLiteral("Bob"), marks + others), "Bob: " + shown_as + others},
        {"a peer's name in a message", peer_message_html(marks, QStringLiteral("hi")), shown_as + ": hi"},
        {"an own message", own_message_html(QStringLiteral("Me"), marks), "Me: " + shown_as},
        {"the peer's name line", peer_name_html(marks), "--- Peer name: " + shown_as + " ---"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTextDocument doc;
        doc.setHtml(c.html);
        EXPECT_EQ(doc.toPlainText(), c.shown);
    }
}

// A window in a call with a raw peer that reads what the window sends.
struct RawCall {
    ConsoleLog log;
    std::unique_ptr<Vostrel> w = open_window(log, true);
    std::shared_ptr<PeerSocket> peer;

    RawCall() {
        peer = std::make_shared<PeerSocket>(raw_caller(*w, encode_packet(DataPacketType::NICKNAME, "Raw")));
        peer->sock->set_timeout(10.0);
        EXPECT_TRUE(wait_until([&] { return w->peer_nickname() == "Raw"; }));
        EXPECT_EQ(peer->receive_data(), std::make_pair(DataPacketType::NICKNAME, QByteArray("Anonymous")));
    }
};

TEST(ChatWindow, SendsOnlyTrimmedTextDuringACall) {
    RawCall call;
    Vostrel& w = *call.w;

    // Blanks only: nothing sent, nothing shown, the field keeps them.
    const QString before = w.ui().chat_history->toPlainText();
    w.ui().chat_input->setText(" \t ");
    QTest::mouseClick(w.ui().send_button, Qt::LeftButton);
    EXPECT_EQ(w.ui().chat_input->text(), " \t ");
    EXPECT_EQ(w.ui().chat_history->toPlainText(), before);

    w.ui().chat_input->setText("  hello  ");
    QTest::keyClick(w.ui().chat_input, Qt::Key_Return);
    EXPECT_EQ(receive_skipping_media(*call.peer), std::make_pair(DataPacketType::CHAT, QByteArray("hello")));
    EXPECT_EQ(w.ui().chat_input->text(), "");
    EXPECT_EQ(last_line(w.ui().chat_history).text, "Anonymous: hello");

    // Markup goes out unescaped; the own line shows it as text.
    w.ui().chat_input->setText("<b>x</b>");
    w.send_message();
    EXPECT_EQ(receive_skipping_media(*call.peer), std::make_pair(DataPacketType::CHAT, QByteArray("<b>x</b>")));
    EXPECT_EQ(last_line(w.ui().chat_history).text, "Anonymous: <b>x</b>");
}

TEST(ChatWindow, FailedSendKeepsTheTextAndTheCall) {
    RawCall call;
    Vostrel& w = *call.w;
    // Break the window's socket under it; the reader's loss report is still queued.
    w.calls().current()->close_connection();
    const QString before = w.ui().chat_history->toPlainText();
    w.ui().chat_input->setText("lost words");
    w.send_message();
    EXPECT_TRUE(w.ui().status_label->text().startsWith("Status: ❌  Send error: "))
        << w.ui().status_label->text().toStdString();
    EXPECT_EQ(w.ui().chat_input->text(), "lost words");
    EXPECT_EQ(w.ui().chat_history->toPlainText(), before);
    // The call ends through the reader, not through the send.
    EXPECT_TRUE(in_call(w));
    ASSERT_TRUE(wait_until([&] { return !in_call(w); }));
    EXPECT_TRUE(last_line(w.ui().chat_history).text.startsWith("--- Connection lost: "));
}

TEST(ChatWindow, PacketsOfAnEndedCallNeverReachTheWindow) {
    RawCall call;
    Vostrel& w = *call.w;
    const std::shared_ptr<const ReceiveBudget> budget = w.calls().current()->receive_budget();
    send_raw(*call.peer->sock, encode_packet(DataPacketType::NICKNAME, "Ghost"));
    send_raw(*call.peer->sock, encode_packet(DataPacketType::CHAT, "too late"));
    // Both are handed on by the reader but not yet handled when the call ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Two small packets: 1 KiB each against the budget.
    while (budget->outstanding() < 2 * 1024 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(budget->outstanding(), 2 * 1024);
    w.disconnect_peer();
    const QString history = w.ui().chat_history->toPlainText();
    ASSERT_TRUE(wait_until([&] { return budget->outstanding() == 0; }));
    EXPECT_EQ(w.ui().chat_history->toPlainText(), history);
    EXPECT_EQ(w.peer_nickname(), "Peer");
    EXPECT_EQ(peer_list_text(w), "(not connected)");
}

TEST(ChatWindow, NothingHappensOutsideACall) {
    ConsoleLog log;
    auto w = open_window(log, false);
    const QString status = w->ui().status_label->text();
    w->ui().chat_input->setText("nobody listens");
    QTest::keyClick(w->ui().chat_input, Qt::Key_Return);
    EXPECT_EQ(w->ui().chat_input->text(), "nobody listens");
    EXPECT_EQ(w->ui().chat_history->toPlainText(), "");
    EXPECT_EQ(w->ui().status_label->text(), status);
}

TEST(ChatWindow, NicknameIsSetTrimmedAndSentOnlyDuringACall) {
    ConsoleLog log;
    auto w = open_window(log, true);
    auto* set = w->findChild<QPushButton*>("set_btn");
    ASSERT_NE(set, nullptr);

    // Blank: nothing changes, no text.
    const QString status = w->ui().status_label->text();
    w->ui().nickname_input->setText("   ");
    QTest::mouseClick(set, Qt::LeftButton);
    EXPECT_EQ(w->nickname(), "Anonymous");
    EXPECT_EQ(w->ui().status_label->text(), status);

    // Outside a call: kept for the next call, which starts with it.
    w->ui().nickname_input->setText("  Zoë ");
    QTest::mouseClick(set, Qt::LeftButton);
    EXPECT_EQ(w->nickname(), "Zoë");
    EXPECT_EQ(w->ui().status_label->text(), "Status: Nickname set to 'Zoë'");
    EXPECT_EQ(w->ui().nickname_input->text(), "  Zoë ");
    EXPECT_EQ(call_fixture::store().value("nickname"), QVariant());  // stored only at close

    auto peer = std::make_shared<PeerSocket>(raw_caller(*w, encode_packet(DataPacketType::CHAT, "hi")));
    peer->sock->set_timeout(10.0);
    ASSERT_TRUE(wait_until([&] { return in_call(*w); }));
    EXPECT_EQ(receive_skipping_media(*peer), std::make_pair(DataPacketType::NICKNAME, QString("Zoë").toUtf8()));

    // During a call: sent at once, every time, also when unchanged.
    for (int i = 0; i < 2; ++i) {
        w->ui().nickname_input->setText("Zoë <3");
        QTest::mouseClick(set, Qt::LeftButton);
        EXPECT_EQ(receive_skipping_media(*peer), std::make_pair(DataPacketType::NICKNAME, QByteArray("Zoë <3")));
    }
    // The same name received twice shows twice.
    send_raw(*peer->sock, encode_packet(DataPacketType::NICKNAME, "Yann"));
    send_raw(*peer->sock, encode_packet(DataPacketType::NICKNAME, " Yann "));
    ASSERT_TRUE(wait_until([&] { return w->ui().chat_history->toPlainText().count("--- Peer name: Yann ---") == 2; }));
    EXPECT_EQ(peer_list_text(*w), "👤  Yann  (connected)");
}

// --- the time on each line, links, the input's limit -------------------------------

// The "HH:mm" minutes from `from` to `to`, both included (across midnight too).
QStringList minutes_between(const QTime& from, const QTime& to) {
    QStringList minutes;
    QTime m(from.hour(), from.minute());
    const QTime last(to.hour(), to.minute());
    for (int i = 0; i < 24 * 60; ++i, m = m.addSecs(60)) {
        minutes << m.toString(QStringLiteral("HH:mm"));
        if (m == last) break;
    }
    return minutes;
}

TEST(ChatWindow, EveryHistoryLineCarriesTheTimeItWasAdded) {
    const QTime from = QTime::currentTime();
    RawCall call;
    Vostrel& w = *call.w;
    w.ui().chat_input->setText("mine");
    w.send_message();
    send_raw(*call.peer->sock, encode_packet(DataPacketType::CHAT, "theirs"));
    ASSERT_TRUE(wait_until([&] { return last_line(w.ui().chat_history).text == "Raw: theirs"; }));
    w.disconnect_peer();
    ASSERT_TRUE(wait_until([&] { return !in_call(w); }));
    const QStringList minutes = minutes_between(from, QTime::currentTime());

    std::vector<Line> lines;
    for (QTextBlock b = w.ui().chat_history->document()->begin(); b.isValid(); b = b.next()) {
        lines.push_back(history_line(b));
        SCOPED_TRACE(b.text().toStdString());
        EXPECT_TRUE(minutes.contains(lines.back().time)) << minutes.join(' ').toStdString();
        EXPECT_EQ(b.begin().fragment().charFormat().foreground().color(), QColor(HISTORY_TIME_COLOUR));
    }
    ASSERT_GE(lines.size(), 5u) << w.ui().chat_history->toPlainText().toStdString();
    // Each kind of line keeps its words and its colour after the time: the call's
    // notices, the peer's name, an own message and the peer's.
    const auto shown = [&](const QString& words, const QColor& colour) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const Line& l) { return l.text == words && l.color == colour; });
    };
    // The caller is named by its host: its own port is a temporary one.
    const QString caller = calling_host(local_addr(*call.peer->sock));
    EXPECT_TRUE(shown(QStringLiteral("--- Connected to %1 ---").arg(caller), QColor("orange")));
    EXPECT_TRUE(shown("--- Peer name: Raw ---", QColor("orange")));
    EXPECT_TRUE(shown("Anonymous: mine", QColor("#4CAF50")));
    EXPECT_TRUE(shown("Raw: theirs", QColor("#2196F3")));
    EXPECT_EQ(lines.back().text, "--- Disconnected ---");
    EXPECT_EQ(lines.back().color, QColor("orange"));
}

// Where an anchor of a history line starts, and what it opens (empty: the line has none).
struct LinkAt {
    int position = -1;
    QString href;
};

LinkAt first_link(const QTextBlock& block) {
    for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
        const QTextCharFormat format = it.fragment().charFormat();
        if (format.isAnchor() && !format.anchorHref().isEmpty()) return {it.fragment().position(), format.anchorHref()};
    }
    return {};
}

// Clicks the history where the character at `position` is drawn, as the user does.
void click_history_at(QTextBrowser* history, int position) {
    QTextCursor cursor(history->document());
    cursor.setPosition(position);
    history->setTextCursor(cursor);
    history->ensureCursorVisible();
    const QRect left = history->cursorRect(cursor);
    cursor.setPosition(position + 1);
    const QRect right = history->cursorRect(cursor);
    const QPoint middle((left.x() + right.x()) / 2, left.center().y());
    QTest::mouseClick(history->viewport(), Qt::LeftButton, Qt::NoModifier, middle);
}

TEST(ChatWindow, OnlyHttpAndHttpsLinksAreClickableAndTheyOpenThroughTheDesktop) {
    RawCall call;
    Vostrel& w = *call.w;
    std::vector<QUrl> opened;
    bool opens = true;
    w.set_link_opener([&](const QUrl& url) {
        opened.push_back(url);
        return opens;
    });
    w.ui().tabs->setCurrentIndex(TAB_CHAT);
    QTextBrowser* history = w.ui().chat_history;

    // A peer's link: clicked, handed to the desktop as it was written; the history stays.
    send_raw(*call.peer->sock, encode_packet(DataPacketType::CHAT, "notes: https://example.org/n?a=1&b=2, ok"));
    ASSERT_TRUE(wait_until([&] { return last_line(history).text == "Raw: notes: https://example.org/n?a=1&b=2, ok"; }));
    const LinkAt link = first_link(history->document()->lastBlock());
    ASSERT_GE(link.position, 0);
    EXPECT_EQ(link.href, "https://example.org/n?a=1&b=2");
    const QString before = history_words(history);
    click_history_at(history, link.position + 3);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl("https://example.org/n?a=1&b=2"));
    EXPECT_EQ(history_words(history), before);

    // Other schemes and a peer's own markup are text: nothing to click, nothing opened.
    const QString hostile =
        QStringLiteral("javascript:alert(1) file:///etc/passwd data:text/html,x <a href=\"javascript:alert(1)\">x</a>");
    send_raw(*call.peer->sock, encode_packet(DataPacketType::CHAT, hostile.toUtf8()));
    ASSERT_TRUE(wait_until([&] { return last_line(history).text == "Raw: " + hostile; }));
    const QTextBlock line = history->document()->lastBlock();
    EXPECT_EQ(first_link(line).position, -1);
    for (const char* word : {"javascript:", "file:", "data:", "href"}) {
        SCOPED_TRACE(word);
        click_history_at(history, line.position() + int(line.text().indexOf(QLatin1String(word))) + 2);
        EXPECT_EQ(opened.size(), 1u);
    }
    // Whatever made an anchor, the window hands on only http and https.
    for (const char* url : {"javascript:alert(1)", "file:///etc/passwd", "data:text/html,x", "ftp://example.org"}) {
        emit history->anchorClicked(QUrl(QString::fromLatin1(url)));
    }
    EXPECT_EQ(opened.size(), 1u);

    // An own link is one too; when no program opens it, the status line says so.
    opens = false;
    w.ui().chat_input->setText("mine: http://10.0.0.5:8080/x");
    w.send_message();
    const LinkAt own = first_link(history->document()->lastBlock());
    ASSERT_GE(own.position, 0);
    click_history_at(history, own.position + 3);
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1], QUrl("http://10.0.0.5:8080/x"));
    EXPECT_EQ(w.ui().status_label->text(), "Status: ❌  No program opened http://10.0.0.5:8080/x");
}

TEST(ChatWindow, InputTellsHowMuchIsLeftAndSaysWhenAPasteIsCut) {
    RawCall call;
    Vostrel& w = *call.w;
    w.ui().tabs->setCurrentIndex(TAB_CHAT);
    QLineEdit* input = w.ui().chat_input;
    QLabel* note = w.ui().chat_limit_label;
    ASSERT_NE(note, nullptr);

    // Far from the limit nothing is said; near it the characters left are counted as the
    // peer counts them (a face is one).
    input->setText(QString(3000, 'x'));
    EXPECT_FALSE(note->isVisible());
    input->setText(QStringLiteral("😀").repeated(3880));
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text(), "120 characters left");
    input->setText(QStringLiteral("😀").repeated(4000));  // 8,000 UTF-16 units, all kept
    EXPECT_EQ(input->text(), QStringLiteral("😀").repeated(4000));
    EXPECT_EQ(note->text(), "0 characters left");

    // A paste of 100,000 characters into the middle of a line: what fits goes in, the
    // end of the line stays, and the note says it was cut.
    input->setText("hello world");
    input->setFocus();
    input->setCursorPosition(6);
    QGuiApplication::clipboard()->setText(QString(100000, 'y'));
    QTest::keyClick(input, Qt::Key_V, Qt::ControlModifier);
    const QString kept = "hello " + QString(3989, 'y') + "world";
    EXPECT_EQ(input->text(), kept);
    EXPECT_EQ(input->cursorPosition(), 6 + 3989);
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text(), "Cut to 4,000 characters, the most a message holds");

    // The next edit that fits counts again.
    QTest::keyClick(input, Qt::Key_Backspace);
    EXPECT_EQ(note->text(), "1 character left");

    // What is sent is what the peer shows: all of it, no cut mark.
    QTest::keyClick(input, Qt::Key_Return);
    const QString sent = "hello " + QString(3988, 'y') + "world";
    const auto packet = receive_skipping_media(*call.peer);
    EXPECT_EQ(packet.first, DataPacketType::CHAT);
    EXPECT_EQ(packet.second, sent.toUtf8());
    EXPECT_EQ(cap_chat_line(QString::fromUtf8(packet.second)), sent);
    EXPECT_EQ(last_line(w.ui().chat_history).text, "Anonymous: " + sent);
    EXPECT_EQ(input->text(), "");
    EXPECT_FALSE(note->isVisible());
}

}  // namespace
