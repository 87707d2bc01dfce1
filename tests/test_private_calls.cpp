// Encrypted calls as the user meets them, between real windows on loopback: two Vostrels
// that talk encrypted and show the same safety number, the known peers list (calling a
// peer back on its own port, one row after a key change), a relay in between with a key
// of its own (new and pinned peers), calls that reach this Vostrel itself, and peers that
// speak only the original format, calling and called, with "Only allow encrypted calls"
// off and on.

#include "tests/call_fixture.h"

#include "net/tls_session.h"
#include "trust/identity.h"
#include "trust/known_peers.h"
#include "trust/safety_number.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QTimer>
#include <QTreeWidget>

#include <atomic>
#include <functional>
#include <thread>

using namespace call_fixture;
using testing_support::ConsoleLog;
using testing_support::free_tcp_port;
using testing_support::wait_until;

namespace {

// Each window with a key of its own (windows of one test share a data directory).
std::unique_ptr<Vostrel> open_keyed_window(ConsoleLog& log, bool auto_answer, const QString& nickname) {
    auto w = open_window(log, auto_answer);
    w->use_identity(Identity::generate());
    w->ui().nickname_input->setText(nickname);
    w->set_nickname();
    return w;
}

QAbstractButton* button_of(QMessageBox* box, const QString& text) {
    for (QAbstractButton* b : box->buttons()) {
        if (b->text() == text) return b;
    }
    return nullptr;
}

// A man in the middle: it answers the caller's handshake with its own key, calls `target`
// with the same key, and passes the plaintext on both ways.
class TlsRelay {
public:
    explicit TlsRelay(int target_port, int port = 0) : target_port_(target_port) {
        listener_.bind("127.0.0.1", port);
        listener_.listen(4);
        listener_.set_timeout(0.1);
        port_ = listener_.local_address().port;
        thread_ = std::thread([this] { run(); });
    }
    ~TlsRelay() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return port_; }
    const std::shared_ptr<const Identity>& key() const { return key_; }
    // Plaintext bytes passed on towards the callee and back.
    long long to_callee() const { return to_callee_; }
    long long to_caller() const { return to_caller_; }
    bool both_legs_up() const { return legs_up_; }

private:
    void run() {
        while (!stop_) {
            std::unique_ptr<Socket> caller;
            try {
                caller = listener_.accept();
            } catch (const SocketError&) {
                continue;
            }
            relay(*caller);
        }
    }

    void relay(Socket& caller) {
        auto server = TlsSession::create(TlsSession::Role::Server, key_, nullptr);
        QByteArray from_caller;
        if (run_tls_handshake(caller, *server, 5.0, from_caller)) return;
        Socket callee;
        auto client = TlsSession::create(TlsSession::Role::Client, key_, nullptr);
        QByteArray from_callee;
        try {
            callee.connect("127.0.0.1", target_port_);
        } catch (const SocketError&) {
            return;
        }
        if (run_tls_handshake(callee, *client, 5.0, from_callee)) return;
        legs_up_ = true;
        auto pass = [](TlsSession& to, Socket& out, const QByteArray& plain, std::atomic<long long>& count) {
            if (plain.isEmpty()) return true;
            QByteArray records;
            if (!to.seal(plain, records)) return false;
            out.send_all(records.constData(), static_cast<size_t>(records.size()));
            count += plain.size();
            return true;
        };
        try {
            if (!pass(*client, callee, from_caller, to_callee_) || !pass(*server, caller, from_callee, to_caller_))
                return;
            std::vector<bool> ready;
            char buffer[65536];
            while (!stop_) {
                if (Socket::wait_readable({&caller, &callee}, ready, 0.1) == 0) continue;
                for (int side = 0; side < 2; ++side) {
                    if (!ready[static_cast<size_t>(side)]) continue;
                    Socket& in = side == 0 ? caller : callee;
                    const size_t got = in.recv(buffer, sizeof buffer);
                    if (got == 0) return;
                    QByteArray plain;
                    TlsSession& from = side == 0 ? *server : *client;
                    if (from.open(QByteArrayView(buffer, static_cast<qsizetype>(got)), plain) !=
                        TlsSession::Opened::Ok) {
                        return;
                    }
                    const bool ok =
                        side == 0 ? pass(*client, callee, plain, to_callee_) : pass(*server, caller, plain, to_caller_);
                    if (!ok) return;
                }
            }
        } catch (const SocketError&) {
        }
    }

    std::shared_ptr<const Identity> key_ = Identity::generate();
    Socket listener_;
    int port_ = 0;
    int target_port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> legs_up_{false};
    std::atomic<long long> to_callee_{0};
    std::atomic<long long> to_caller_{0};
};

