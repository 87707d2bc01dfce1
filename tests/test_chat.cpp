// Chat lines and nicknames: strict decoding and escaping of the texts, and the rules of
// sending (outside a call, blanks, a failed send) and of setting the own name.

#include "net/chat_text.h"
#include "net/receive_budget.h"
#include "tests/call_fixture.h"

#include <QTextDocument>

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
    EXPECT_TRUE(w.ui().status_label->text().startsWith("Status: ❌  Send error: ")) << w.ui().status_label->text().toStdString();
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

}  // namespace
