// The caps on what a peer's words may cost the window: nicknames and chat lines cut to
// a bounded length at whole characters, with the cut marked.

#include "net/chat_text.h"

#include <QList>

#include <gtest/gtest.h>

#include <vector>

namespace {

QString repeat(const QString& unit, int times) { return unit.repeated(times); }

// One row of the two cap tables below. The name goes into SCOPED_TRACE, so a failure tells which
// row broke.
struct CapCase {
    const char* name;
    QString input;
    QString expected;
};

// The mark counts toward the limit: a name over 64 characters keeps at most 63 and gets "…" as the
// last one, while a name of exactly 64 stays whole.
TEST(ChatTextCaps, NicknameIsCutToSixtyFourCharacters) {
    const QString face = QStringLiteral("😀");           // one character, two UTF-16 units
    const QString e_acute = QStringLiteral("e\u0301");  // one letter, two characters
    // In the row with two faces, 62 letters, both faces and "z" make 65 characters, so 62 letters
    // and one face are kept: 63 characters, but 64 UTF-16 units.
    const std::vector<CapCase> cases{
        {"empty", "", ""},
        {"short", "Bob", "Bob"},
        {"exactly 64", repeat("a", 64), repeat("a", 64)},
        {"65 becomes 63 and a mark", repeat("a", 65), repeat("a", 63) + "…"},
        {"16 MiB worth", repeat("b", 1 << 20), repeat("b", 63) + "…"},
        // Counted in characters, not UTF-16 units: 64 faces are 128 units and stay whole.
        {"64 faces", repeat(face, 64), repeat(face, 64)},
        {"65 faces", repeat(face, 65), repeat(face, 63) + "…"},
        {"a face across the cut", repeat("a", 62) + face + face + "z", repeat("a", 62) + face + "…"},
        // The 63rd character is a combining accent's letter: the letter goes with its accent.
        {"accent across the cut", repeat("a", 62) + e_acute + repeat("z", 5), repeat("a", 62) + "…"},
    };
    for (const CapCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString got = cap_nickname(c.input);
        EXPECT_EQ(got, c.expected);
        // Measured in code points, since size() would give 128 for 64 faces. The accent row ends
        // below the limit, with 62 letters and the mark.
        EXPECT_LE(got.toUcs4().size(), MAX_NICKNAME_CHARS);
        // A cut between the two units of a face would leave half a surrogate pair, so each half
        // must have its partner beside it.
        for (qsizetype i = 0; i < got.size(); ++i) {
            if (got.at(i).isHighSurrogate()) {
                ASSERT_TRUE(i + 1 < got.size() && got.at(i + 1).isLowSurrogate());
            }
            if (got.at(i).isLowSurrogate()) {
                ASSERT_TRUE(i > 0 && got.at(i - 1).isHighSurrogate());
            }
        }
    }
}

// Unlike a nickname, a chat line keeps its full 4000 characters and the mark comes on top. The
// number in the mark is the length before the cut, in characters: 4001 faces are 8002 UTF-16 units
// but are reported as 4001.
TEST(ChatTextCaps, LongChatLineIsCutWithItsLength) {
    const QString face = QStringLiteral("😀");
    const std::vector<CapCase> cases{
        {"empty", "", ""},
        {"exactly 4000", repeat("x", 4000), repeat("x", 4000)},
        {"4001", repeat("x", 4001), repeat("x", 4000) + " … (4001 characters)"},
        {"a megabyte", repeat("y", 1 << 20), repeat("y", 4000) + " … (1048576 characters)"},
        {"faces counted as characters", repeat(face, 4000), repeat(face, 4000)},
        {"4001 faces", repeat(face, 4001), repeat(face, 4000) + " … (4001 characters)"},
        {"face across the cut", repeat("x", 3999) + face + face, repeat("x", 3999) + face + " … (4001 characters)"},
    };
    for (const CapCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cap_chat_line(c.input), c.expected);
    }
}

TEST(ChatTextCaps, PeerNicknameIsTrimmedThenCut) {
    // The order matters: cutting first would spend three of the kept characters on the leading
    // blanks and leave only 60 letters.
    EXPECT_EQ(peer_nickname_from_payload(("   " + repeat("n", 70) + "  ").toUtf8()), repeat("n", 63) + "…");
    EXPECT_EQ(peer_nickname_from_payload("  Bob "), QString("Bob"));
    // Blank and undecodable payloads both give no name at all, not an empty one.
    EXPECT_FALSE(peer_nickname_from_payload("   ").has_value());
    EXPECT_FALSE(peer_nickname_from_payload(QByteArray("\xFF", 1)).has_value());
}

TEST(ChatTextCaps, IncomingCallNamesTheCallerWhenItCan) {
    struct Case {
        const char* name;
        std::optional<QByteArray> first_nickname;
        QString expected;
    };
    // The "%1" in a name must survive as typed; filling a template with chained QString::arg calls
    // could put the address there instead.
    const std::vector<Case> cases{
        {"named", QByteArray("Alice"), "Incoming call from Alice (10.0.0.5:51834)."},
        {"trimmed", QByteArray("  Bob  "), "Incoming call from Bob (10.0.0.5:51834)."},
        {"markup stays text", QByteArray("<b>%1</b>"), "Incoming call from <b>%1</b> (10.0.0.5:51834)."},
        {"capped", repeat("n", 80).toUtf8(), "Incoming call from " + repeat("n", 63) + "… (10.0.0.5:51834)."},
        {"not read", std::nullopt, "Incoming call from 10.0.0.5:51834."},
        {"empty", QByteArray(""), "Incoming call from 10.0.0.5:51834."},
        {"blank", QByteArray("   "), "Incoming call from 10.0.0.5:51834."},
        {"not UTF-8", QByteArray("\xFF", 1), "Incoming call from 10.0.0.5:51834."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A name that is absent, blank or undecodable leaves the address alone, without
        // parentheses.
        EXPECT_EQ(incoming_call_text("10.0.0.5:51834", c.first_nickname), c.expected);
    }
}

}  // namespace