// Dials `port` on loopback from the window.
void dial_port(Vostrel& w, int port) {
    w.ui().peer_ip_input->setText(QStringLiteral("127.0.0.1"));
    w.ui().peer_port_input->setText(QString::number(port));
    QTest::mouseClick(w.ui().connect_button, Qt::LeftButton);
}

void hang_up_both(Vostrel& a, Vostrel& b) {
    QTest::mouseClick(a.ui().disconnect_button, Qt::LeftButton);
    EXPECT_TRUE(wait_until([&] { return !in_call(b) && b.calls().current() == nullptr; }, 10000));
}

TEST(PrivateCalls, TwoVostrelsTalkEncryptedKnowEachOtherAndCompareTheirNumber) {
    ConsoleLog log;
    auto a = open_keyed_window(log, false, QStringLiteral("Ada"));
    auto b = open_keyed_window(log, true, QStringLiteral("Bea"));
    const QString b_addr = QStringLiteral("127.0.0.1:%1").arg(b->listening_port());

    dial(*a, *b);
    ASSERT_TRUE(wait_until([&] { return in_call(*a) && in_call(*b) && a->peer_nickname() == "Bea"; }, 15000));
    ASSERT_TRUE(a->calls().current()->encrypted());
    ASSERT_TRUE(b->calls().current()->encrypted());
    // Both sides show the same 60 digits, whoever called, and they are the two keys' number.
    const CallSecurity& at_a = a->calls().security();
    const CallSecurity& at_b = b->calls().security();
    EXPECT_EQ(at_a.safety_number.size(), 60);
    EXPECT_EQ(at_a.safety_number, at_b.safety_number);
    EXPECT_EQ(at_a.safety_number,
              safety_number::of(a->calls().identity()->public_key(), b->calls().identity()->public_key()));
    EXPECT_EQ(at_a.trust, CallTrust::New);
    EXPECT_EQ(a->ui().trust_label->text(), QStringLiteral("🔒  Encrypted · New — Compare safety numbers with Bea"));
    EXPECT_EQ(b->ui().trust_label->text(), QStringLiteral("🔒  Encrypted · New — Compare safety numbers with Ada"));
    EXPECT_TRUE(a->ui().trust_label->isVisible());
    EXPECT_TRUE(a->ui().safety_number_button->isVisible());
    EXPECT_TRUE(a->ui().chat_history->toPlainText().contains(QStringLiteral("🔒  Encrypted · New")));

    // Chat both ways over the encrypted connection.
    a->ui().chat_input->setText("hello over TLS");
    a->send_message();
    ASSERT_TRUE(wait_until([&] { return last_line(b->ui().chat_history).text.endsWith("hello over TLS"); }));
    b->ui().chat_input->setText("and back");
    b->send_message();
    ASSERT_TRUE(wait_until([&] { return last_line(a->ui().chat_history).text.endsWith("and back"); }));

    // Both keep the other: the caller by the address it dialled, the callee by the host,
    // with the port the caller said it listens on.
    ASSERT_EQ(a->ui().known_peers_list->topLevelItemCount(), 1);
    EXPECT_EQ(a->ui().known_peers_list->topLevelItem(0)->text(0), "Bea");
    EXPECT_EQ(a->ui().known_peers_list->topLevelItem(0)->text(1), b_addr);
    ASSERT_EQ(b->ui().known_peers_list->topLevelItemCount(), 1);
    EXPECT_EQ(b->ui().known_peers_list->topLevelItem(0)->text(0), "Ada");
    const QString a_listens = QStringLiteral("127.0.0.1:%1").arg(a->listening_port());
    EXPECT_TRUE(wait_until([&] { return b->ui().known_peers_list->topLevelItem(0)->text(1) == a_listens; }))
        << b->ui().known_peers_list->topLevelItem(0)->text(1).toStdString();

    hang_up_both(*a, *b);
    EXPECT_FALSE(a->ui().trust_label->isVisible());
    EXPECT_TRUE(b->ui().encryption_result->text().contains(QStringLiteral("Last call: Encrypted (TLS 1.3)")))
        << b->ui().encryption_result->text().toStdString();

    // The user renames the peer; the name kept wins over the one the peer sends.
    ASSERT_TRUE(a->calls().rename_peer(b->calls().identity()->key_hash(), QStringLiteral("Bea at home")));
    // One click on the known peer calls it again: a known key now.
    a->ui().peer_ip_input->clear();
    a->ui().known_peers_list->setCurrentItem(a->ui().known_peers_list->topLevelItem(0));
    QTest::mouseClick(a->ui().known_call_button, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return in_call(*a) && in_call(*b); }, 15000));
    EXPECT_EQ(a->ui().peer_ip_input->text(), "127.0.0.1");
    EXPECT_EQ(a->calls().security().trust, CallTrust::Known);
    EXPECT_EQ(a->ui().trust_label->text(), QStringLiteral("🔒  Encrypted · Known — Bea at home"));
    ASSERT_TRUE(wait_until([&] { return a->peer_nickname() == "Bea at home"; }));
    EXPECT_EQ(b->calls().security().trust, CallTrust::Known);

    // The user has compared the number: Verified, kept in the list.
    ASSERT_TRUE(a->calls().security().can_verify);
    a->calls().mark_verified();
    EXPECT_EQ(a->calls().security().trust, CallTrust::Verified);
    EXPECT_EQ(a->ui().trust_label->text(), QStringLiteral("🔒  Encrypted · Verified ✓ — Bea at home"));
    EXPECT_EQ(a->ui().known_peers_list->topLevelItem(0)->text(2), QStringLiteral("✓"));
    hang_up_both(*a, *b);

    // Kept across a restart of the program (the file), and forgotten when asked.
    KnownPeers stored(KnownPeers::default_path());
    ASSERT_TRUE(stored.load()) << stored.problem().toStdString();
    ASSERT_TRUE(stored.find(b->calls().identity()->key_hash()).has_value());
    EXPECT_TRUE(a->calls().forget_peer(b->calls().identity()->key_hash()));
    EXPECT_EQ(a->ui().known_peers_list->topLevelItemCount(), 0);
}

