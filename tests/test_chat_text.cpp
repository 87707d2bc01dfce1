// The caps on what a peer's words may cost the window: nicknames and chat lines cut to
// a bounded length at whole characters, with the cut marked. The links a message may
// carry, the time on each line, and the chat input's limit.

#include "net/chat_text.h"

#include <QColor>
#include <QList>
#include <QTextBlock>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <vector>

namespace {

QString repeat(const QString& unit, int times) { return unit.repeated(times); }

// Shared by the two capping tests below. The name goes to SCOPED_TRACE, so a failure says which
// row broke.
struct CapCase {
    const char* name;
    QString input;
    QString expected;
};

// The mark counts towards the cap: an input over 64 characters keeps at most 63 of its own and
// gets "…" as the last. So 64 letters pass unchanged, while 65 come back as 63 and the mark. Fewer
// than 63 stay when the cut would split a letter from its accent: that row keeps 62.
TEST(ChatTextCaps, NicknameIsCutToSixtyFourCharacters) {
    const QString face = QStringLiteral("😀");           // one character, two UTF-16 units
    const QString e_acute = QStringLiteral("e\u0301");  // one letter, two characters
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
        // toUcs4 yields one element per code point, so this counts characters where size() would
        // count UTF-16 units. The cut row of 65 faces gives 63 + 1 = 64 here, though the string
        // holds 127 units.
        EXPECT_LE(got.toUcs4().size(), MAX_NICKNAME_CHARS);
        // Comparing with the expected text already covers the exact result. This walk states the
        // rule by itself: both halves of a surrogate pair are kept or dropped together, because a
        // lone half is not a valid character.
        for (qsizetype i = 0; i < got.size(); ++i) {
            if (got.at(i).isHighSurrogate()) {
                // The bounds test comes first, so at() is not called past the end when the last
                // unit is a high surrogate.
                ASSERT_TRUE(i + 1 < got.size() && got.at(i + 1).isLowSurrogate());
            }
            // The mirror case: a low half at the start, or after anything but a high half, would
            // mean the front of a pair was lost.
            if (got.at(i).isLowSurrogate()) {
                ASSERT_TRUE(i > 0 && got.at(i - 1).isHighSurrogate());
            }
        }
    }
}

// Unlike a nickname, a line keeps its full 4000 characters and the mark is added after them, so
// the result is longer than the cap. The number in the mark is the length of the whole input in
// characters: 3999 letters and two faces make 4001, although they take 4003 UTF-16 units.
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

// The order matters. Cutting first would spend three of the 63 kept places on the leading spaces
// and leave 60 letters after trimming, where 63 are expected.
TEST(ChatTextCaps, PeerNicknameIsTrimmedThenCut) {
    EXPECT_EQ(peer_nickname_from_payload(("   " + repeat("n", 70) + "  ").toUtf8()), repeat("n", 63) + "…");
    EXPECT_EQ(peer_nickname_from_payload("  Bob "), QString("Bob"));
    // A name that is blank after trimming counts as no name at all, and so does a payload that is
    // not valid UTF-8. The byte 0xFF cannot occur in UTF-8.
    EXPECT_FALSE(peer_nickname_from_payload("   ").has_value());
    EXPECT_FALSE(peer_nickname_from_payload(QByteArray("\xFF", 1)).has_value());
}

// Without a usable name the sentence falls back to the bare address, with no empty brackets. The
// "%1" inside a name guards against chained arg() calls: a second call would take the peer's "%1"
// for a placeholder and put the address there.
TEST(ChatTextCaps, IncomingCallNamesTheCallerWhenItCan) {
    struct Case {
        const char* name;
        // nullopt means no nickname was read before the call was announced. An empty or blank
        // value means one was read but names nobody. The expected text is the same for both.
        std::optional<QByteArray> first_nickname;
        QString expected;
    };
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
        EXPECT_EQ(incoming_call_text("10.0.0.5:51834", c.first_nickname), c.expected);
    }
}

// --- links -------------------------------------------------------------------------

