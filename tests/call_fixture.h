#pragma once

// Shared pieces of the end-to-end call tests: windows on their own free ports, dialling,
// raw-socket callers and the look of the chat history's last line.

#include "app/constants.h"
#include "app/vostrel.h"
#include "net/connection_gate.h"
#include "net/peer_socket.h"
#include "net/server_listener.h"
#include "net/socket_listener.h"
#include "tests/support/device_window_support.h"
#include "tests/support/test_support.h"

#include <QCheckBox>
#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStringList>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

// Readable failure messages for texts.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace call_fixture {

inline QSettings store() { return testing_support::settings_store(); }

// Waits until the window's start-up device detection (half a second after construction)
// has run: it writes the status line, which must not land in the middle of a call test.
inline bool wait_for_detection(const testing_support::ConsoleLog& log, int detected_before) {
    return testing_support::wait_until(
        [&] { return log.count_prefix(testing_support::DETECTED_PREFIX) > detected_before; }, 30000);
}

// A shown window listening on a free port of its own, past its start-up detection.
inline std::unique_ptr<Vostrel> open_window(testing_support::ConsoleLog& log, bool auto_answer) {
    testing_support::OpenedWindow opened = testing_support::open_listening_window(log, auto_answer);
    EXPECT_TRUE(opened.listening) << "not listening on port " << opened.port;
    EXPECT_TRUE(opened.detected) << "no start-up detection";
    return std::move(opened.window);
}

// Presses Call on `from` towards `to`. The dial runs on; wait for its outcome.
inline void dial(Vostrel& from, const Vostrel& to, const QString& host = QStringLiteral("127.0.0.1")) {
    from.ui().peer_ip_input->setText(host);
    from.ui().peer_port_input->setText(QString::number(to.listening_port()));
    QTest::mouseClick(from.ui().connect_button, Qt::LeftButton);
    // As the user waits: until the call is up or has failed, or rings at a callee that
    // asks its user first.
    testing_support::wait_until(
        [&] {
            if (!from.calls().current()) return true;
            switch (from.calls().current()->state()) {
                case Call::State::Dialling: return false;
                case Call::State::RingingOut: return !to.calls().auto_answer();
                default: return true;
            }
        },
        30000);
}

// The address under which `callee` sees the caller's current call.
inline QString caller_addr(const Vostrel& caller) {
    return QStringLiteral("127.0.0.1:%1").arg(caller.calls().current()->local_address().value().port);
}

inline QString peer_list_text(const Vostrel& w) {
    return w.ui().peer_list->count() == 1 ? w.ui().peer_list->item(0)->text()
                                     : QStringLiteral("<%1 items>").arg(w.ui().peer_list->count());
}

inline bool in_call(const Vostrel& w) { return w.in_call(); }

// The whole look of the In call state.
inline void expect_in_call(const Vostrel& w, const QString& peer_addr) {
    ASSERT_TRUE(in_call(w));
    EXPECT_TRUE(w.calls().current()->figures().reader.running);
    EXPECT_FALSE(w.ui().connect_button->isEnabled());
    EXPECT_TRUE(w.ui().disconnect_button->isEnabled());
    EXPECT_TRUE(w.ui().send_button->isEnabled());
    EXPECT_EQ(w.ui().tabs->currentIndex(), 1);
    // A dialled peer is named by the address dialled; a caller by its host, never by its
    // temporary port (at its listen port and by its kept name once it is known).
    const QString shown = w.calls().shown_peer();
    if (shown != peer_addr) {
        EXPECT_TRUE(shown.contains(calling_host(peer_addr))) << shown.toStdString();
        EXPECT_FALSE(shown.contains(peer_addr)) << shown.toStdString();
    }
    EXPECT_EQ(w.ui().status_label->text().toStdString(),
              QStringLiteral("Status: ✅  Call active — %1").arg(shown).toStdString());
    EXPECT_TRUE(w.ui().chat_history->toPlainText().contains(QStringLiteral("--- Connected to %1 ---").arg(shown)));
}