TEST(PrivateCalls, ARelayWithAKeyOfItsOwnShowsDifferentNumbersAndIsStoppedOncePinned) {
    ConsoleLog log;
    auto a = open_keyed_window(log, false, QStringLiteral("Ada"));
    auto b = open_keyed_window(log, true, QStringLiteral("Bea"));

    {
        // New to each other, through the relay: the call works, but the two numbers differ.
        TlsRelay relay(b->listening_port());
        dial_port(*a, relay.port());
        ASSERT_TRUE(wait_until([&] { return in_call(*a) && in_call(*b); }, 15000));
        EXPECT_EQ(a->calls().current()->peer_key_hash(), relay.key()->key_hash());
        EXPECT_NE(a->calls().security().safety_number, b->calls().security().safety_number);
        hang_up_both(*a, *b);
    }
    for (auto* w : {a.get(), b.get()}) {
        for (const KnownPeer& p : w->calls().known_peers()->peers()) w->calls().forget_peer(p.key_hash);
    }

    // A direct call: each keeps the other's real key.
    const int old_port = b->listening_port();
    dial(*a, *b);
    ASSERT_TRUE(wait_until([&] { return in_call(*a) && in_call(*b); }, 15000));
    hang_up_both(*a, *b);

    // B moves to another port and the relay takes its old address.
    b->ui().port_input->setText(QString::number(free_tcp_port()));
    b->restart_server();
    std::unique_ptr<TlsRelay> relay;
    ASSERT_TRUE(wait_until(
        [&] {
            try {
                relay = std::make_unique<TlsRelay>(b->listening_port(), old_port);
            } catch (const SocketError&) {
            }
            return relay != nullptr;
        },
        10000));
    ASSERT_TRUE(wait_until([&] { return b->listener() && b->listener()->is_listening(); }));

    // The caller meets another key at the address it pinned: stopped before its name.
    const QString old_addr = QStringLiteral("127.0.0.1:%1").arg(old_port);
    dial_port(*a, old_port);
    ASSERT_TRUE(wait_until([&] { return a->ui().trust_question_box != nullptr; }, 15000));
    EXPECT_EQ(a->calls().security().trust, CallTrust::KeyChanged);
    EXPECT_TRUE(a->ui().trust_label->text().startsWith(QStringLiteral("⚠️  Key changed!")));
    const QString question = a->ui().trust_question_box->text();
    EXPECT_TRUE(question.contains(safety_number::grouped(a->calls().security().pinned_safety_number)));
    EXPECT_TRUE(question.contains(safety_number::grouped(a->calls().security().safety_number)));
    EXPECT_NE(a->calls().security().pinned_safety_number, a->calls().security().safety_number);
    // Nothing reached B: no ring, no name, while the user thinks it over.
    bool waited = false;
    QTimer::singleShot(1500, a.get(), [&] { waited = true; });
    ASSERT_TRUE(wait_until([&] { return waited; }));
    EXPECT_EQ(relay->to_callee(), 0);
    EXPECT_EQ(b->calls().ringing(), nullptr);
    EXPECT_FALSE(in_call(*b));

    // "Cancel": the call is dropped and said so.
    a->ui().trust_question_box->button(QMessageBox::Cancel)->click();
    ASSERT_TRUE(wait_until([&] { return a->calls().current() == nullptr && a->ui().connect_button->isEnabled(); }));
    EXPECT_EQ(a->ui().status_label->text(),
              QStringLiteral("Status: ❌  Call to %1 stopped: its key changed").arg(old_addr));
    EXPECT_EQ(relay->to_callee(), 0);

    // "Call Anyway": dialled again; the relay's key meets B's pin of A at 127.0.0.1, so B
    // rings in spite of its auto-answer and shows the change; A's name is the only thing
    // that has crossed.
    dial_port(*a, old_port);
    ASSERT_TRUE(wait_until([&] { return a->ui().trust_question_box != nullptr; }, 15000));
    button_of(a->ui().trust_question_box, QStringLiteral("Call Anyway"))->click();
    ASSERT_TRUE(wait_until([&] { return b->calls().ringing() != nullptr; }, 15000));
    ASSERT_NE(b->ui().incoming_call_box, nullptr);
    EXPECT_TRUE(b->ui().incoming_call_box->informativeText().contains(QStringLiteral("⚠️  Key changed!")))
        << b->ui().incoming_call_box->informativeText().toStdString();
    EXPECT_FALSE(in_call(*b));
    EXPECT_EQ(relay->to_caller(), 0);
    b->calls().decline();
    EXPECT_TRUE(wait_until([&] { return a->calls().current() == nullptr; }, 15000));
    EXPECT_FALSE(in_call(*a));
}

