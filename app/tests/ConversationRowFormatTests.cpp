// The texts of a conversation row (dates, snippets, badges, accessible text) and the avatar's
// rules (initials, hues, glyph cases). Dates are worded in en_US and UTC, as the tests pin.
#include "Views/Conversations/ConversationAvatar.h"
#include "Views/Conversations/ConversationRowFormat.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace cobaltmere::app {
namespace {

using Badge = ConversationRowFormat::Badge;
using archive::archiveDate;

// Wednesday 6 March 2024, 15:00 UTC.
constexpr double kNow = 1'709'737'200;

// Days are compared by calendar date, not by elapsed hours: 23:59 on 5 March is only about fifteen
// hours before kNow yet reads "Yesterday". The weekday window starts at midnight six days before
// today, so Thursday 29 February at 00:00 still gets its weekday, while one second earlier falls
// to "Feb 28". Dates after today skip the weekday form, and the year appears only when it differs
// from the current one. The time and AM or PM are joined by U+202F, a narrow no-break space, so an
// ordinary space in the expected text would fail.
TEST(ConversationRowFormat, DatesRelativeToNow) {
    struct Case {
        const char* what;
        std::optional<double> date;
        // True asks for the full date and time whatever the distance from now; a moment one minute
        // old would otherwise be shown as a time alone.
        bool absolute;
        std::u16string expected;
    } const cases[] = {
        {"no date", std::nullopt, false, u""},
        {"00:01 today", 1'709'683'260, false, u"12:01\u202FAM"},
        {"23:59 yesterday", 1'709'683'140, false, u"Yesterday"},
        {"Thursday a week before at 00:00", 1'709'164'800, false, u"Thursday"},
        {"a second before that", 1'709'164'799, false, u"Feb 28"},
        {"Sunday this week", 1'709'458'860, false, u"Sunday"},
        {"a later day (clock set wrong)", 1'709'802'000, false, u"Mar 7"},
        {"last year, outside the week", 1'704'016'800, false, u"Dec 31, 2023"},
        {"a minute ago, absolute", kNow - 60, true, u"Mar 6, 2024 at 2:59\u202FPM"},
    };
    for (const Case& test : cases) {
        // The conversion takes a plain number, so a missing date has to bypass it and reach the
        // formatter as an empty optional, which yields an empty text.
        const auto date = test.date ? std::optional(archiveDate(*test.date)) : std::nullopt;
        EXPECT_EQ(ConversationRowFormat::date(date, archiveDate(kNow), test.absolute),
                  QString::fromStdU16String(test.expected))
            << test.what;
    }
}

// The two moments are 31 December 2023 at 10:00 and 2 January 2024 at 12:00, two calendar days
// apart. The weekday check must therefore come before the check for a different year, or this
// would read "Dec 31, 2023" as it does in the table above.
TEST(ConversationRowFormat, AcrossTheTurnOfTheYearTheWeekdayWins) {
    // 31 December seen on 2 January is within the weekday window.
    EXPECT_EQ(ConversationRowFormat::date(archiveDate(1'704'016'800), archiveDate(1'704'196'800), false), "Sunday");
}

// A glyph is added only when the whole trimmed preview equals a known label, case included: "
// Photo\n" matches and "photo" does not. "Audio" is also widened to "Audio message". Other text
// passes through with its line break turned into a space and its angle brackets untouched. A
// preview of nothing but white space counts as absent, and the fallback text then depends on the
// message count and the group flag.
TEST(ConversationRowFormat, SnippetsOfEveryKindOfPreview) {
    struct Case {
        std::optional<std::string> preview;
        // Matters when there is no usable preview: 0 gives "No messages", while 3 means that
        // messages exist but have no text to show.
        std::int64_t messageCount;
        bool isGroup;
        std::u16string expected;
    } const cases[] = {
        {" Photo\n", 1, false, u"📷 Photo"},
        {"photo", 1, false, u"photo"},
        {"Video", 1, false, u"🎥 Video"},
        {"Audio", 1, false, u"🎤 Audio message"},
        {"Audio message", 1, false, u"🎤 Audio message"},
        {"PDF", 1, false, u"📎 PDF"},
        {"Contact card", 1, false, u"📎 Contact card"},
        {"Attachment", 1, false, u"📎 Attachment"},
        {"Sticker", 1, false, u"✨ Sticker"},
        {"Location", 1, false, u"📍 Location"},
        {"App message", 1, false, u"App message"},
        {"Unsent message", 1, false, u"Unsent message"},
        {"Message could not be read", 1, false, u"Message could not be read"},
        {"first line\nsecond line", 2, false, u"first line second line"},
        {"<b>not markup</b>", 1, false, u"<b>not markup</b>"},
        {std::nullopt, 0, false, u"No messages"},
        {"  \n", 3, true, u"Group updated"},
        {std::nullopt, 3, false, u"Message with no text"},
    };
    for (const Case& test : cases)
        EXPECT_EQ(ConversationRowFormat::snippet(test.preview, test.messageCount, test.isGroup),
                  QString::fromStdU16String(test.expected))
            << test.preview.value_or("(none)");
}

// The counts are neighbouring integers of one type, so swapped arguments still compile; keep to
// the order total, verified, missing, unverified, partial. Nothing checks that they add up, which
// lets the table build states such as 4 of 4 verified with 1 partial.
archive::AttachmentHealth health(std::int64_t total, std::int64_t verified, std::int64_t missing,
                                 std::int64_t unverified, std::int64_t partial = 0) {
    archive::AttachmentHealth value;
    value.total = total;
    value.verified = verified;
    value.missing = missing;
    value.unverified = unverified;
    value.partial = partial;
    return value;
}

// Missing attachments outrank unverified ones: with 3 missing and 2 unverified the badge is
// missing with a count of 3. The verified badge needs a total above zero, every attachment
// verified and no partial ones, and it carries the count 0 rather than the total. The texts switch
// between singular and plural at 1, and 1500 is written without a digit separator.
TEST(ConversationRowFormat, BadgesTheirTooltipsAndAccessibleTexts) {
    struct Case {
        std::optional<archive::AttachmentHealth> health;
        // An empty initialiser stands for no badge, for which the symbol and both texts are empty.
        Badge expected;
        const char* symbol;
        const char* tooltip;
        const char* spoken;
    } const cases[] = {
        {std::nullopt, {}, "", "", ""},
        {health(0, 0, 0, 0), {}, "", "", ""},
        {health(5, 0, 3, 2),
         {Badge::Kind::missing, 3},
         "icloud.slash",
         "3 attachments are not in the last backup",
         "3 attachments missing from backup"},
        {health(5, 4, 1, 0),
         {Badge::Kind::missing, 1},
         "icloud.slash",
         "1 attachment is not in the last backup",
         "1 attachment missing from backup"},
        {health(5, 4, 0, 1),
         {Badge::Kind::unverified, 1},
         "xmark.octagon.fill",
         "1 attachment is not verified",
         "1 attachment not verified"},
        {health(1500, 0, 0, 1500),
         {Badge::Kind::unverified, 1500},
         "xmark.octagon.fill",
         "1500 attachments are not verified",
         "1500 attachments not verified"},
        {health(4, 4, 0, 0),
         {Badge::Kind::verified, 0},
         "checkmark.seal.fill",
         "Every attachment is archived and verified",
         "Verified"},
        {health(4, 4, 0, 0, 1), {}, "", "", ""},
        // Only not on this Mac: total above verified without missing or unverified ones.
        {health(4, 2, 0, 0), {}, "", "", ""},
    };
    for (const Case& test : cases) {
        // The symbol and both texts are derived from this one badge, so a wrong kind or count here
        // also shows up in the checks below it.
        const Badge badge = ConversationRowFormat::badge(test.health);
        EXPECT_EQ(badge, test.expected) << test.tooltip;
        EXPECT_EQ(ConversationRowFormat::badgeSymbol(badge), test.symbol);
        EXPECT_EQ(ConversationRowFormat::badgeTooltip(badge), test.tooltip);
        EXPECT_EQ(ConversationRowFormat::badgeAccessibleText(badge), test.spoken);
    }
}

// The parts are joined by a comma and a space in the order name, date, snippet, badge. An empty
// part must take its separator with it, or the first case would read "Alice, , Photo".
TEST(ConversationRowFormat, AccessibleTextLeavesOutAnEmptyDateAndNoBadge) {
    EXPECT_EQ(ConversationRowFormat::accessibleText("Alice", "", "Photo", {}), "Alice, Photo");
    EXPECT_EQ(ConversationRowFormat::accessibleText("Alice", "Yesterday", "Hi", {Badge::Kind::verified, 0}),
              "Alice, Yesterday, Hi, Verified");
}

// The names go in oldest first and are reversed for display. An empty list gives an empty text,
// without the "Formerly:" prefix.
TEST(ConversationRowFormat, FormerNamesLatestFirst) {
    EXPECT_EQ(ConversationRowFormat::formerNamesTooltip({}), "");
    EXPECT_EQ(ConversationRowFormat::formerNamesTooltip({"Trip 2022", "Trip 2023"}), "Formerly: Trip 2023, Trip 2022");
}

// The initials come from the first and last words, split at white space or a hyphen, so "alpha
// beta gamma" gives AG. A first word that does not start with a letter, or an @ anywhere in the
// name, gives none at all. A last word without a leading letter is merely dropped: "x 42" gives X.
// Upper-casing may lengthen the text, as ß becomes SS.
TEST(AvatarPalette, Initials) {
    struct Case {
        std::u16string name;
        // Empty means that the name yields no initials, which is distinct from an empty string;
        // avatarContent draws a glyph for such names.
        std::optional<std::u16string> expected;
    } const cases[] = {
        {u"alpha beta gamma", u"AG"},
        {u"delta-echo", u"DE"},
        {u"  kilo \n", u"K"},
        {u"river (work)", u"R"},
        {u"x 42", u"X"},
        {u"éclair", u"É"},
        {u"e\u0301clair mode", u"E\u0301M"},  // the accent stays with its letter
        {u"ßtraße", u"SS"},
        {u"Ørjan Ås", u"ØÅ"},
        {u"Zoë Ünal", u"ZÜ"},
        {u"ĳssel", u"Ĳ"},
        {u"Αλέξης Παππάς", u"ΑΠ"},
        {u"Anna–Maria", u"A"},  // an en dash does not split
        {u"+1 (555) 123-4567", std::nullopt},
        {u"(work) river", std::nullopt},
        {u"42 things", std::nullopt},
        {u"!important", std::nullopt},
        {u"😀 Smiley", std::nullopt},
        {u"bob@example.com", std::nullopt},
        {u"Bob at example@", std::nullopt},
        {u"", std::nullopt},
        {u" \n\t", std::nullopt},
    };
    for (const Case& test : cases) {
        const auto initials = AvatarPalette::initials(test.name);
        if (test.expected) {
            // This must be an ASSERT, since the next line dereferences the optional. A failure
            // here ends the whole test, so later names are not tried.
            ASSERT_TRUE(initials) << QString::fromStdU16String(test.name).toStdString();
            EXPECT_EQ(*initials, QString::fromStdU16String(*test.expected))
                << QString::fromStdU16String(test.name).toStdString();
        } else {
            EXPECT_FALSE(initials) << QString::fromStdU16String(test.name).toStdString();
        }
    }
}

// The hue is the hash's remainder by 10, divided by 10, so there are at most ten hues, from 0.0 to
// 0.9.
TEST(AvatarPalette, HuesFromTheSeedsHash) {
    // FNV-1a 64 of "" is the offset basis 0xcbf29ce484222325, whose remainder by 10 is 7.
    EXPECT_DOUBLE_EQ(AvatarPalette::hue(std::string_view()), 0.7);
    // The 64-bit hash of "abc" is 0xe71fa2190541574b, whose remainder by 10 is 1.
    EXPECT_DOUBLE_EQ(AvatarPalette::hue(std::string_view("abc")), 0.1);
    EXPECT_DOUBLE_EQ(AvatarPalette::hue(std::string_view("a")), 0.6);
    // The QString overload must agree with the byte overload, or one seed would get two colours
    // depending on the string type of the caller.
    EXPECT_DOUBLE_EQ(AvatarPalette::hue(QStringLiteral("abc")), 0.1);
    // Multi-byte text hashes its UTF-8 bytes.
    EXPECT_DOUBLE_EQ(AvatarPalette::hue(QStringLiteral("é")), AvatarPalette::hue(std::string_view("\xC3\xA9")));
}

TEST(AvatarPalette, GroupsAndNamesWithoutInitialsDrawAGlyphOnGrey) {
    // The name alone would give the initials AA; the group flag takes precedence over them.
    const auto group = avatarContent("Alice Archer", "chat42", true, false);
    EXPECT_EQ(group.kind, AvatarContent::Kind::group);
    EXPECT_EQ(group.gradient, AvatarPalette::neutral(false));
    // The last argument picks the variant of the gradient, so it has to match the one given to
    // neutral or tinted in the expectation.
    const auto number = avatarContent("+15551230001", "+15551230001", false, true);
    EXPECT_EQ(number.kind, AvatarContent::Kind::person);
    EXPECT_EQ(number.gradient, AvatarPalette::neutral(true));
    // The colour depends on the seed, the second argument: "abc" hashes to hue 0.1, as pinned in
    // the test above.
    const auto named = avatarContent("Alice Archer", "abc", false, false);
    EXPECT_EQ(named.kind, AvatarContent::Kind::initials);
    EXPECT_EQ(named.initials, "AA");
    EXPECT_EQ(named.gradient, AvatarPalette::tinted(0.1, false));
    // Renaming changes the initials, not the colour.
    EXPECT_EQ(avatarContent("Bea", "abc", false, false).gradient, named.gradient);
    EXPECT_NE(AvatarPalette::tinted(0.1, true)[0], AvatarPalette::tinted(0.1, false)[0]);
    // The tolerance is a little more than one step of an 8-bit colour channel (1/255, about
    // 0.0039), so rounding of the stored component does not fail the check.
    EXPECT_NEAR(AvatarPalette::neutral(false)[0].redF(), 0.68, 0.005);
    EXPECT_NEAR(AvatarPalette::neutral(true)[1].redF(), 0.40, 0.005);
}

}  // namespace
}  // namespace cobaltmere::app
