// The calls' texts on their own: the ones put together from parts (a name or its address,
// safety numbers when both are known, a mark taken off) read exactly as the window shows
// them, whichever parts there are.

#include "app/call_texts.h"

#include <gtest/gtest.h>

#include <ostream>

// GoogleTest finds this overload through argument-dependent lookup, so it has to stand in the
// global namespace beside QString and not in the unnamed one below. The quotes make an empty text
// or stray spaces at the ends visible in a failure message.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

namespace texts = call_texts;

// Most expected texts below spell this address out instead of using the constant, so changing it
// means changing those rows too.
const QString ADDR = QStringLiteral("10.0.0.2:8765");
// The order matters: the first is shown as the number kept, the second as the number now.
const std::pair<QString, QString> NUMBERS{QStringLiteral("11111 22222"), QStringLiteral("33333 44444")};

// The texts are composed while the table is being built; the loop after it only compares finished
// strings.
TEST(CallTexts, ComposedTextsReadAsShownWithAndWithoutTheirOptionalParts) {
    // Rows come in groups that differ by one part. A mark goes together with the two spaces after
    // it, but only at the start: "a ❌  b" stays whole. An empty name leaves the plaintext line as
    // passed in. Without numbers, the ring text also drops its closing "Accept only after
    // comparing" sentence, while the dialling question keeps its own in both forms. The rate 23.6
    // must read 24, which cutting off the fraction would turn into 23.
    const struct {
        // Used only to label the row in a failure message.
        const char* name;
        QString text;
        // Written out almost everywhere rather than composed, so a changed word, space or line
        // break in a helper shows up as a difference.
        QString expected;
    } cases[] = {
        {"a caller with a name", texts::ring_caller(QStringLiteral("Alice"), ADDR),
         QStringLiteral("Alice (10.0.0.2:8765)")},
        {"a caller without a name", texts::ring_caller(QString(), ADDR), ADDR},
        {"a refusal without its mark", texts::without_mark(QStringLiteral("❌  Only encrypted calls are allowed")),
         QStringLiteral("Only encrypted calls are allowed")},
        {"a text without a mark stays", texts::without_mark(QStringLiteral("Call cancelled")),
         QStringLiteral("Call cancelled")},
        {"a mark not at the start stays", texts::without_mark(QStringLiteral("a ❌  b")), QStringLiteral("a ❌  b")},
        {"a plaintext caller never met", texts::ring_plaintext_security(QStringLiteral("🔓  Not encrypted"), {}),
         QStringLiteral("🔓  Not encrypted")},
        {"a plaintext caller met encrypted",
         texts::ring_plaintext_security(QStringLiteral("🔓  Not encrypted"), QStringLiteral("Alice")),
         QStringLiteral("🔓  Not encrypted — Alice called with encryption before.")},
        {"a changed key at the ring, numbers unknown",
         texts::ring_key_changed_security(QStringLiteral("L"), QStringLiteral("Alice")),
         QStringLiteral("L\nAlice calls with another key than the one kept for it: someone may be listening in "
                        "between, or Alice has a new installation.")},
        {"a changed key at the ring, with numbers",
         texts::ring_key_changed_security(QStringLiteral("L"), QStringLiteral("Alice"), NUMBERS),
         QStringLiteral("L\nAlice calls with another key than the one kept for it: someone may be listening in "
                        "between, or Alice has a new installation.\nSafety number kept:\n11111 22222\nSafety number "
                        "now:\n33333 44444\nAccept only after comparing the new number with Alice.")},
        {"a changed key when dialling, numbers unknown",
         texts::key_changed_question(QStringLiteral("L"), QStringLiteral("Alice"), ADDR),
         QStringLiteral("L\n\nAlice (10.0.0.2:8765) answered with another key than the one kept for it: someone may "
                        "be listening in between, or Alice has a new installation.\n\nGo on only after comparing the "
                        "new number with Alice. Call anyway?")},
        {"a changed key when dialling, with numbers",
         texts::key_changed_question(QStringLiteral("L"), QStringLiteral("Alice"), ADDR, NUMBERS),
         QStringLiteral("L\n\nAlice (10.0.0.2:8765) answered with another key than the one kept for it: someone may "
                        "be listening in between, or Alice has a new installation.\n\nSafety number kept:\n11111 "
                        "22222\n\nSafety number now:\n33333 44444\n\nGo on only after comparing the new number with "
                        "Alice. Call anyway?")},
        {"a plaintext call dialled here", texts::plaintext_call_security(ADDR, true),
         QStringLiteral("Not encrypted — 10.0.0.2:8765 was called in the original format")},
        {"a plaintext call from there", texts::plaintext_call_security(ADDR, false),
         QStringLiteral("Not encrypted — 10.0.0.2:8765 called in the original format")},
        {"the peer hung up, status", texts::hung_up_status(QStringLiteral("Bea")),
         QStringLiteral("Status: 📵  Bea hung up")},
        {"the peer hung up, console", texts::hung_up_console(QStringLiteral("Bea"), ADDR),
         QStringLiteral("Bea hung up (10.0.0.2:8765)")},
        {"too slow, rounded", texts::too_slow_for_audio_status(23.6),
         QStringLiteral("Status: ⚠️  Network too slow for audio — 24 kbit/s")},
        {"a missed call", texts::missed_line(QStringLiteral("Alice (10.0.0.2:8765)"), QStringLiteral("09:05")),
         QStringLiteral("Missed call from Alice (10.0.0.2:8765) at 09:05")},
    };
    for (const auto& c : cases) {
        // All rows are compared on the same line of code, so without this trace a failure would
        // not tell which one differed.
        SCOPED_TRACE(c.name);
        // A mismatch is recorded without leaving the loop, so one run reports all the rows that
        // differ.
        EXPECT_EQ(c.text, c.expected);
    }
}

}  // namespace