// A callee of the original format: silent at the hello, or answering at once with its
// name (a peer that answers by itself), with the setting off and on.
TEST(PrivateCalls, ACalleeOfTheOriginalFormatIsCalledOnlyWithTheUsersConsent) {
    struct Case {
        const char* name;
        bool eager;  // sends its NICKNAME as soon as it accepts
        bool only_encrypted;
    };
    for (const Case& c : {Case{"silent, allowed", false, false}, Case{"eager, allowed", true, false},
                          Case{"silent, only encrypted", false, true}, Case{"eager, only encrypted", true, true}}) {
        SCOPED_TRACE(c.name);
        ConsoleLog log;
        auto w = open_keyed_window(log, false, QStringLiteral("Ada"));
        w->ui().only_encrypted_checkbox->setChecked(c.only_encrypted);
        Socket listener;
        listener.bind("127.0.0.1", 0);
        listener.listen(4);
        listener.set_timeout(15.0);
        const int port = listener.local_address().port;
        const QString addr = QStringLiteral("127.0.0.1:%1").arg(port);
        dial_port(*w, port);
        std::unique_ptr<Socket> first = listener.accept();
        if (c.eager) send_raw(*first, encode_packet(DataPacketType::NICKNAME, "Oldtimer"));
        // It hears the hello and nothing else of ours.
        first->set_timeout(10.0);
        char byte = 0;
        ASSERT_EQ(first->recv(&byte, 1), 1u);
        EXPECT_EQ(static_cast<unsigned char>(byte), 0x16);

        if (c.only_encrypted) {
            const QString refused =
                QStringLiteral(
                    "Status: ❌  Refused a call without encryption with %1 (only encrypted calls are allowed)")
                    .arg(addr);
            ASSERT_TRUE(wait_until([&] { return w->ui().status_label->text() == refused; }, 10000))
                << w->ui().status_label->text().toStdString();
            EXPECT_EQ(w->ui().trust_question_box, nullptr);
            EXPECT_TRUE(w->ui().connect_button->isEnabled());
            listener.set_timeout(1.0);
            EXPECT_THROW(listener.accept(), SocketError) << "a second connection was made";
            continue;
        }
        ASSERT_TRUE(wait_until([&] { return w->ui().trust_question_box != nullptr; }, 10000));
        EXPECT_EQ(w->ui().trust_question_box->text(),
                  QStringLiteral("%1 does not support encrypted calls. Call without encryption?").arg(addr));
        button_of(w->ui().trust_question_box, QStringLiteral("Call Without Encryption"))->click();
        std::unique_ptr<Socket> second = listener.accept();
        auto peer = std::make_unique<PeerSocket>(std::move(second));
        peer->sock->set_timeout(10.0);
        const PacketHeader header = decode_header(peer->recv_all(PACKET_HEADER_SIZE).constData());
        EXPECT_EQ(to_packet_type(header.type), DataPacketType::NICKNAME);
        EXPECT_EQ(peer->recv_all(static_cast<qsizetype>(header.length)), QByteArray("Ada"));
        peer->send_data("Oldtimer", DataPacketType::NICKNAME);
        ASSERT_TRUE(wait_until([&] { return in_call(*w); }, 10000));
        EXPECT_FALSE(w->calls().current()->encrypted());
        EXPECT_EQ(w->ui().trust_label->text(), QStringLiteral("🔓  Not encrypted"));
        EXPECT_TRUE(w->ui().trust_label->isVisible());
        EXPECT_TRUE(w->ui().chat_history->toPlainText().contains(QStringLiteral("--- 🔓  Not encrypted ---")));
        EXPECT_TRUE(w->ui().encryption_result->text().contains("Not encrypted"))
            << w->ui().encryption_result->text().toStdString();
    }
}

