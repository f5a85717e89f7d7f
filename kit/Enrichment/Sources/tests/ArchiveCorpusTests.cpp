/*
 * Checks the reads that turn an archive database into material for finding names: handles without
 * a name, stored contacts, sent contact cards, texts to and from a person, and a short window of
 * conversation. The SQL is pinned as text and by its query plan; the other tests fill a fixture
 * archive and compare what the reads return. The reads for one person take all the handle ids of
 * an EnrichmentHandle, so texts from several of their addresses come back under one key. Dates and
 * ids decide the order of messages, so the order in which a test stores them can matter.
 */
#include "Enrichment/Sources/ArchiveCorpus.h"
#include "MessageSource/UnicodeText.h"
#include "SQLiteKit/SQLiteError.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/QueryPlan.h"
#include "TestSupport/VCardWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace cobaltmere::enrichment {
namespace {

using archive::archiveDate;
using messagesource::PhoneNumberNormalizer;
using testsupport::FixtureArchive;
using Role = TextSample::Role;

const PhoneNumberNormalizer corpusNormalizer("1");

// The statements as they must read, line by line.
TEST(ArchiveCorpus, RunsItsStatementsWordForWord) {
    EXPECT_EQ(ArchiveCorpus::unnamedHandlesSQL,
              "SELECT h.normalized AS key, min(h.address) AS address, group_concat(h.id) AS ids\n"
              "FROM handle h\n"
              "WHERE NOT EXISTS (SELECT 1 FROM contact_name cn\n"
              "                  WHERE cn.normalized_value = h.normalized AND cn.display_name IS NOT NULL)\n"
              "GROUP BY h.normalized\n"
              "ORDER BY h.normalized");
    // The newest import is chosen for each value by itself, so a value that the latest import
    // lacks keeps its rows from an earlier one.
    EXPECT_EQ(ArchiveCorpus::contactSnapshotsSQL,
              "SELECT c.display_name, c.normalized_value, c.kind, c.import_id FROM contact c\n"
              "WHERE c.import_id = (SELECT max(import_id) FROM contact c2 WHERE c2.normalized_value = "
              "c.normalized_value)\n"
              "ORDER BY c.normalized_value, c.id");
    // The two LEFT JOINs keep a card whose blob row or sender is absent, and coalesce turns a null
    // type or name into an empty string, so that its test is false and not null.
    EXPECT_EQ(ArchiveCorpus::contactCardsSQL,
              "SELECT a.transfer_name, ac.sha256, m.date, m.is_from_me, h.normalized AS sender_key, h.address AS "
              "sender_address\n"
              "FROM attachment a\n"
              "JOIN attachment_current ac ON ac.attachment_id = a.id\n"
              "JOIN message m ON m.id = a.message_id\n"
              "LEFT JOIN attachment_blob b ON b.sha256 = ac.sha256\n"
              "LEFT JOIN handle h ON h.id = m.sender_handle_id\n"
              "WHERE ac.verified = 1\n"
              "  AND (b.kind = 'contact' OR lower(coalesce(a.uti, '')) IN ('public.vcard', 'public.contact')\n"
              "       OR lower(coalesce(a.mime_type, '')) LIKE '%vcard%'\n"
              "       OR lower(coalesce(a.transfer_name, '')) LIKE '%.vcf')\n"
              "ORDER BY m.date");
    // The chat is a LEFT JOIN here, so texts that belong to no chat are kept with a null style.
    // The ids are written into the statement itself, in the form idList produces.
    EXPECT_EQ(ArchiveCorpus::personTextsSQL("3,7"),
              "SELECT lv.text, m.date, ch.style FROM message m\n"
              "JOIN latest_version lv ON lv.message_id = m.id\n"
              "LEFT JOIN chat ch ON ch.id = m.chat_id\n"
              "WHERE m.sender_handle_id IN (3,7) AND m.is_from_me = 0 AND lv.body_state = 'ok' AND lv.text <> ''\n"
              "ORDER BY m.date DESC LIMIT 300");
    EXPECT_EQ(ArchiveCorpus::ownerTextsSQL("3,7"),
              "SELECT lv.text, m.date, 45 AS style FROM message m\n"
              "JOIN latest_version lv ON lv.message_id = m.id\n"
              "WHERE m.chat_id IN (SELECT ch.id FROM chat ch JOIN chat_handle x ON x.chat_id = ch.id\n"
              "WHERE ch.style = 45 AND x.handle_id IN (3,7)) AND m.is_from_me = 1 AND lv.body_state = 'ok' AND "
              "lv.text <> ''\n"
              "ORDER BY m.date DESC LIMIT 300");
    // A reply counts when the message right before it in the chat came from the person and is at
    // most 900 seconds older. Comparing the pair (date, id) settles ties: of two messages with the
    // same date, the one with the lower id is the earlier.
    EXPECT_EQ(ArchiveCorpus::groupRepliesSQL("3,7"),
              "SELECT lv.text, m.date, 43 AS style FROM message m\n"
              "JOIN latest_version lv ON lv.message_id = m.id\n"
              "JOIN chat ch ON ch.id = m.chat_id AND ch.style = 43\n"
              "  AND ch.id IN (SELECT chat_id FROM chat_handle WHERE handle_id IN (3,7))\n"
              "WHERE (m.sender_handle_id IS NULL OR m.sender_handle_id NOT IN (3,7))\n"
              "  AND lv.body_state = 'ok' AND lv.text <> ''\n"
              "  AND (SELECT p.sender_handle_id FROM message p\n"
              "       WHERE p.chat_id = m.chat_id AND (p.date, p.id) < (m.date, m.id)\n"
              "       ORDER BY p.date DESC, p.id DESC LIMIT 1) IN (3,7)\n"
              "  AND m.date - (SELECT max(p.date) FROM message p\n"
              "                WHERE p.chat_id = m.chat_id AND p.sender_handle_id IN (3,7) AND p.date <= m.date) "
              "<= 900\n"
              "ORDER BY m.date DESC LIMIT 200");
    EXPECT_EQ(ArchiveCorpus::chatNamesSQL("3,7"),
              "SELECT DISTINCT ch.display_name FROM chat ch JOIN chat_handle x ON x.chat_id = ch.id\n"
              "WHERE ch.style = 45 AND x.handle_id IN (3,7) AND coalesce(ch.display_name, '') <> ''");
    // The limit is the one bound value. Newest rows come first so that the limit keeps the end of
    // the conversation, and the read has to turn them around to return the oldest first.
    EXPECT_EQ(ArchiveCorpus::conversationWindowSQL("3,7"),
              "SELECT m.is_from_me, lv.text FROM message m\n"
              "JOIN latest_version lv ON lv.message_id = m.id\n"
              "WHERE m.chat_id IN (SELECT ch.id FROM chat ch JOIN chat_handle x ON x.chat_id = ch.id\n"
              "                    WHERE ch.style = 45 AND x.handle_id IN (3,7))\n"
              "  AND lv.body_state = 'ok' AND lv.text <> '' AND m.kind = 'text'\n"
              "ORDER BY m.date DESC LIMIT ?");
    EXPECT_EQ(ArchiveCorpus::idList({12, 40, -3}), "12,40,-3");
    EXPECT_EQ(ArchiveCorpus::parsedIDs("12,,x,40"), (std::vector<std::int64_t>{12, 40}));
    EXPECT_EQ(ArchiveCorpus::parsedIDs(""), (std::vector<std::int64_t>{}));
    // A bad piece is dropped by itself and the rest are kept. The 1 followed by a space is
    // refused, as is a number too large for 64 bits, while the sign of -4 is accepted.
    EXPECT_EQ(ArchiveCorpus::parsedIDs("1 ,2,99999999999999999999,-4"), (std::vector<std::int64_t>{2, -4}));
}

// A large archive has millions of messages: no read may walk the whole message table.
TEST(ArchiveCorpus, NoStatementReadsTheWholeMessageTable) {
    FixtureArchive fixture;
    fixture.connection().execute("ANALYZE");
    const std::vector<std::string> statements{
        std::string(ArchiveCorpus::unnamedHandlesSQL), std::string(ArchiveCorpus::contactSnapshotsSQL),
        std::string(ArchiveCorpus::contactCardsSQL),   ArchiveCorpus::personTextsSQL("3,7"),
        ArchiveCorpus::ownerTextsSQL("3,7"),           ArchiveCorpus::groupRepliesSQL("3,7"),
        ArchiveCorpus::chatNamesSQL("3,7"),            ArchiveCorpus::conversationWindowSQL("3,7")};
    for (const std::string& sql : statements) {
        const std::vector<std::string> plan = testsupport::queryPlan(fixture.connection(), sql);
        for (const std::string& line : plan) {
            // In SQLite's plan a SCAN line walks through a whole table or index, while a SEARCH
            // line visits a part of it. m and p are aliases the statements give to message; scans
            // of other tables are allowed.
            EXPECT_FALSE(line.starts_with("SCAN m") || line.starts_with("SCAN p") || line.starts_with("SCAN message"))
                << line << "\nin the plan of\n" << sql;
        }
    }
    // The message before each group reply is sought by date, not walked to from the chat's end.
    const std::vector<std::string> replies =
        testsupport::queryPlan(fixture.connection(), ArchiveCorpus::groupRepliesSQL("3,7"));
    // The index must be entered with both the chat and a date bound. With the chat alone, the
    // search for the previous message would step back over all later messages of that chat.
    EXPECT_TRUE(std::any_of(replies.begin(), replies.end(), [](const std::string& line) {
        return line.find("message_by_chat_date (chat_id=? AND date<?)") != std::string::npos;
    }));
}

TEST(ArchiveCorpus, UnnamedHandlesAreTheValuesWithoutADisplayName) {
    FixtureArchive fixture;
    const auto a1 = fixture.addHandle({.address = "(415) 555-0100", .normalized = "+14155550100"});
    const auto a2 = fixture.addHandle({.address = "+14155550100", .service = "SMS", .normalized = "+14155550100"});
    fixture.addHandle({.address = "+14155550101", .normalized = "+14155550101"});
    fixture.addContact("+14155550101", "Named");
    const auto nullName = fixture.addHandle({.address = "+14155550102", .normalized = "+14155550102"});
    fixture.addContact("+14155550102", std::nullopt);
    fixture.addHandle({.address = "+14155550103", .normalized = "+14155550103"});
    fixture.addContactOverride("+14155550103", "");  // an empty name still counts as a name
    fixture.addContact("+14155550103", "");
    const auto shortCode = fixture.addHandle({.address = "12345", .normalized = "12345"});
    // This row leaves normalized null. Since null equals nothing, the SQL finds no name for it and
    // returns it as a group with a null key; the expected size of 3 shows that the read drops it.
    fixture.connection().run("INSERT INTO handle (address, service, normalized, first_import_id) VALUES (?, ?, NULL, ?)",
                             std::string("nobody"), std::string("SMS"), fixture.defaultImportID());

    const std::vector<EnrichmentHandle> handles = ArchiveCorpus::unnamedHandles(fixture.archive(), corpusNormalizer);
    ASSERT_EQ(handles.size(), 3u);
    // min picks (415) 555-0100 over +14155550100 because an opening bracket sorts before a plus
    // sign. The expected identity is made from that address, not from the key.
    EXPECT_EQ(
        handles[0],
        (EnrichmentHandle{"+14155550100", "(415) 555-0100", corpusNormalizer.identity("(415) 555-0100"), {a1, a2}}));
    EXPECT_EQ(handles[1].key, "+14155550102");
    EXPECT_EQ(handles[1].handleIDs, (std::vector<std::int64_t>{nullName}));
    EXPECT_EQ(handles[2].key, "12345");
    EXPECT_EQ(handles[2].identity.kind(), messagesource::HandleIdentity::Kind::skipped);
    EXPECT_EQ(handles[2].handleIDs, (std::vector<std::int64_t>{shortCode}));
}

TEST(ArchiveCorpus, ContactSnapshotsComeFromTheNewestImportOfEachValue) {
    FixtureArchive fixture;
    const auto second = fixture.addImportRun();
    const auto fifth = fixture.addImportRun();
    fixture.addContact("+14155550100", "Old", second);
    fixture.addContact("+14155550100", "Anna", fifth);
    fixture.addContact("+14155550100", "Anna B", fifth);
    fixture.addContact("a@example.com", "Mail", second, "email");
    // Kinds are matched in their exact case, so Phone is dropped just as fax is; the row without a
    // name falls out too.
    fixture.addContact("+14155550101", "Capital", fifth, "Phone");
    fixture.addContact("+14155550102", std::nullopt, fifth);
    fixture.addContact("+14155550103", "Fax", fifth, "fax");

    EXPECT_EQ(ArchiveCorpus::contactSnapshots(fixture.archive()),
              (std::vector<ContactSnapshot>{{"Anna", "+14155550100", ContactKind::phone, fifth},
                                            {"Anna B", "+14155550100", ContactKind::phone, fifth},
                                            {"Mail", "a@example.com", ContactKind::email, second}}));
}

TEST(ArchiveCorpus, ContactCardsAreTheVerifiedCardsUpToTheLimit) {
    FixtureArchive fixture;
    const auto anna = fixture.addHandle({.address = "+14155550100"});
    const auto chat = fixture.addChat({.guid = "c", .handleIDs = {anna}});
    double date = 1'700'000'300.0;
    // Each call moves ten seconds on, so the first card from Anna is dated 1'700'000'310 and the
    // expected order equals the order of the calls.
    const auto fromAnna = [&] {
        date += 10;
        return fixture.addMessage(
            {.guid = "m" + std::to_string(date), .chatID = chat, .senderHandleID = anna, .date = date});
    };
    // The message carries Anna's handle although the owner sent it. The read must ignore that
    // handle and report no sender, or the owner's card would be taken for one that Anna sent.
    const auto fromMe = fixture.addMessage({.guid = "mine", .chatID = chat, .senderHandleID = anna, .isFromMe = true,
                                            .date = 1'700'000'200.0});
    const std::string card = testsupport::vCardText({.formattedName = "Bo", .phones = {"+14155550199"}});
    // Stored content is found by its SHA-256. A different number of trailing spaces gives each
    // card a digest of its own without touching the card's lines, so the stored kind and the file
    // can differ from card to card.
    const auto padded = [&](std::size_t spaces) { return card + std::string(spaces, ' '); };

    // Recognised by the stored kind, the type, the MIME type or the name.
    fixture.addContactCard({.messageID = fromAnna(), .content = card, .transferName = "bo.vcf"});
    // The other signs are set so that the type alone marks this as a card, and its capitals show
    // that case does not matter. The next two do the same for the MIME type and the name.
    fixture.addContactCard({.messageID = fromMe, .content = padded(1), .transferName = std::nullopt,
                            .uti = "PUBLIC.VCARD", .mimeType = std::nullopt, .blobKind = "other"});
    fixture.addContactCard({.messageID = fromAnna(), .content = padded(2), .transferName = "x", .uti = std::nullopt,
                            .mimeType = "text/x-VCard", .blobKind = "other"});
    fixture.addContactCard({.messageID = fromAnna(), .content = padded(3), .transferName = "BO.VCF",
                            .uti = std::nullopt, .mimeType = std::nullopt, .blobKind = "other"});
    // Not a card, not verified, too large, or gone from the store.
    fixture.addContactCard({.messageID = fromAnna(), .content = "picture", .transferName = "p.jpg",
                            .uti = "public.jpeg", .mimeType = "image/jpeg", .blobKind = "image"});
    fixture.addContactCard({.messageID = fromAnna(), .content = padded(4), .verified = false});
    const std::string atLimit = padded(ArchiveCorpus::kContactCardByteLimit - card.size());
    fixture.addContactCard({.messageID = fromAnna(), .content = atLimit, .transferName = "limit.vcf"});
    fixture.addContactCard({.messageID = fromAnna(), .content = atLimit + " ", .transferName = "over.vcf"});
    fixture.addContactCard({.messageID = fromAnna(), .content = padded(5), .transferName = "gone.vcf"});
    const auto goneDigest = fixture.connection().scalar(
        "SELECT l.sha256 FROM attachment_blob_link l JOIN attachment a ON a.id = l.attachment_id "
        "WHERE a.transfer_name = 'gone.vcf'");
    // The file goes while its database rows stay, so the read meets a digest with nothing behind
    // it. The padding makes the digest this card's own, and no other card loses its content.
    std::filesystem::remove(
        fixture.archive().layout.blob(*messagesource::SHA256Digest::fromHex(*goneDigest.asText())));

    const std::vector<SentContactCard> cards = ArchiveCorpus::contactCards(fixture.archive());
    ASSERT_EQ(cards.size(), 5u);
    // Oldest message first: the owner's card has no sender.
    EXPECT_EQ(cards[0],
              (SentContactCard{padded(1), std::nullopt, std::nullopt, std::nullopt, archiveDate(1'700'000'200.0)}));
    EXPECT_EQ(cards[1], (SentContactCard{card, "bo.vcf", "+14155550100", "+14155550100", archiveDate(1'700'000'310.0)}));
    EXPECT_EQ(cards[2].fileName, "x");
    EXPECT_EQ(cards[3].fileName, "BO.VCF");
    EXPECT_EQ(cards[4].fileName, "limit.vcf");
    EXPECT_EQ(cards[4].data.size(), ArchiveCorpus::kContactCardByteLimit);
}

// One person with two handles, a named direct chat for each, a direct chat with an empty name and
// a group shared with Bo. The members are initialized in the order they are declared, so fixture
// must stay first and the handles must stand before the chats that use them.
struct Conversation {
    FixtureArchive fixture;
    std::int64_t anna = fixture.addHandle({.address = "+14155550100"});
    std::int64_t annaMail = fixture.addHandle({.address = "anna@example.com"});
    std::int64_t bo = fixture.addHandle({.address = "+14155550199"});
    std::int64_t direct = fixture.addChat({.guid = "d", .displayName = "Anna Berg", .handleIDs = {anna}});
    std::int64_t directMail = fixture.addChat({.guid = "e", .displayName = "Anna Berg", .handleIDs = {annaMail}});
    std::int64_t unnamed = fixture.addChat({.guid = "f", .displayName = "", .handleIDs = {anna}});
    std::int64_t group = fixture.addChat({.guid = "g", .style = 43, .displayName = "Club", .handleIDs = {anna, bo}});

    std::int64_t say(std::optional<std::int64_t> chat, std::optional<std::int64_t> sender, bool fromMe, double date,
                     std::u16string text, std::string bodyState = "ok", std::string kind = "text") {
        static int serial = 0;
        return fixture.addMessage({.guid = "t" + std::to_string(++serial), .chatID = chat, .senderHandleID = sender,
                                   .isFromMe = fromMe, .date = date, .kind = std::move(kind), .text = std::move(text),
                                   .bodyState = std::move(bodyState)});
    }

    EnrichmentHandle handle() {
        return EnrichmentHandle{
            "+14155550100", "+14155550100", corpusNormalizer.identity("+14155550100"), {anna, annaMail}};
    }
};

TEST(ArchiveCorpus, TextCorpusHoldsTheirTextsMineAndRepliesInGroups) {
    Conversation c;
    c.say(c.direct, c.anna, false, 100, u"first from Anna");
    c.say(c.direct, c.anna, false, 300, u"second from Anna");
    c.say(std::nullopt, c.anna, false, 150, u"without a chat");
    c.say(c.direct, c.anna, false, 400, u"");                        // empty
    c.say(c.direct, c.anna, false, 410, u"broken", "undecodable");  // unreadable body
    c.say(c.directMail, std::nullopt, true, 200, u"to Anna by mail");
    c.say(c.direct, std::nullopt, true, 250, u"to Anna");
    c.say(c.group, c.anna, false, 1000, u"in the group");
    // 1900 - 1000 is exactly 900, still within the limit. Bo's line at 1901 fails twice: it is 901
    // seconds later, and the message before it is the owner's, not Anna's.
    c.say(c.group, std::nullopt, true, 1900, u"reply after 900 s");
    c.say(c.group, c.bo, false, 1901, u"Bo after Anna's reply: no");
    c.say(c.group, c.anna, false, 3000, u"again");
    c.say(c.group, c.bo, false, 3901, u"901 s later: no");
    c.say(c.group, c.anna, false, 5000, u"same second");
    // Both have the date 5000, so the higher id of the message stored second makes it the reply.
    // Swapping these two lines would lose it.
    c.say(c.group, c.bo, false, 5000, u"reply in the same second");

    const TextCorpus corpus = ArchiveCorpus::textCorpus(
        c.fixture.archive(), {c.handle(), EnrichmentHandle{"none", "x", corpusNormalizer.identity("x"), {}}});
    ASSERT_EQ(corpus.samples.size(), 1u);
    // Three groups follow each other: the person's texts, the owner's in direct chats, then
    // replies in group chats, each newest first. toThem covers Bo's reply as well, so the role
    // does not tell that the owner wrote a text.
    const std::vector<TextSample> expected{
        {"same second", archiveDate(5000), Role::fromThem, true},
        {"again", archiveDate(3000), Role::fromThem, true},
        {"in the group", archiveDate(1000), Role::fromThem, true},
        {"second from Anna", archiveDate(300), Role::fromThem, false},
        {"without a chat", archiveDate(150), Role::fromThem, false},
        {"first from Anna", archiveDate(100), Role::fromThem, false},
        {"to Anna", archiveDate(250), Role::toThem, false},
        {"to Anna by mail", archiveDate(200), Role::toThem, false},
        {"reply in the same second", archiveDate(5000), Role::toThem, true},
        {"reply after 900 s", archiveDate(1900), Role::toThem, true},
    };
    EXPECT_EQ(corpus.samples.at("+14155550100"), expected);
    // Both named direct chats are called Anna Berg and the name is kept once; the empty name and
    // the group's Club are left out.
    EXPECT_EQ(corpus.chatNames, (std::map<std::string, std::vector<std::string>>{{"+14155550100", {"Anna Berg"}}}));
}

TEST(ArchiveCorpus, ConversationWindowIsTheNewestPlainTextsOldestFirst) {
    Conversation c;
    for (int i = 0; i < 50; ++i) {
        // Odd numbers come from Anna and even ones from the owner, so a line's number also tells
        // its expected flag.
        c.say(c.direct, i % 2 ? std::optional<std::int64_t>(c.anna) : std::nullopt, i % 2 == 0, 1000 + i,
              u"line " + messagesource::toUTF16(std::to_string(i)));
    }
    c.say(c.direct, c.anna, false, 2000, u"an attachment", "ok", "attachment");
    c.say(c.group, c.anna, false, 2001, u"in a group");
    std::u16string longText;
    // Each turn is three UTF-16 units but two characters, as the e and its combining accent count
    // as one. Cut at 300 characters, the text keeps 150 turns, which are the 450 units compared
    // below.
    for (int i = 0; i < 250; ++i) longText += u"e\u0301\u00e9";  // 500 characters, two per turn
    c.say(c.direct, c.anna, false, 3000, longText);

    const std::vector<ConversationLine> window = ArchiveCorpus::conversationWindow(c.fixture.archive(), c.handle(), 30);
    ASSERT_EQ(window.size(), 30u);
    EXPECT_EQ(window.front(), (ConversationLine{false, "line 21"}));
    EXPECT_EQ(window[1], (ConversationLine{true, "line 22"}));
    EXPECT_EQ(window[28], (ConversationLine{false, "line 49"}));
    EXPECT_EQ(messagesource::toUTF16(window.back().text), longText.substr(0, 450));

    const TextCorpus corpus = ArchiveCorpus::textCorpus(c.fixture.archive(), {c.handle()});
    // The corpus keeps the text whole; the cut is made for the window.
    EXPECT_EQ(corpus.samples.at("+14155550100").front().text, messagesource::toUTF8(longText));

    EXPECT_TRUE(ArchiveCorpus::conversationWindow(c.fixture.archive(),
                                                  EnrichmentHandle{"none", "x", corpusNormalizer.identity("x"), {}}, 30)
                    .empty());
}

TEST(ArchiveCorpus, AFailingStatementThrowsTheAccessLayersErrorUnchanged) {
    Conversation c;
    c.fixture.archive().close();
    // A read that returns is a failure as well, so an error cannot hide behind an empty result. 21
    // is SQLite's result code SQLITE_MISUSE.
    const auto expectClosed = [](auto&& read) {
        try {
            read();
            ADD_FAILURE() << "the read returned";
        } catch (const sqlitekit::SQLiteError& error) {
            EXPECT_EQ(error.code(), 21);
            EXPECT_EQ(error.message(), "the connection is closed");
        }
    };
    auto& archive = c.fixture.archive();
    expectClosed([&] { return ArchiveCorpus::unnamedHandles(archive, corpusNormalizer); });
    expectClosed([&] { return ArchiveCorpus::contactSnapshots(archive); });
    expectClosed([&] { return ArchiveCorpus::contactCards(archive); });
    expectClosed([&] { return ArchiveCorpus::textCorpus(archive, {c.handle()}); });
    expectClosed([&] { return ArchiveCorpus::conversationWindow(archive, c.handle(), 30); });
}

}  // namespace
}  // namespace cobaltmere::enrichment