struct Anchor {
    // What the reader sees, kept apart from the target, since the two may differ: capitals and
    // non-ASCII letters are shown as typed but normalised in the href.
    QString text;
    QString href;
    // Lets EXPECT_EQ compare whole vectors, so a missing, extra or reordered link fails as well as
    // a wrong one.
    bool operator==(const Anchor&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, which would
// otherwise show the struct as raw bytes.
void PrintTo(const Anchor& a, std::ostream* out) {
    *out << "{" << a.text.toStdString() << " -> " << a.href.toStdString() << "}";
}

// The anchors of a line as the history's document reads its HTML.
std::vector<Anchor> anchors_of(const QTextDocument& doc) {
    std::vector<Anchor> found;
    // A block is a paragraph, and its fragments are runs of text with one character format, so a
    // link with uniform formatting arrives as one fragment. Results keep document order.
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        for (QTextBlock::iterator it = b.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            // Qt also marks named anchors, which have no target, as anchors. Only those with an
            // href can be followed, so the others are left out.
            if (format.isAnchor() && !format.anchorHref().isEmpty()) {
                found.push_back({it.fragment().text(), format.anchorHref()});
            }
        }
    }
    return found;
}

TEST(ChatTextLinks, OnlyHttpAndHttpsAddressesBecomeLinks) {
    struct Case {
        const char* name;
        QString text;
        // Expected links in document order. An empty list means the text must stay plain.
        std::vector<Anchor> anchors;
    };
    const std::vector<Case> cases{
        {"in a sentence",
         "docs at https://example.org/a?b=1&c=2, see",
         {{"https://example.org/a?b=1&c=2", "https://example.org/a?b=1&c=2"}}},
        {"plain http, two of them",
         "http://a.example and http://b.example/x",
         {{"http://a.example", "http://a.example"}, {"http://b.example/x", "http://b.example/x"}}},
        {"capitals", "HTTPS://Example.ORG/Path", {{"HTTPS://Example.ORG/Path", "https://example.org/Path"}}},
        {"the sentence's full stop is not the address's",
         "Look: https://example.org/a.",
         {{"https://example.org/a", "https://example.org/a"}}},
        {"in brackets", "(https://example.org/a)", {{"https://example.org/a", "https://example.org/a"}}},
        {"a bracket of its own",
         "https://en.wikipedia.org/wiki/Tor_(network)",
         {{"https://en.wikipedia.org/wiki/Tor_(network)", "https://en.wikipedia.org/wiki/Tor_(network)"}}},
        {"letters beyond ASCII go percent-encoded",
         "https://de.wikipedia.org/wiki/Grüße",
         {{"https://de.wikipedia.org/wiki/Grüße", "https://de.wikipedia.org/wiki/Gr%C3%BC%C3%9Fe"}}},
        {"javascript", "javascript:alert(1)", {}},
        {"javascript hidden in a path", "javascript://example.org/%0Aalert(1)", {}},
        {"a local file", "file:///etc/passwd", {}},
        {"data", "data:text/html,<script>alert(1)</script>", {}},
        {"other schemes", "ftp://example.org mailto:a@example.org vnc://example.org", {}},
        {"no host", "http:// and https:///etc/passwd", {}},
        {"glued to a word", "xhttps://example.org", {}},
        {"a name in front of the host reads as another place", "https://bank.example@evil.example/", {}},
        {"a backslash ends the address",
         "https://bank.example\\@evil.example",
         {{"https://bank.example", "https://bank.example"}}},
        // Markup is text: no anchor of the peer's own, and a quote cannot leave the
        // attribute.
        {"a peer's own anchor", "<a href=\"javascript:alert(1)\">click</a>", {}},
        {"a peer's anchor to a web page",
         "<a href='https://evil.example'>bank</a>",
         {{"https://evil.example", "https://evil.example"}}},
        {"a quote ends the address",
         "https://example.org/\"onmouseover=\"alert(1)",
         {{"https://example.org/", "https://example.org/"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both builders get the same text, so neither side of the chat may link more or less than
        // the other.
        for (const QString& html : {peer_message_html("Bob", c.text), own_message_html("Me", c.text)}) {
            QTextDocument doc;
            // Judging the parsed document instead of the HTML string tests what Qt will really
            // make a link. Entities are decoded on the way, so an escaped "&" in an address
            // compares as a plain one.
            doc.setHtml(html);
            EXPECT_EQ(anchors_of(doc), c.anchors) << html.toStdString();
            // Shown exactly as typed, link or not.
            EXPECT_TRUE(doc.toPlainText().endsWith(": " + c.text)) << doc.toPlainText().toStdString();
        }
    }
}

// The name used here would become a link in a message's text, so an empty result shows that names
// are not searched for addresses.
TEST(ChatTextLinks, NamesNeverBecomeLinks) {
    QTextDocument doc;
    doc.setHtml(peer_message_html("https://example.org", "hi"));
    EXPECT_TRUE(anchors_of(doc).empty());
    // setHtml replaces the whole document, so the next check sees only this line.
    doc.setHtml(peer_name_html("https://example.org"));
    EXPECT_TRUE(anchors_of(doc).empty());
}

TEST(ChatTextLinks, OnlyWebAddressesWithAHostMayBeOpened) {
    const std::vector<std::pair<const char*, bool>> cases{
        {"https://example.org/a?b=1", true},
        {"http://10.0.0.5:8080/", true},
        {"HTTPS://EXAMPLE.ORG", true},
        {"javascript:alert(1)", false},
        {"JavaScript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"data:text/html,x", false},
        {"mailto:a@example.org", false},
        {"ftp://example.org", false},
        {"example.org", false},  // relative: the history's own source would complete it
        {"https://", false},
        {"https://user@example.org", false},
        {"", false},
    };
    for (const auto& [text, openable] : cases) {
        SCOPED_TRACE(text);
        // QUrl lowercases the scheme while parsing, so the rows in capitals test the same decision
        // as their lowercase forms.
        EXPECT_EQ(is_openable_link(QUrl(QString::fromUtf8(text))), openable);
    }
}

// --- the time on each line ------------------------------------------------------------

TEST(ChatTextTime, EveryLineStartsWithItsTimeInGrey) {
    QTextDocument doc;
    // The 59 seconds show that the time is cut to the minute, not rounded up to 09:06. The hour is
    // padded to two digits.
    doc.setHtml(timed_history_line(QTime(9, 5, 59), own_message_html("Me", "hi")));
    EXPECT_EQ(doc.toPlainText(), "09:05 Me: hi");
    // The first fragment of the first block. The time forms a fragment of its own because its
    // colour differs from that of the text after it.
    QTextBlock::iterator it = doc.begin().begin();
    EXPECT_EQ(it.fragment().text(), "09:05 ");
    EXPECT_EQ(it.fragment().charFormat().foreground().color(), QColor(HISTORY_TIME_COLOUR));
    ++it;
    // The line's own colour is kept after it.
    EXPECT_EQ(it.fragment().charFormat().foreground().color(), QColor("#4CAF50"));
    // Lines that are not messages take the same prefix.
    doc.setHtml(timed_history_line(QTime(23, 0), peer_name_html("Bob")));
    EXPECT_EQ(doc.toPlainText(), "23:00 --- Peer name: Bob ---");
}

// --- the chat input's limit ------------------------------------------------------------

TEST(ChatInputLimit, AnEditBeyondTheLimitKeepsWhatFitsAndTheTextAroundIt) {
    const QString face = QStringLiteral("😀");           // one character, two UTF-16 units
    const QString e_acute = QStringLiteral("e\u0301");  // one letter, two characters
    struct Case {
        const char* name;
        // The edit is described only by the whole text before and after it. What was inserted has
        // to be worked out from what the two have in common.
        QString before;
        QString after;
        std::optional<QString> kept;  // nullopt: the edit fits
        // A position in UTF-16 units, as Qt counts, not in characters: after 4000 faces it is
        // 8000. Rows whose edit fits hold 0, which is not checked.
        qsizetype cursor;
    };
    // The inserted part gives way, not the text around it. In "hello world", the 6 characters
    // before the paste and 5 after leave 4000 - 11 = 3989 for it, and the cursor lands at 6 +
    // 3989. In the selection row, 3996 old letters leave room for 4 of the 10 new ones. When the
    // old text alone is over the limit, the result is simply its first 4000 characters.
    const std::vector<Case> cases{
        {"fits exactly", "", repeat("x", 4000), std::nullopt, 0},
        {"4,000 faces fit (8,000 UTF-16 units)", "", repeat(face, 4000), std::nullopt, 0},
        {"a long paste into an empty input", "", repeat("y", 100000), repeat("y", 4000), 4000},
        {"a paste in the middle keeps the end", "hello world", "hello " + repeat("y", 5000) + "world",
         "hello " + repeat("y", 3989) + "world", 6 + 3989},
        {"a key typed at the limit", repeat("x", 4000), repeat("x", 4000) + "z", repeat("x", 4000), 4000},
        {"a selection replaced by a longer paste", repeat("x", 4000), repeat("y", 10) + repeat("x", 3996),
         repeat("y", 4) + repeat("x", 3996), 4},
        {"faces counted as characters", repeat(face, 3999), repeat(face, 4001), repeat(face, 4000), 8000},
        {"a letter and its accent stay together", repeat("a", 3999), repeat("a", 3999) + e_acute, repeat("a", 3999),
         3999},
        {"set whole beyond the limit", repeat("x", 4500), repeat("x", 4501), repeat("x", 4000), 4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<FittedChatInput> got = fit_chat_input(c.before, c.after);
        // Must be an ASSERT: it stops the test on a mismatch, so the code below dereferences both
        // optionals only when both hold a value.
        ASSERT_EQ(got.has_value(), c.kept.has_value());
        if (!got) continue;
        EXPECT_EQ(got->text, *c.kept);
        EXPECT_EQ(got->cursor, c.cursor);
        // An upper bound and not an equality, because keeping a letter with its accent can leave a
        // place unused: that row ends at 3999.
        EXPECT_LE(chat_chars(got->text), MAX_CHAT_LINE_CHARS);
        // What is sent is what the peer shows: no cut mark on the other side.
        EXPECT_EQ(cap_chat_line(got->text), got->text);
    }
}

// The note stays empty until 500 characters remain, uses the singular for one, and still shows a
// count at zero. At 4000 the flag decides: a text that just fits shows the count, one that was cut
// says so instead.
TEST(ChatInputLimit, TheNoteCountsDownNearTheLimit) {
    const std::vector<std::tuple<qsizetype, bool, QString>> cases{
        {0, false, ""},
        {3499, false, ""},
        {3500, false, "500 characters left"},
        {3999, false, "1 character left"},
        {4000, false, "0 characters left"},
        {4000, true, "Cut to 4,000 characters, the most a message holds"},
    };
    for (const auto& [used, cut, note] : cases) {
        SCOPED_TRACE(used);
        EXPECT_EQ(chat_input_note(used, cut), note);
    }
}

}  // namespace