TEST(PrivateCalls, ACallerOfTheOriginalFormatIsAnsweredWithAWarningOrRefused) {
    for (const bool only_encrypted : {false, true}) {
        SCOPED_TRACE(only_encrypted ? "only encrypted" : "allowed");
        ConsoleLog log;
        auto w = open_keyed_window(log, true, QStringLiteral("Bea"));
        w->ui().only_encrypted_checkbox->setChecked(only_encrypted);
        std::unique_ptr<Socket> caller = raw_caller(*w, encode_packet(DataPacketType::NICKNAME, "Oldtimer"));
        if (only_encrypted) {
            const QString refused =
                QStringLiteral(
                    "Status: ❌  Refused a call without encryption with 127.0.0.1:%1 (only encrypted calls are allowed)")
                    .arg(caller->local_address().port);
            ASSERT_TRUE(wait_until([&] { return w->ui().status_label->text() == refused; }))
                << w->ui().status_label->text().toStdString();
            // Closed without a byte.
            char buffer[64];
            caller->set_timeout(10.0);
            EXPECT_EQ(caller->recv(buffer, sizeof buffer), 0u);
            EXPECT_TRUE(last_line(w->ui().chat_history).text.contains("Refused a call without encryption"));
            EXPECT_FALSE(in_call(*w));
            continue;
        }
        ASSERT_TRUE(wait_until([&] { return in_call(*w); }, 10000));
        EXPECT_EQ(w->ui().trust_label->text(), QStringLiteral("🔓  Not encrypted"));
        PeerSocket peer(std::move(caller));
        peer.sock->set_timeout(10.0);
        const PacketHeader header = decode_header(peer.recv_all(PACKET_HEADER_SIZE).constData());
        EXPECT_EQ(to_packet_type(header.type), DataPacketType::NICKNAME);
        EXPECT_EQ(peer.recv_all(static_cast<qsizetype>(header.length)), QByteArray("Bea"));
    }
}

// A caller whose key was pinned here and who now calls without encryption is not let in
// silently, even with auto-answer: it rings, and the prompt says so.
TEST(PrivateCalls, AKnownPeerWithoutEncryptionRingsInsteadOfBeingAnswered) {
    ConsoleLog log;
    auto w = open_keyed_window(log, true, QStringLiteral("Bea"));
    auto peers = std::make_unique<KnownPeers>(QString());
    const auto old_key = Identity::generate();
    peers->remember(old_key->key_hash(), old_key->public_key(), QStringLiteral("127.0.0.1"), QStringLiteral("Ada"),
                    QDateTime::currentDateTimeUtc());
    w->calls().set_known_peers(std::move(peers));
    std::unique_ptr<Socket> caller = raw_caller(*w, encode_packet(DataPacketType::NICKNAME, "Mallory"));
    ASSERT_TRUE(wait_until([&] { return w->calls().ringing() != nullptr; }, 10000));
    ASSERT_NE(w->ui().incoming_call_box, nullptr);
    EXPECT_TRUE(w->ui().incoming_call_box->informativeText().contains(
        QStringLiteral("🔓  Not encrypted — Ada called with encryption before.")))
        << w->ui().incoming_call_box->informativeText().toStdString();
    EXPECT_FALSE(in_call(*w));
}

