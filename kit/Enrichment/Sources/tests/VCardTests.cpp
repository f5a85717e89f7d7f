/*
 * Checks the path from the raw bytes of a contact card to name candidates for known addresses. The
 * parser tests feed byte strings to VCardParser::parse() and compare whole Card lists, covering
 * line folding, quoted-printable, escapes, encodings and byte-order marks. The source tests wrap
 * card text in SentContactCard values, hand them to a VCardSource and compare what lookUp()
 * proposes for a list of handles. The small builders sent(), handle() and card() keep those inputs
 * short, and normalizers built with "1" on both sides let differently written numbers meet.
 */
#include "Enrichment/Sources/VCardParser.h"
#include "Enrichment/Sources/VCardSource.h"
#include "TestSupport/VCardWriter.h"

#include <gtest/gtest.h>

namespace cobaltmere::enrichment {
namespace {

using Card = VCardParser::Card;
using messagesource::PhoneNumberNormalizer;

// One row of a parser table. The bytes are raw and need not be valid UTF-8. A row made from a
// plain literal ends at its first zero byte, so UTF-16 input has to come from utf16File().
struct ParseCase {
    const char* about;
    std::string bytes;
    std::vector<Card> expected;
};

TEST(VCardParser, ReadsCardsByTheFormatsRules) {
    // A Card is written as name, phones, e-mails. Unfolding removes the line end and one blank:
    // "Anna", CR LF, two spaces, "Berg" keeps the second space and gives "Anna Berg", while the
    // tab before 555 vanishes and leaves "+1 415555 0100". A card is reported when it has a name
    // and at least one phone or e-mail. The name comes from FN, then N, then the first ORG piece
    // that is not empty; ORG is cut at every semicolon, even an escaped one, hence the name that
    // ends in a backslash.
    const std::vector<ParseCase> cases{
        {"CR LF ends, a folded FN and a TEL folded with a tab",
         "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Anna\r\n  Berg\r\nTEL:+1 415\r\n\t555 0100\r\nEND:VCARD\r\n",
         {{"Anna Berg", {"+1 415555 0100"}, {}}}},
        {"lone CR ends", "BEGIN:VCARD\rFN:Anna\rEMAIL:anna@example.com\rEND:VCARD\r",
         {{"Anna", {}, {"anna@example.com"}}}},
        {"2.1 quoted-printable UTF-8 name with a soft break and lower-case hex",
         "BEGIN:VCARD\nVERSION:2.1\nFN;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:Ren=C3=\n=a9e =\nL.\nTEL:555\nEND:VCARD\n",
         {{"Ren\xC3\xA9" "e L.", {"555"}, {}}}},
        {"bare QUOTED-PRINTABLE parameter; an = at the very end stays",
         "BEGIN:VCARD\nFN;QUOTED-PRINTABLE:A=3Db=4\nTEL:1\nEND:VCARD\n", {{"A=b=4", {"1"}, {}}}},
        {"a soft break joins even a property line",
         "BEGIN:VCARD\nFN;QUOTED-PRINTABLE:A=\nTEL:1\nEMAIL:a@b.c\nEND:VCARD\n", {{"ATEL:1", {}, {"a@b.c"}}}},
        {"a soft break without the parameter is an ordinary line",
         "BEGIN:VCARD\nFN:Anna=\nTEL:1\nEND:VCARD\n", {{"Anna=", {"1"}, {}}}},
        {"group prefixes and property names in any case",
         "begin:vcard\nitem1.fn:Anna\nitem1.Tel:1\nitem2.EMAIL:a@b.c\nEnd:VCard\n", {{"Anna", {"1"}, {"a@b.c"}}}},
        {"4.0 tel: URI loses its prefix; TEL: in upper case is kept",
         "BEGIN:VCARD\nVERSION:4.0\nFN:Anna\nTEL;VALUE=uri;TYPE=cell:tel:+1-415-555-0100\nTEL:TEL:5\nEND:VCARD\n",
         {{"Anna", {"+1-415-555-0100", "TEL:5"}, {}}}},
        {"structured name when FN is empty: given, additional, family",
         "BEGIN:VCARD\nFN:  \nN:Berg;Anna;Maria;;\nTEL:1\nEND:VCARD\n", {{"Anna Maria Berg", {"1"}, {}}}},
        {"first ORG piece when N is empty", "BEGIN:VCARD\nN:;;;;\nORG:;Acme\\;Inc;Sales\nTEL:1\nEND:VCARD\n",
         {{"Acme\\", {"1"}, {}}}},
        {"only an empty ORG gives nothing", "BEGIN:VCARD\nORG:\nTEL:1\nEND:VCARD\n", {}},
        // "\\n" loses its "\n" to the first replacement before "\\" is looked for.
        {"unescaping in its order", "BEGIN:VCARD\nFN:Berg\\, Anna\\nB\\\\n\nTEL:1\nEND:VCARD\n",
         {{"Berg, Anna B\\", {"1"}, {}}}},
        {"TEL is taken as written", "BEGIN:VCARD\nFN:A B\nTEL: 1\\,2 \nEND:VCARD\n", {{"A B", {" 1\\,2 "}, {}}}},
        {"a name without TEL or EMAIL gives nothing", "BEGIN:VCARD\nFN:Anna\nEND:VCARD\n", {}},
        {"two cards in file order",
         "BEGIN:VCARD\nFN:One\nTEL:1\nEND:VCARD\nBEGIN:VCARD\nFN:Two\nTEL:2\nEND:VCARD\n",
         {{"One", {"1"}, {}}, {"Two", {"2"}, {}}}},
        {"a nested BEGIN discards the outer card", "BEGIN:VCARD\nFN:Outer\nTEL:1\nBEGIN:VCARD\nTEL:2\nEND:VCARD\n",
         {}},
        {"lines outside a card are ignored", "FN:Before\nTEL:0\nBEGIN:VCARD\nFN:In\nTEL:1\nEND:VCARD\nTEL:9\n",
         {{"In", {"1"}, {}}}},
        {"a later FN replaces an earlier", "BEGIN:VCARD\nFN:A1\nFN:Anna\nTEL:1\nEND:VCARD", {{"Anna", {"1"}, {}}}},
        {"Latin-1 bytes", "BEGIN:VCARD\nFN:Ren\xE9\nTEL:1\nEND:VCARD\n", {{"Ren\xC3\xA9", {"1"}, {}}}},
        {"quoted-printable Latin-1 bytes read as Latin-1",
         "BEGIN:VCARD\nFN;ENCODING=QUOTED-PRINTABLE;CHARSET=ISO-8859-1:Ren=E9\nTEL:1\nEND:VCARD\n",
         {{"Ren\xC3\xA9", {"1"}, {}}}},
        {"a line without a colon, an empty head", "BEGIN:VCARD\nno colon\n;;:x\nFN:A\nTEL:1\nEND:VCARD\n",
         {{"A", {"1"}, {}}}},
        {"END with another value does not end", "BEGIN:VCARD\nFN:A\nEND:VCALENDAR\nTEL:1\nEND:VCARD\n",
         {{"A", {"1"}, {}}}},
        {"nothing", "", {}},
    };
    // The row's description is the only thing that tells one failure from another, as all rows
    // share this assertion.
    for (const ParseCase& test : cases) {
        EXPECT_EQ(VCardParser::parse(test.bytes), test.expected) << test.about;
    }
}

// Text as UTF-16 bytes in the given order, with the byte-order mark first.
std::string utf16File(std::u16string_view text, bool bigEndian) {
    // The mark is U+FEFF written in the chosen byte order, so the reader can tell the order from
    // the first two bytes.
    std::string bytes = bigEndian ? std::string("\xFE\xFF") : std::string("\xFF\xFE");
    // Goes by code unit and not by character, so a character outside the basic plane is written as
    // its two surrogates and an unpaired surrogate passes through unchanged. In little-endian
    // order U+1F600, units D83D DE00, becomes 3D D8 00 DE.
    for (const char16_t unit : text) {
        const char high = static_cast<char>(unit >> 8);
        const char low = static_cast<char>(unit & 0xFF);
        // The braces build a string of exactly two bytes, so a zero byte is kept: "B" in
        // big-endian order is 00 42.
        bytes += bigEndian ? std::string{high, low} : std::string{low, high};
    }
    return bytes;
}

// Cards saved by editors and phones that write a byte-order mark, in UTF-8 and in UTF-16.
TEST(VCardParser, ReadsFilesWithAByteOrderMark) {
    // Holds a two-byte UTF-8 character and one that needs a surrogate pair, so the conversion from
    // UTF-16 is checked beyond ASCII.
    const std::u16string twoCards = u"BEGIN:VCARD\r\nFN:Zo\u00EB \U0001F600 Lane\r\nTEL:+1 415 555 0100\r\nEND:VCARD\r\n"
                                    u"BEGIN:VCARD\r\nFN:Dee\r\nEMAIL:dee@example.com\r\nEND:VCARD\r\n";
    // The same two cards are expected from both byte orders, with the names in UTF-8 whatever the
    // encoding of the file.
    const std::vector<Card> both{{"Zo\xC3\xAB \xF0\x9F\x98\x80 Lane", {"+1 415 555 0100"}, {}},
                                 {"Dee", {}, {"dee@example.com"}}};
    const std::string utf8Card = "BEGIN:VCARD\nFN:Anna\nTEL:1\nEND:VCARD\n";
    // Kept as a string of its own: written directly before "BEGIN", the last hex escape would
    // swallow the letters B and E as further hex digits.
    const std::string bom = "\xEF\xBB\xBF";
    // A mark left in place would hide the BEGIN line behind it and lose that card, which is why
    // the joined files have one in the middle too. The UTF-8 mark does not force UTF-8: the byte
    // E9 after it is still read as Latin-1. An unpaired surrogate becomes U+FFFD, the bytes EF BF
    // BD, and the odd last byte adds nothing to the result.
    const std::vector<ParseCase> cases{
        {"UTF-8 with its mark: the first card is kept", bom + utf8Card + "BEGIN:VCARD\nFN:Two\nTEL:2\nEND:VCARD\n",
         {{"Anna", {"1"}, {}}, {"Two", {"2"}, {}}}},
        {"two files joined, each with its mark", bom + utf8Card + bom + "BEGIN:VCARD\nFN:Two\nTEL:2\nEND:VCARD\n",
         {{"Anna", {"1"}, {}}, {"Two", {"2"}, {}}}},
        {"UTF-8 mark on Latin-1 bytes", bom + "BEGIN:VCARD\nFN:Ren\xE9\nTEL:1\nEND:VCARD\n",
         {{"Ren\xC3\xA9", {"1"}, {}}}},
        {"UTF-16 little-endian", utf16File(twoCards, false), both},
        {"UTF-16 big-endian", utf16File(twoCards, true), both},
        {"UTF-16 with an unpaired surrogate and an odd last byte",
         utf16File(u"BEGIN:VCARD\nFN:A\xD800 B\nTEL:1\nEND:VCARD\n", false) + "x",
         {{"A\xEF\xBF\xBD B", {"1"}, {}}}},
        {"only a mark", "\xFF\xFE", {}},
    };
    for (const ParseCase& test : cases) {
        EXPECT_EQ(VCardParser::parse(test.bytes), test.expected) << test.about;
    }
}

TEST(VCardParser, ReadsWhatTheWriterWrites) {
    // Ties the parser to the writer that the source tests below rely on: if the two disagreed
    // about the format, those tests would fail for a reason that has nothing to do with the
    // source.
    const std::string text = testsupport::vCardText(
        {.formattedName = "Anna Berg", .phones = {"(415) 555-0100"}, .emails = {"anna@example.com"}});
    EXPECT_EQ(VCardParser::parse(text), (std::vector<Card>{{"Anna Berg", {"(415) 555-0100"}, {"anna@example.com"}}}));
}

// A hostile card: one logical line made of thousands of soft breaks must not be searched
// again at every join. Under the sanitizers a quadratic walk takes minutes; this takes less
// than a second.
TEST(VCardParser, ManySoftBreaksStayLinear) {
    // The loop adds five bytes a round, an encoded "A" and a soft break, so the 256 KiB are one
    // logical line of more than 52,000 joins.
    std::string card = "BEGIN:VCARD\nFN;ENCODING=QUOTED-PRINTABLE:";
    while (card.size() < 256 * 1024) card += "=41=\n";
    // "B" has no "=" after it, so the logical line ends here and TEL is read as a property of its
    // own; without that phone the card would be dropped.
    card += "B\nTEL:1\nEND:VCARD\n";
    const auto cards = VCardParser::parse(card);
    // Asserted and not merely expected, because the next line reads the first card.
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_TRUE(cards[0].name.ends_with("AAB"));
}

// Builds a card as it was sent. An absent sender key and address stand for the owner, whom the
// evidence calls "you". The default date is noon UTC, well away from a change of day.
SentContactCard sent(std::string data, std::optional<std::string> fileName, std::optional<std::string> senderKey,
                     std::optional<std::string> senderAddress, double date = 1'709'640'000.0 /* 2024-03-05 12:00 */) {
    return SentContactCard{std::move(data), std::move(fileName), std::move(senderKey), std::move(senderAddress),
                           archive::archiveDate(date)};
}

// The identity is computed from the address with the same "1" that the sources below are given;
// with another prefix, "(415) 555-0199" and "+14155550199" would no longer meet.
EnrichmentHandle handle(const std::string& key, const std::string& address, std::vector<std::int64_t> ids = {1}) {
    const PhoneNumberNormalizer normalizer("1");
    return EnrichmentHandle{key, address, normalizer.identity(address), std::move(ids)};
}

// Gives the text of a single card, ready to be the data of sent().
std::string card(const std::string& name, std::vector<std::string> phones, std::vector<std::string> emails = {}) {
    return testsupport::vCardText({.formattedName = name, .phones = std::move(phones), .emails = std::move(emails)});
}

TEST(VCardSource, ProposesCardNamesWithWhoSentThem) {
    const std::vector<EnrichmentHandle> handles{
        handle("+14155550100", "+14155550100"), handle("+14155550199", "(415) 555-0199"),
        handle("anna@example.com", "Anna@Example.com"), handle("12345", "12345")};
    // The first card's sender key equals the key of the handle it names, which gives 0.85; a card
    // from anyone else gives 0.75. The second card reaches two handles, one by phone and one by
    // e-mail. The third names the short code 12345, which is also a handle, and still gives
    // nothing for it.
    VCardSource source(
        {
            // The sender's own card.
            sent(card("Anna Berg", {"415-555-0100"}), "Anna.vcf", "+14155550100", "+14155550100"),
            // From someone else, no file name; the e-mail matches case-insensitively.
            sent(card("Bo", {"+1 (415) 555-0199"}, {"ANNA@example.com"}), std::nullopt, "+14155550111",
                 "+14155550111", 1'709'596'800.0 /* 2024-03-05 00:00 UTC */),
            // The owner's own; a short code matches nothing.
            sent(card("Cy", {"12345", "4155550199"}), "c.vcf", std::nullopt, std::nullopt),
            // The same name for the same address again: dropped, even as the sender's own.
            sent(card("Anna Berg", {"+14155550100"}), "again.vcf", "+14155550100", "+14155550100"),
        },
        PhoneNumberNormalizer("1"));
    const SourceOutcome outcome = source.lookUp(handles, {});
    EXPECT_EQ(outcome.source, ContactSourceID::vCard);
    EXPECT_EQ(outcome.status, SourceStatus::ran());
    // All four handles count, including the short code that no card matched.
    EXPECT_EQ(outcome.handlesLookedUp, 4);
    EXPECT_EQ(outcome.requests, 0);
    const std::vector<NameCandidate> expected{
        {"+14155550100", "Anna Berg", ContactSourceID::vCard,
         "Contact card \"Anna.vcf\" sent by this number itself on 2024-03-05", 0.85, false},
        {"+14155550199", "Bo", ContactSourceID::vCard, "Contact card sent by (415) 555-0111 on 2024-03-05", 0.75,
         false},
        {"anna@example.com", "Bo", ContactSourceID::vCard, "Contact card sent by (415) 555-0111 on 2024-03-05",
         0.75, false},
        {"+14155550199", "Cy", ContactSourceID::vCard, "Contact card \"c.vcf\" sent by you on 2024-03-05", 0.75,
         false},
    };
    EXPECT_EQ(outcome.candidates, expected);
}

TEST(VCardSource, OneCandidatePerHandleOfAnIdentityAndNothingWithoutCards) {
    // Two keys whose addresses have the same identity once normalised, so a single phone on a card
    // has to reach both.
    const std::vector<EnrichmentHandle> handles{handle("k1", "+14155550100"), handle("k2", "4155550100")};
    VCardSource source({sent(card("Anna", {"+14155550100"}), "a.vcf", "k1", "+14155550100")},
                       PhoneNumberNormalizer("1"));
    const auto candidates = source.lookUp(handles, {}).candidates;
    ASSERT_EQ(candidates.size(), 2u);
    // Whether a card is the sender's own is decided by the key: k1 sent it and gets 0.85, while k2
    // gets 0.75 and the evidence of another sender although the number is the same.
    EXPECT_EQ(candidates[0].confidence, 0.85);
    EXPECT_EQ(candidates[1].confidence, 0.75);
    EXPECT_EQ(candidates[1].evidence, "Contact card \"a.vcf\" sent by (415) 555-0100 on 2024-03-05");

    // Without cards the lookup still counts as run and still reports both handles as looked up.
    VCardSource empty({}, PhoneNumberNormalizer("1"));
    const SourceOutcome outcome = empty.lookUp(handles, {});
    EXPECT_EQ(outcome.status, SourceStatus::ran());
    EXPECT_TRUE(outcome.candidates.empty());
    EXPECT_EQ(outcome.handlesLookedUp, 2);
}

TEST(VCardSource, EvidenceDatesAreUTC) {
    // A tenth of a second before midnight UTC: the time is cut down to its day and not rounded up
    // to the next.
    EXPECT_EQ(VCardSource::evidence(std::nullopt, "you", archive::archiveDate(1'709'683'199.9)),
              "Contact card sent by you on 2024-03-05");
    EXPECT_EQ(VCardSource::evidence("x.vcf", "(415) 555-0100", archive::archiveDate(1'709'683'200.0)),
              "Contact card \"x.vcf\" sent by (415) 555-0100 on 2024-03-06");
    // One second before the epoch belongs to the day before it; cutting towards zero would give
    // 1970-01-01.
    EXPECT_EQ(VCardSource::evidence(std::nullopt, "you", archive::archiveDate(-1.0)),
              "Contact card sent by you on 1969-12-31");
}

}  // namespace
}  // namespace cobaltmere::enrichment