// Idle and still listening.
inline void expect_idle(const Vostrel& w) {
    EXPECT_FALSE(in_call(w));
    EXPECT_EQ(w.calls().current(), nullptr);
    EXPECT_TRUE(w.ui().connect_button->isEnabled());
    EXPECT_FALSE(w.ui().disconnect_button->isEnabled());
    EXPECT_FALSE(w.ui().send_button->isEnabled());
    EXPECT_EQ(w.peer_nickname(), "Peer");
    EXPECT_EQ(peer_list_text(w).toStdString(), "(not connected)");
    ASSERT_NE(w.listener(), nullptr);
    EXPECT_TRUE(w.listener()->isRunning());
}

// One line of the chat history: the time it was added ("HH:mm", empty when the line
// starts with none), its words after the time, and the colour the words start in.
struct Line {
    QString text;
    QColor color;
    QString time;
};

inline Line history_line(const QTextBlock& block) {
    static const QRegularExpression time_mark(QStringLiteral("^([01][0-9]|2[0-3]):[0-5][0-9] $"));
    Line line{block.text(), QColor(), QString()};
    QTextBlock::iterator words = block.begin();
    if (!words.atEnd() && time_mark.match(words.fragment().text()).hasMatch()) {
        line.time = words.fragment().text().chopped(1);
        line.text = line.text.mid(words.fragment().length());
        ++words;
    }
    if (!words.atEnd()) line.color = words.fragment().charFormat().foreground().color();
    return line;
}

inline Line last_line(const QTextEdit* edit) { return history_line(edit->document()->lastBlock()); }

// The history's words, a line each, without their times.
inline QString history_words(const QTextEdit* edit) {
    QStringList lines;
    for (QTextBlock b = edit->document()->begin(); b.isValid(); b = b.next()) lines << history_line(b).text;
    return lines.join('\n');
}

inline void send_raw(Socket& s, const QByteArray& data) {
    s.send_all(data.constData(), static_cast<size_t>(data.size()));
}

// A raw client connected to the window's listen port; sends `first` at once when given.
inline std::unique_ptr<Socket> raw_caller(const Vostrel& w, const QByteArray& first) {
    auto s = std::make_unique<Socket>();
    s->set_timeout(10.0);
    s->connect("127.0.0.1", w.listening_port());
    if (!first.isEmpty()) send_raw(*s, first);
    return s;
}

// `n` connections to the window's listen port that say nothing (what a port scanner
// leaves), from as many loopback addresses as the gate needs to keep them all waiting.
inline std::vector<std::unique_ptr<Socket>> silent_connections(const Vostrel& w, int n) {
    std::vector<std::unique_ptr<Socket>> silent;
    for (int i = 0; i < n; ++i) {
        auto s = std::make_unique<Socket>();
        s->bind("127.0.0." + std::to_string(2 + i / ConnectionGate::MAX_WAITING_PER_ADDRESS), 0);
        s->set_timeout(5.0);
        s->connect("127.0.0.1", w.listening_port());
        silent.push_back(std::move(s));
    }
    return silent;
}

// The next packet other than MEDIA: during a call the window's media workers send their
// packets in between.
inline std::pair<DataPacketType, QByteArray> receive_skipping_media(PeerSocket& peer) {
    for (;;) {
        auto packet = peer.receive_data();
        if (packet.first != DataPacketType::MEDIA) return packet;
    }
}

inline QString local_addr(const Socket& s) { return QStringLiteral("127.0.0.1:%1").arg(s.local_address().port); }

// True when the other end has closed the connection (end of stream or reset); whatever
// the window sent before (its nickname) is read and dropped. Runs the event loop
// while it waits, so that the window can act.
inline bool closed_by_window(Socket& s) { return testing_support::closed_by_far_end(s); }

}  // namespace call_fixture