// Half-sent hellos and silent TLS callers wait in the gate beside the rest, each bounded by
// its deadline: twenty at once neither stall the window nor keep a real caller out.
TEST(PrivateCalls, TwentyStalledHandshakesLeaveTheWindowAnsweringARealCaller) {
    ConsoleLog log;
    auto a = open_keyed_window(log, false, QStringLiteral("Ada"));
    auto b = open_keyed_window(log, true, QStringLiteral("Bea"));
    std::vector<std::unique_ptr<Socket>> stalled = silent_connections(*b, 20);
    // A record header announcing a ClientHello, and a few of its bytes: never the rest.
    const QByteArray half_hello = QByteArray::fromHex("160301020001") + QByteArray(40, '\x01');
    for (size_t i = 0; i < stalled.size(); i += 2) send_raw(*stalled[i], half_hello);

    // The window answers the user meanwhile: a timer of its own fires, a click is handled.
    bool ticked = false;
    QTimer::singleShot(50, b.get(), [&] { ticked = true; });
    ASSERT_TRUE(wait_until([&] { return ticked; }));
    dial(*a, *b);
    ASSERT_TRUE(wait_until([&] { return in_call(*a) && in_call(*b); }, 15000));
    EXPECT_TRUE(b->calls().current()->encrypted());

    // Every stalled connection is closed by its deadline, without a ring.
    for (auto& s : stalled) EXPECT_TRUE(closed_by_window(*s));
    EXPECT_EQ(b->calls().ringing(), nullptr);
    EXPECT_TRUE(in_call(*b));
}

// Waits, with the event loop running, long enough for anything already under way to land.
void settle(Vostrel& w, int ms = 1000) {
    bool waited = false;
    QTimer::singleShot(ms, &w, [&] { waited = true; });
    ASSERT_TRUE(wait_until([&] { return waited; }));
}

// The windows of one test share the file of known peers: each case starts from empty
// lists of its own.
void forget_everyone(std::initializer_list<Vostrel*> windows) {
    for (Vostrel* w : windows) w->calls().set_known_peers(std::make_unique<KnownPeers>(QString()));
}

const QString SELF_CALL = QStringLiteral("Status: ❌  That is this Vostrel — give the peer's address, not your own");

// A caller on its own thread that presents `key`, says its name once the handshake is done
// and notes what comes back: the window's gate runs its side of the handshake meanwhile.
class KeyedCaller {
public:
    KeyedCaller(std::shared_ptr<const Identity> key, int port)
        : thread_([this, key = std::move(key), port] { run(key, port); }) {}
    ~KeyedCaller() { thread_.join(); }
    bool done() const { return done_; }
    bool handshake_done() const { return handshake_done_; }
    bool closed_without_a_word() const { return closed_ && received_ == 0; }

private:
    void run(const std::shared_ptr<const Identity>& key, int port) {
        try {
            Socket s;
            s.set_timeout(10.0);
            s.connect("127.0.0.1", port);
            auto tls = TlsSession::create(TlsSession::Role::Client, key, nullptr);
            QByteArray plain;
            if (!tls || run_tls_handshake(s, *tls, 5.0, plain)) {
                done_ = true;
                return;
            }
            handshake_done_ = true;
            QByteArray records;
            if (tls->seal(encode_packet(DataPacketType::NICKNAME, "Ada"), records)) {
                s.send_all(records.constData(), static_cast<size_t>(records.size()));
            }
            char buffer[4096];
            for (;;) {
                const size_t got = s.recv(buffer, sizeof buffer);
                if (got == 0) break;
                received_ += static_cast<long long>(got);
            }
            closed_ = true;
        } catch (const SocketError&) {
            closed_ = true;  // reset: closed as well
        }
        done_ = true;
    }

    std::atomic<bool> done_{false};
    std::atomic<bool> handshake_done_{false};
    std::atomic<bool> closed_{false};
    std::atomic<long long> received_{0};
    std::thread thread_;
};

// A call that reaches this Vostrel itself never rings and keeps nothing: the README's two
// windows once called themselves with Apply Port's port, and kept their own key as a peer.
TEST(PrivateCalls, ACallToThisVostrelItselfIsRefusedAndNothingIsKept) {
    struct Case {
        const char* name;
        // Places the call at `a` (with the help of a second window `b` where it needs one).
        std::function<void(Vostrel& a, Vostrel& b, std::unique_ptr<KeyedCaller>& caller)> place;
    };
    const std::vector<Case> cases{
        {"a dial of its own listen port",
         [](Vostrel& a, Vostrel&, std::unique_ptr<KeyedCaller>&) { dial_port(a, a.listening_port()); }},
        {"a dial of its own listen port without a key (the original format)",
         [](Vostrel& a, Vostrel&, std::unique_ptr<KeyedCaller>&) {
             a.use_identity(nullptr);
             dial_port(a, a.listening_port());
         }},
        {"a dial of another instance that holds this installation's key",
         [](Vostrel& a, Vostrel& b, std::unique_ptr<KeyedCaller>&) {
             b.use_identity(a.calls().identity());
             dial_port(a, b.listening_port());
         }},
        {"a caller that presents this installation's key",
         [](Vostrel& a, Vostrel&, std::unique_ptr<KeyedCaller>& caller) {
             caller = std::make_unique<KeyedCaller>(a.calls().identity(), a.listening_port());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleLog log;
        auto a = open_keyed_window(log, false, QStringLiteral("Ada"));
        auto b = open_keyed_window(log, false, QStringLiteral("Bea"));
        forget_everyone({a.get(), b.get()});
        QStringList statuses;
        QObject::connect(&a->calls(), &CallController::status_changed, a.get(),
                         [&](const QString& text) { statuses << text; });
        std::unique_ptr<KeyedCaller> caller;

        c.place(*a, *b, caller);
        ASSERT_TRUE(wait_until([&] { return a->ui().status_label->text() == SELF_CALL; }, 15000))
            << a->ui().status_label->text().toStdString();
        if (caller) {
            ASSERT_TRUE(wait_until([&] { return caller->done(); }, 15000));
            EXPECT_TRUE(caller->handshake_done());
            EXPECT_TRUE(caller->closed_without_a_word()) << "the window sent something to itself";
        }
        settle(*a);  // whatever the refused connection left behind has reached the gate

        // One line says it; nothing rang, on either end, and nobody was kept.
        EXPECT_EQ(a->ui().status_label->text(), SELF_CALL);
        EXPECT_EQ(statuses.filter(QStringLiteral("Incoming call")), QStringList());
        EXPECT_EQ(a->calls().current(), nullptr);
        EXPECT_EQ(a->calls().ringing(), nullptr);
        EXPECT_EQ(a->ui().incoming_call_box, nullptr);
        EXPECT_EQ(a->ui().trust_question_box, nullptr);
        EXPECT_TRUE(a->ui().connect_button->isEnabled());
        EXPECT_FALSE(a->ui().chat_history->toPlainText().contains(QStringLiteral("Connected to")));
        EXPECT_TRUE(a->calls().known_peers()->peers().empty());
        EXPECT_EQ(a->ui().known_peers_list->topLevelItemCount(), 0);
        EXPECT_EQ(b->calls().ringing(), nullptr);
        EXPECT_TRUE(b->calls().known_peers()->peers().empty());
    }
}

// A peer met only as its caller is called back on the port it said it listens on, not on
// the Port field (which Apply Port fills with this window's own port); a peer that never
// said shows that the port is a guess.
TEST(PrivateCalls, AKnownPeerIsCalledBackOnItsOwnPortAfterItCalledUs) {
    ConsoleLog log;
    auto a = open_keyed_window(log, false, QStringLiteral("Ada"));
    auto b = open_keyed_window(log, true, QStringLiteral("Bea"));
    const QString a_addr = QStringLiteral("127.0.0.1:%1").arg(a->listening_port());
    const QString b_own = QString::number(b->listening_port());

    dial(*a, *b);
    ASSERT_TRUE(wait_until([&] { return in_call(*a) && in_call(*b); }, 15000));
    // A caller met for the first time is named by its host: the port it calls from is a
    // temporary one that nobody can call.
    EXPECT_EQ(b->ui().status_label->text(), QStringLiteral("Status: ✅  Call active — 127.0.0.1"));
    ASSERT_TRUE(wait_until([&] { return b->calls().current()->peer_listen_port() == a->listening_port(); }, 15000));
    hang_up_both(*a, *b);
    ASSERT_EQ(b->ui().known_peers_list->topLevelItemCount(), 1);
    EXPECT_EQ(b->ui().known_peers_list->topLevelItem(0)->text(1), a_addr);

    // As after Apply Port: the Port field holds B's own port.
    b->ui().peer_port_input->setText(b_own);
    b->ui().known_peers_list->setCurrentItem(b->ui().known_peers_list->topLevelItem(0));
    QTest::mouseClick(b->ui().known_call_button, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return a->calls().ringing() != nullptr; }, 15000))
        << b->ui().status_label->text().toStdString();
    ASSERT_NE(b->calls().current(), nullptr);
    EXPECT_EQ(b->calls().current()->peer_addr(), a_addr);
    EXPECT_EQ(b->ui().peer_port_input->text(), QString::number(a->listening_port()));
    EXPECT_EQ(b->calls().security().trust, CallTrust::Known);  // A's key, met at a new address
    a->calls().accept();
    ASSERT_TRUE(wait_until([&] { return in_call(*a) && in_call(*b); }, 15000));
    // A known caller: by the name kept for it, at the port it listens on.
    const std::optional<KnownPeer> kept = a->calls().known_peers()->find(b->calls().identity()->key_hash());
    ASSERT_TRUE(kept);
    a->calls().rename_peer(kept->key_hash, QStringLiteral("Bea at home"));
    hang_up_both(*b, *a);
    QTest::mouseClick(b->ui().known_call_button, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return a->calls().ringing() != nullptr; }, 15000));
    a->calls().accept();
    ASSERT_TRUE(wait_until([&] { return in_call(*a) && in_call(*b); }, 15000));
    EXPECT_EQ(a->ui().status_label->text(),
              QStringLiteral("Status: ✅  Call active — Bea at home (127.0.0.1:%1)").arg(b->listening_port()));
    hang_up_both(*b, *a);

    // A caller that never said its port (an earlier Vostrel): marked, and called on Port.
    auto peers = std::make_unique<KnownPeers>(QString());
    const auto earlier = Identity::generate();
    peers->remember(earlier->key_hash(), earlier->public_key(), QStringLiteral("127.0.0.1"), QStringLiteral("Cy"),
                    QDateTime::currentDateTimeUtc());
    b->calls().set_known_peers(std::move(peers));
    ASSERT_EQ(b->ui().known_peers_list->topLevelItemCount(), 1);
    QTreeWidgetItem* row = b->ui().known_peers_list->topLevelItem(0);
    EXPECT_EQ(row->text(1), QStringLiteral("127.0.0.1  (port unknown)"));
    EXPECT_FALSE(row->toolTip(1).isEmpty());
    b->ui().peer_port_input->setText(QString::number(a->listening_port()));
    b->ui().known_peers_list->setCurrentItem(row);
    QTest::mouseClick(b->ui().known_call_button, Qt::LeftButton);
    ASSERT_NE(b->calls().current(), nullptr);
    EXPECT_EQ(b->calls().current()->peer_addr(), a_addr);
    b->calls().hang_up();
}

// Accepting a changed key, by "Call Anyway" or by answering, leaves the person one row:
// the new key under the name kept, not verified, the old key as its history.
TEST(PrivateCalls, AcceptingAChangedKeyLeavesOneRowPerPerson) {
    for (const bool caller_accepts : {true, false}) {
        SCOPED_TRACE(caller_accepts ? "the caller calls anyway" : "the callee answers");
        ConsoleLog log;
        auto a = open_keyed_window(log, false, QStringLiteral("Ada"));
        auto b = open_keyed_window(log, true, QStringLiteral("Bea"));
        forget_everyone({a.get(), b.get()});
        dial(*a, *b);
        ASSERT_TRUE(wait_until([&] { return in_call(*a) && in_call(*b) && a->peer_nickname() == "Bea"; }, 15000));
        a->calls().mark_verified();
        b->calls().mark_verified();
        hang_up_both(*a, *b);

        // One of them reinstalls: the one who meets the change keeps that person's row.
        Vostrel& reinstalled = caller_accepts ? *b : *a;
        Vostrel& keeper = caller_accepts ? *a : *b;
        const QByteArray old_key = reinstalled.calls().identity()->key_hash();
        reinstalled.use_identity(Identity::generate());
        const QByteArray new_key = reinstalled.calls().identity()->key_hash();

        dial_port(*a, b->listening_port());
        if (caller_accepts) {
            ASSERT_TRUE(wait_until([&] { return a->ui().trust_question_box != nullptr; }, 15000));
            button_of(a->ui().trust_question_box, QStringLiteral("Call Anyway"))->click();
        } else {
            ASSERT_TRUE(wait_until([&] { return b->calls().ringing() != nullptr; }, 15000));
            b->calls().accept();
        }
        ASSERT_TRUE(wait_until([&] { return in_call(*a) && in_call(*b); }, 15000));
        EXPECT_EQ(keeper.calls().security().trust, CallTrust::New);

        QTreeWidget* list = keeper.ui().known_peers_list;
        ASSERT_EQ(list->topLevelItemCount(), 1);
        EXPECT_EQ(list->topLevelItem(0)->text(0), caller_accepts ? "Bea" : "Ada");
        EXPECT_EQ(list->topLevelItem(0)->text(2), QString()) << "still ✓ for a key never compared";
        const std::vector<KnownPeer> kept = keeper.calls().known_peers()->peers();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].key_hash, new_key);
        ASSERT_EQ(kept[0].previous_keys.size(), 1u);
        EXPECT_EQ(kept[0].previous_keys[0].key_hash, old_key);
        EXPECT_FALSE(kept[0].last_address().isEmpty());
        hang_up_both(*a, *b);
    }
}

}  // namespace
