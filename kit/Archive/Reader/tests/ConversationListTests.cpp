/*
 * Checks how ArchiveReader turns chat, message and statistics rows into conversation summaries:
 * merging, naming, previews, filtering, sorting, and the pseudo conversation for messages without
 * a chat. Most tests fill a FixtureArchive, open a reader on its root and compare the summaries.
 * The pure rules (previewText, matches, chatCondition, the Participant helpers) are called
 * directly on values built in the test. Dates, counts and sizes of a listed chat come from the
 * conversation_stats rows that setStats writes, while previews come from the messages themselves,
 * so a test may set the two at odds on purpose. The last two tests cover query plans and schema
 * migration.
 */
#include "Archive/Archive.h"
#include "Archive/ArchiveError.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/ConversationListSQL.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/QueryPlan.h"
#include "TestSupport/TempDirectory.h"
#include "TestSupport/Thrown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

namespace cobaltmere::archive {
namespace {

using sqlitekit::Row;
using sqlitekit::SQLiteValue;
using testsupport::FixtureArchive;
using testing::ElementsAre;

// The columns of a conversation_stats row other than the chat's id. The defaults are NULL for name
// and date and 0 for the figures, so a test names only the fields it is about.
struct Stats {
    std::optional<std::string> name{};
    std::optional<double> lastDate{};
    std::int64_t messageCount = 0;
    std::int64_t bytesVerified = 0;
    std::int64_t bytesOnPhone = 0;
    std::int64_t missingCount = 0;
};

// Writes a chat's statistics row directly, so each test states the figures it is about.
void setStats(FixtureArchive& fixture, std::int64_t chatID, const Stats& stats) {
    // Binds all seven columns on each call, so a field left out of the Stats is written as NULL or
    // 0 and does not keep an earlier value.
    fixture.connection().run("INSERT OR REPLACE INTO conversation_stats (chat_id, name, last_date, message_count, "
                             "bytes_verified, bytes_on_phone, missing_count) VALUES (?, ?, ?, ?, ?, ?, ?)",
                             chatID, stats.name, stats.lastDate, stats.messageCount, stats.bytesVerified,
                             stats.bytesOnPhone, stats.missingCount);
}

// A chat row with the given identifier and style, either of which may be NULL.
std::int64_t addRawChat(FixtureArchive& fixture, const std::string& guid, std::optional<std::string> identifier,
                        std::optional<std::int64_t> style, std::optional<std::string> service = "iMessage") {
    // An empty optional is bound as NULL, which is what sets these rows apart from rows holding ""
    // or 0.
    fixture.connection().run("INSERT INTO chat (guid, chat_identifier, service, style, first_import_id) "
                             "VALUES (?, ?, ?, ?, ?)",
                             guid, identifier, service, style, fixture.defaultImportID());
    // Must be read straight after the insert on the same connection, because another insert there
    // would replace the value.
    return fixture.connection().lastInsertRowID();
}

// Keeps the list's order, so ElementsAre on the result checks the sorting as well as the names.
std::vector<std::string> names(const std::vector<ConversationSummary>& list) {
    std::vector<std::string> out;
    for (const auto& summary : list) out.push_back(summary.name);
    return out;
}

// Returns a reference into the list. Callers that pass a temporary must copy the summary in the
// same statement, as the tests here do by assigning to a ConversationSummary value. It throws
// because ASSERT macros work only in functions returning void; the exception fails the test just
// as surely.
const ConversationSummary& only(const std::vector<ConversationSummary>& list) {
    if (list.size() != 1) throw std::runtime_error("expected one conversation, got " + std::to_string(list.size()));
    return list.front();
}

// The merge key is identifier plus style, and the service is no part of it: the iMessage, SMS and
// RCS chats become one conversation, while the group with the same identifier stays apart because
// its style is 43.
TEST(ConversationList, MergesChatsThatShareIdentifierAndStyle) {
    FixtureArchive fixture;
    const std::int64_t ann = fixture.addHandle({.address = "+14155550100", .service = "iMessage"});
    const std::int64_t annSMS = fixture.addHandle({.address = "+14155550100", .service = "SMS"});
    const std::int64_t iMessage = fixture.addChat(
        {.guid = "iMessage;-;+14155550100", .chatIdentifier = "+14155550100", .handleIDs = {ann}});
    const std::int64_t sms = fixture.addChat({.guid = "SMS;-;+14155550100",
                                              .chatIdentifier = "+14155550100",
                                              .service = "SMS",
                                              .handleIDs = {annSMS}});
    // Same identifier, other style: a conversation of its own.
    const std::int64_t group = fixture.addChat({.guid = "chat-group", .chatIdentifier = "+14155550100", .style = 43,
                                                .displayName = "Group"});
    // No messages, but the key of a chat that has some: merged in.
    const std::int64_t quiet = fixture.addChat(
        {.guid = "RCS;-;+14155550100", .chatIdentifier = "+14155550100", .service = "RCS"});
    // No messages and alone: not listed.
    fixture.addChat({.guid = "chat-empty", .displayName = "Empty"});
    // Takes the fixture's default date, and the preview expected below shows that M-2 counts as
    // the newer of the two.
    fixture.addMessage({.guid = "M-1", .chatID = iMessage, .text = u"older"});
    fixture.addMessage({.guid = "M-2", .chatID = sms, .date = 1'700'000'200.0, .text = u"newer"});
    fixture.addMessage({.guid = "M-3", .chatID = group, .text = u"group"});
    // The figures differ from chat to chat so that the sums below can come only from adding all
    // three: 3+4+0 messages, 10+20+5 verified bytes, 100+200+0 bytes on the phone and 1+2+0
    // missing.
    setStats(fixture, iMessage, {.lastDate = 1'700'000'100.0, .messageCount = 3, .bytesVerified = 10,
                                 .bytesOnPhone = 100, .missingCount = 1});
    setStats(fixture, sms, {.lastDate = 1'700'000'200.0, .messageCount = 4, .bytesVerified = 20, .bytesOnPhone = 200,
                            .missingCount = 2});
    setStats(fixture, quiet, {.messageCount = 0, .bytesVerified = 5});

    ArchiveReader reader(fixture.root());
    const auto list = reader.conversations(ConversationSort::lastMessage);
    ASSERT_EQ(list.size(), 2u);
    const ConversationSummary& merged = list[0];
    // The merged conversation takes the id of its first chat in chat order, here the one with the
    // latest statistics date.
    EXPECT_EQ(merged.id, sms);
    // The SMS chat has the later date; the chat without statistics dates counts as 0.
    EXPECT_THAT(merged.chatIDs, ElementsAre(sms, iMessage, quiet));
    EXPECT_THAT(merged.chatGUIDs,
                ElementsAre("SMS;-;+14155550100", "iMessage;-;+14155550100", "RCS;-;+14155550100"));
    EXPECT_EQ(merged.chatIdentifier, "+14155550100");
    EXPECT_FALSE(merged.isGroup);
    // Alphabetical order ignoring case. Chat order would put SMS first, and plain byte order would
    // put iMessage last.
    EXPECT_THAT(merged.services, ElementsAre("iMessage", "RCS", "SMS"));
    // Participants are told apart by handle, not by address, so one number reached over two
    // services appears twice. They do not follow chat order, which would put the SMS handle first.
    ASSERT_EQ(merged.participants.size(), 2u);
    EXPECT_EQ(merged.participants[0].handleID, ann);
    EXPECT_EQ(merged.participants[1].handleID, annSMS);
    EXPECT_EQ(merged.lastDate, archiveDate(1'700'000'200.0));
    EXPECT_EQ(merged.messageCount, 7);
    EXPECT_EQ(merged.bytesVerified, 35);
    EXPECT_EQ(merged.bytesOnPhone, 300);
    EXPECT_EQ(merged.missingCount, 3);
    EXPECT_EQ(merged.preview, "newer");
    // No contact is stored for the number, so the name is its formatted address.
    EXPECT_EQ(merged.name, "(415) 555-0100");
    EXPECT_EQ(list[1].id, group);
    EXPECT_TRUE(list[1].isGroup);
    // The group has a message but no statistics date, and the list does not fall back to the
    // message's date.
    EXPECT_EQ(list[1].lastDate, std::nullopt);
}

// In the merge key a NULL identifier equals "" and a NULL style equals 0, so these four chats make
// two conversations. The SQL that counts the listed conversations must group by the same rule, or
// the count and the list would disagree.
TEST(ConversationList, MergesNullIdentifiersAndStylesAndCountsThemAlike) {
    FixtureArchive fixture;
    const std::int64_t nullBoth = addRawChat(fixture, "chat-a", std::nullopt, std::nullopt);
    const std::int64_t emptyZero = addRawChat(fixture, "chat-b", "", 0);
    const std::int64_t nullStyle = addRawChat(fixture, "chat-c", "x", std::nullopt);
    const std::int64_t zeroStyle = addRawChat(fixture, "chat-d", "x", 0);
    // A chat without messages that shares no key with a chat that has some is not listed, so each
    // one gets a message.
    for (const std::int64_t chat : {nullBoth, emptyZero, nullStyle, zeroStyle}) {
        fixture.addMessage({.guid = "M-" + std::to_string(chat), .chatID = chat});
    }
    ArchiveReader reader(fixture.root());
    const auto list = reader.conversations(ConversationSort::lastMessage);
    ASSERT_EQ(list.size(), 2u);
    std::vector<std::vector<std::int64_t>> chatIDs;
    for (const auto& summary : list) chatIDs.push_back(summary.chatIDs);
    // Within a conversation the chats have no statistics dates and tie, which leaves them in
    // creation order. The order of the two conversations is not part of this test.
    EXPECT_THAT(chatIDs, testing::UnorderedElementsAre(ElementsAre(nullBoth, emptyZero), ElementsAre(nullStyle, zeroStyle)));
    const auto count = reader.withConnection([](sqlitekit::Connection& connection) {
        return connection.scalarInt(ArchiveReader::listedConversationCountSQL());
    });
    EXPECT_EQ(count, static_cast<std::int64_t>(list.size()));
}

// One input and its expected name. All chats of a case share identifier and style, so they merge
// into the single conversation that only() insists on.
struct NamingCase {
    // Used as the suffix of the test's name, so it must be unique in the suite and made of
    // letters, digits or underscores.
    std::string label;
    // The default gives a one-to-one conversation; the group cases set 43.
    int style = 45;
    std::vector<std::optional<std::string>> displayNames{};  // one chat each, in chat order
    std::vector<std::vector<std::string>> titles{};          // per chat, oldest first
    std::vector<std::pair<std::string, std::optional<std::string>>> participants{};  // address, contact name
    std::optional<std::string> statsName{};
    // Shared by the case's chats. It also serves as the name when nothing better is known.
    std::string identifier = "chat-identifier";
    std::string name{};
    std::vector<std::string> formerNames{};
};

class Naming : public testing::TestWithParam<NamingCase> {};

TEST_P(Naming, ChoosesNameAndFormerNames) {
    const NamingCase& c = GetParam();
    FixtureArchive fixture;
    std::vector<std::int64_t> handles;
    for (const auto& [address, contact] : c.participants) {
        handles.push_back(fixture.addHandle({.address = address}));
        // Tests whether a contact name is given, not whether it has text: "" still stores a
        // contact, and one case depends on that.
        if (contact) fixture.addContact(address, *contact);
    }
    // Runs on across all chats of the case and is not reset. Each title therefore gets a later
    // date than the one before and, since the date is part of the guid, a guid of its own.
    double date = 1'700'000'000.0;
    for (std::size_t index = 0; index < c.displayNames.size(); ++index) {
        const std::int64_t chat = fixture.addChat({.guid = "chat-" + std::to_string(index),
                                                   .chatIdentifier = c.identifier,
                                                   .style = c.style,
                                                   .displayName = c.displayNames[index],
                                                   .handleIDs = handles});
        // Earlier chats are newer, so chat order is creation order.
        setStats(fixture, chat, {.name = c.statsName, .lastDate = 1'800'000'000.0 - static_cast<double>(index)});
        fixture.addMessage({.guid = "M-chat-" + std::to_string(index), .chatID = chat});
        // A case may list titles for fewer chats than it has; the rest count as having none. The
        // conditional yields a temporary vector, which the const reference keeps alive for the
        // loop.
        const auto& titles = index < c.titles.size() ? c.titles[index] : std::vector<std::string>{};
        for (const std::string& title : titles) {
            date += 1;
            // A system message with item type 2 and a group title is a rename of the group.
            fixture.addMessage({.guid = "T-" + std::to_string(date), .chatID = chat, .date = date, .kind = "system",
                                .itemType = 2, .groupTitle = title});
        }
    }
    ArchiveReader reader(fixture.root());
    const ConversationSummary summary = only(reader.conversations(ConversationSort::name));
    EXPECT_EQ(summary.name, c.name);
    EXPECT_EQ(summary.formerNames, c.formerNames);
}

// Listed in reverse alphabetical order, so the expected "Ann, Bob, Cat, and Dan" shows that names
// are sorted before the first four are taken. Cutting first would leave Frank, Eve, Dan and Cat.
const std::vector<std::pair<std::string, std::optional<std::string>>> kSixPeople = {
    {"frank@example.com", "Frank"}, {"eve@example.com", "Eve"}, {"dan@example.com", "Dan"},
    {"cat@example.com", "Cat"},     {"bob@example.com", "Bob"}, {"ann@example.com", "Ann"}};

// For groups, a non-empty display name beats the titles, and the identifier is used only when
// titles, people and stored name are all absent. Former names drop the current name and repeats:
// titles A, B, A give the name A and the one former name B. A group shows its identifier as it
// stands, while a one-to-one conversation formats it. In a one-to-one conversation a contact name
// wins over a formatted address, even if it is empty and belongs to the second participant.
INSTANTIATE_TEST_SUITE_P(
    ConversationList, Naming,
    testing::Values(
        NamingCase{.label = "TitlesOnlyLastWins", .style = 43, .displayNames = {std::nullopt},
                   .titles = {{"A", "B", "A"}}, .name = "A", .formerNames = {"B"}},
        NamingCase{.label = "DisplayNameBeatsTitles", .style = 43, .displayNames = {"C"}, .titles = {{"D", "C"}},
                   .name = "C", .formerNames = {"D"}},
        NamingCase{.label = "FirstNonEmptyDisplayNameInChatOrder", .style = 43,
                   .displayNames = {"", "Second", "Third"}, .titles = {{}, {}, {"T"}}, .name = "Second",
                   .formerNames = {"T"}},
        NamingCase{.label = "TitlesChatByChat", .style = 43, .displayNames = {std::nullopt, std::nullopt},
                   .titles = {{"Late"}, {"Early", "Late"}}, .name = "Late", .formerNames = {"Early"}},
        NamingCase{.label = "GroupByFirstFourSortedNames", .style = 43, .displayNames = {std::nullopt},
                   .participants = kSixPeople, .name = "Ann, Bob, Cat, and Dan"},
        NamingCase{.label = "GroupNamesCountOnce", .style = 43, .displayNames = {std::nullopt},
                   .participants = {{"x@example.com", "Sam"}, {"y@example.com", "Sam"}, {"z@example.com", "Al"}},
                   .name = "Al and Sam"},
        NamingCase{.label = "GroupWithoutPeopleTakesStatsName", .style = 43, .displayNames = {std::nullopt},
                   .statsName = "Stored Name", .name = "Stored Name"},
        NamingCase{.label = "GroupWithNothingTakesIdentifierUnformatted", .style = 43, .displayNames = {std::nullopt},
                   .identifier = "+14155550100", .name = "+14155550100"},
        NamingCase{.label = "OneToOneFormattedAddress", .displayNames = {std::nullopt},
                   .participants = {{"+14155550123", std::nullopt}}, .name = "(415) 555-0123"},
        NamingCase{.label = "OneToOneContactName", .displayNames = {std::nullopt},
                   .participants = {{"+14155550123", "Zoë"}}, .name = "Zoë"},
        NamingCase{.label = "OneToOneEmptyContactNameCounts", .displayNames = {std::nullopt},
                   .participants = {{"a@example.com", std::nullopt}, {"b@example.com", ""}}, .name = ""},
        NamingCase{.label = "OneToOneWithoutPeopleFormatsIdentifier", .displayNames = {std::nullopt},
                   .identifier = "+1 (415) 555-0199", .name = "(415) 555-0199"}),
    [](const testing::TestParamInfo<NamingCase>& info) { return info.param.label; });

// `unsent` is what the archive's rule said of the message (1.0 for yes).
Row previewRow(std::optional<std::string> kind, std::optional<double> unsent, std::optional<std::string> text,
               std::optional<std::string> bodyState, std::optional<std::string> attachmentKind) {
    // Maps an empty optional to SQL NULL and keeps "" as text. The preview rules treat the two
    // differently: with no attachment, empty text in an "ok" body gives no preview, while NULL
    // text gives "Message could not be read".
    const auto value = [](const auto& optional) {
        using Value = std::decay_t<decltype(*optional)>;
        if (!optional) return SQLiteValue::null();
        if constexpr (std::is_same_v<Value, double>) {
            return SQLiteValue::real(*optional);
        } else {
            return SQLiteValue::text(*optional);
        }
    };
    // Only the presence of `unsent` counts: a value is stored as 1 and none as 0, so this column
    // is not NULL in the test rows.
    return Row({"kind", "unsent", "text", "body_state", "attachment_kind"},
               {value(kind), SQLiteValue::integer(unsent ? 1 : 0), value(text), value(bodyState), value(attachmentKind)});
}

// Feeds previewText hand-made rows, so each rule and its place in the order can be tested without
// a database.
TEST(ConversationList, PreviewTextFollowsTheFirstRuleThatApplies) {
    constexpr std::nullopt_t none = std::nullopt;
    struct Case {
        Row row;
        std::optional<std::string> preview;
    };
    // The order of the cases follows the rules. An unsent message keeps its text only if the body
    // is readable: "kept" with "ok" stays, "hello" with "undecodable" does not. Text is then
    // stripped of U+FFFC (the bytes EF BF BC) and outer spaces. If nothing is left, the message
    // kind decides, then the attachment kind, and last the unreadable notice. A system message
    // stops with no preview even if it has an image. Kinds are matched by exact case, so "Image"
    // and "Sticker" are unknown words.
    const Case cases[] = {
        {previewRow("text", 1.0, "hello", "undecodable", none), "Unsent message"},
        {previewRow("text", 1.0, none, none, none), "Unsent message"},
        {previewRow("text", 1.0, "kept", "ok", none), "kept"},
        {previewRow("text", 1.0, "", "ok", ""), "Unsent message"},
        {previewRow("text", none, "  \xEF\xBF\xBC hi there \n", "ok", "image"), "hi there"},
        {previewRow("text", none, "\xEF\xBF\xBC", "ok", "image"), "Photo"},
        {previewRow("sticker", none, none, "ok", "image"), "Sticker"},
        {previewRow("audio", none, none, "ok", "audio"), "Audio message"},
        {previewRow("location", none, none, "ok", none), "Location"},
        {previewRow("app", none, none, "ok", none), "App message"},
        {previewRow("system", none, none, "undecodable", "image"), none},
        {previewRow(none, none, none, "undecodable", "video"), "Video"},
        {previewRow("text", none, "", "ok", "audio"), "Audio"},
        {previewRow("text", none, "", "ok", "pdf"), "PDF"},
        {previewRow("text", none, "", "ok", "contact"), "Contact card"},
        {previewRow("text", none, "", "ok", ""), "Attachment"},
        {previewRow("text", none, "", "ok", "other"), "Attachment"},
        {previewRow("text", none, "", "ok", "Image"), none},
        {previewRow("text", none, "", "ok", none), none},
        {previewRow("text", none, none, "empty", none), "Message could not be read"},
        {previewRow("text", none, none, none, none), "Message could not be read"},
        {previewRow("Sticker", none, "", "no_body", none), "Message could not be read"},
    };
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        // The rows carry no label, so a failure prints the index, counted from 0.
        EXPECT_EQ(ArchiveReader::previewText(cases[index].row), cases[index].preview) << "case " << index;
    }
}

TEST(ConversationList, PreviewsTheNewestMessageThatIsNoReaction) {
    FixtureArchive fixture;
    const auto chatWith = [&](const std::string& guid) { return fixture.addChat({.guid = guid}); };
    const std::int64_t unsent = chatWith("unsent");
    // The retraction date is what makes this message unsent; with no text left to show, the
    // preview says so.
    fixture.addMessage({.guid = "U-1", .chatID = unsent, .dateRetracted = 1'700'000'300.0, .text = std::nullopt,
                        .bodyState = "undecodable"});
    const std::int64_t reacted = chatWith("reacted");
    fixture.addMessage({.guid = "R-1", .chatID = reacted, .isFromMe = true, .text = u"the text"});
    // Later than R-1 but a reaction, so it must supply neither the preview nor lastIsFromMe.
    fixture.addMessage({.guid = "R-2", .chatID = reacted, .date = 1'700'000'900.0, .kind = "tapback",
                        .associatedGUID = "R-1", .associatedType = 2000, .text = u"Loved “the text”"});
    const std::int64_t attached = chatWith("attached");
    // The text is only the placeholder character for an attachment. It counts as blank, and the
    // preview falls through to the attachment's kind.
    const std::int64_t withFile = fixture.addMessage({.guid = "A-1", .chatID = attached, .text = u"\uFFFC"});
    fixture.addAttachment({.guid = "att-hidden", .messageID = withFile, .hidden = true});
    const std::int64_t visible = fixture.addAttachment({.guid = "att-1", .messageID = withFile});
    (void)visible;
    const std::int64_t event = chatWith("event");
    fixture.addMessage({.guid = "E-1", .chatID = event, .text = u"before"});
    // A rename is not a reaction, so it is the newest message here. The conversation then has no
    // preview at all and does not go back to "before".
    fixture.addMessage({.guid = "E-2", .chatID = event, .date = 1'700'000'500.0, .kind = "system", .itemType = 2,
                        .groupTitle = "", .text = std::nullopt, .bodyState = "no_body"});
    const std::int64_t tie = chatWith("tie");
    fixture.addMessage({.guid = "T-1", .chatID = tie, .text = u"first"});
    // Both messages have the default date; the one added later wins the tie.
    fixture.addMessage({.guid = "T-2", .chatID = tie, .text = u"second, same date"});

    ArchiveReader reader(fixture.root());
    // Looked up by id so that the checks do not depend on list order; at() throws if a chat is
    // missing or was merged under another id.
    std::map<std::int64_t, ConversationSummary> byID;
    for (auto& summary : reader.conversations(ConversationSort::lastMessage)) byID.emplace(summary.id, summary);
    EXPECT_EQ(byID.at(unsent).preview, "Unsent message");
    EXPECT_EQ(byID.at(reacted).preview, "the text");
    EXPECT_TRUE(byID.at(reacted).lastIsFromMe);
    EXPECT_EQ(byID.at(attached).preview, "Attachment");
    EXPECT_FALSE(byID.at(attached).lastIsFromMe);
    EXPECT_EQ(byID.at(event).preview, std::nullopt);
    EXPECT_EQ(byID.at(tie).preview, "second, same date");
}

TEST(ConversationList, PreviewOfAMergedConversationComesFromItsNewestChat) {
    FixtureArchive fixture;
    // Gets no statistics, so its date counts as 0 when the primary chat is chosen, although it
    // holds the newer message.
    const std::int64_t first = fixture.addChat({.guid = "one", .chatIdentifier = "same"});
    const std::int64_t second = fixture.addChat({.guid = "two", .chatIdentifier = "same", .service = "SMS"});
    fixture.addMessage({.guid = "M-1", .chatID = first, .date = 1'700'000'500.0, .text = u"from the first"});
    fixture.addMessage({.guid = "M-2", .chatID = second, .date = 1'700'000'400.0, .text = u"from the second"});
    // Statistics make the second chat primary; the preview still follows the message dates.
    setStats(fixture, second, {.lastDate = 1'800'000'000.0});
    ArchiveReader reader(fixture.root());
    const ConversationSummary summary = only(reader.conversations(ConversationSort::lastMessage));
    EXPECT_EQ(summary.id, second);
    EXPECT_EQ(summary.preview, "from the first");
}

// A summary built by hand, with no archive behind it. The identifier, the services and the preview
// hold words found in no searchable field, so a match on one of them would show that the filter
// looks where it should not.
ConversationSummary filterSubject() {
    return {.id = 7,
            .chatIDs = {7},
            .chatIdentifier = "chat-identifier-123",
            .isGroup = true,
            .name = "Zoë’s Crew",
            .formerNames = {"Ski Trip"},
            .services = {"iMessage"},
            .participants = {{1, "+1 (415) 555-0100", "SMS", std::nullopt},
                             {2, "Mia@Example.com", "iMessage", "Mia Müller"}},
            .preview = "secret preview 999"};
}

TEST(ConversationList, FilterMatchesNamesAndAddressesIgnoringCaseAndDiacritics) {
    struct Case {
        std::optional<std::string> filter;
        bool passes;
    };
    // "1-4" pins the three-digit minimum: its digits 14 do occur in 14155550100, so only the
    // minimum keeps it from matching. "555 01" becomes 55501, which is found in the same number,
    // while 4155550199 differs from it in the last two digits.
    const Case cases[] = {
        {std::nullopt, true},
        {"", true},
        {" \t\n ", true},
        {"zoe", true},                 // diacritics and case ignored
        {"  CREW  ", true},            // trimmed
        {"ski", true},                 // former name
        {"mueller", false},            // no transliteration
        {"müller", true},              // display name
        {"mia@example", true},         // address
        {"(415) 555", true},           // formatted display name of a number without contact name
        {"55", true},                  // two digits: plain text match in the address
        {"1-4", false},                // two digits: no digit matching, and no text has "1-4"
        {"555 01", true},              // three digits or more: matched against the matching form
        {"5 5 5 0 1 0 0", true},       //   whatever the separators
        {"4155550100", true},
        {"999", false},                // the preview is not searched
        {"identifier", false},         // nor the identifier
        {"iMessage", false},           // nor services
        {"4155550199", false},
    };
    const ConversationSummary subject = filterSubject();
    for (const Case& c : cases) {
        // The filter is unwrapped only if present, because reading an empty optional is undefined
        // behaviour.
        EXPECT_EQ(ArchiveReader::matches(subject, c.filter), c.passes) << (c.filter ? *c.filter : "<none>");
    }
}

TEST(ConversationList, SortsByDateNameOrSize) {
    FixtureArchive fixture;
    struct Chat {
        std::string name{};
        std::optional<double> lastDate;
        std::int64_t bytesOnPhone;
    };
    // Each sort has a tie to break: two chats share a date, two share a size and two share a name.
    // "Chat 10" stands before "Chat 2" so that comparing digits as characters would show, and
    // lower-case "alpha" before "Beta" needs a comparison that ignores case.
    const Chat chats[] = {
        {"Chat 10", 1'700'000'300.0, 5}, {"Chat 2", 1'700'000'300.0, 50}, {"alpha", std::nullopt, 50},
        {"Beta", 1'700'000'100.0, 7},    {"alpha", 1'700'000'200.0, 1},
    };
    std::vector<std::int64_t> ids;
    for (std::size_t index = 0; index < std::size(chats); ++index) {
        // As a group with a display name, the chat is listed under exactly that name.
        const std::int64_t id =
            fixture.addChat({.guid = "chat-" + std::to_string(index), .style = 43, .displayName = chats[index].name});
        ids.push_back(id);
        fixture.addMessage({.guid = "M-" + std::to_string(index), .chatID = id});
        setStats(fixture, id, {.lastDate = chats[index].lastDate, .bytesOnPhone = chats[index].bytesOnPhone});
    }
    ArchiveReader reader(fixture.root());
    const auto idsOf = [](const std::vector<ConversationSummary>& list) {
        std::vector<std::int64_t> out;
        for (const auto& summary : list) out.push_back(summary.id);
        return out;
    };
    // Newest first; equal dates by id descending; no date last.
    EXPECT_THAT(idsOf(reader.conversations(ConversationSort::lastMessage)), ElementsAre(ids[1], ids[0], ids[4], ids[3], ids[2]));
    // Digits by value; equal names keep the build order (chat statement order).
    EXPECT_THAT(names(reader.conversations(ConversationSort::name)), ElementsAre("alpha", "alpha", "Beta", "Chat 2", "Chat 10"));
    // The names alone cannot tell the two "alpha" chats apart. The ids show that the earlier chat
    // comes first although it has no date, unlike the other two sorts, where the higher id wins a
    // tie.
    EXPECT_THAT(idsOf(reader.conversations(ConversationSort::name)), ElementsAre(ids[2], ids[4], ids[3], ids[1], ids[0]));
    // Largest first; equal sizes by id descending.
    EXPECT_THAT(idsOf(reader.conversations(ConversationSort::size)), ElementsAre(ids[2], ids[1], ids[3], ids[0], ids[4]));
}

TEST(ConversationList, ThePseudoConversationComesLastOnlyWhenAskedAndPresent) {
    FixtureArchive fixture;
    const std::int64_t chat = fixture.addChat({.guid = "chat-1", .style = 43, .displayName = "Zed"});
    fixture.addMessage({.guid = "M-1", .chatID = chat});
    // Opened before any message without a chat exists and used to the end, so the reader must
    // query afresh and not remember its first empty answer.
    ArchiveReader reader(fixture.root());
    EXPECT_EQ(reader.unfiledConversation(), std::nullopt);
    // The last argument asks for the pseudo conversation, but with nothing unfiled it is still
    // left out.
    EXPECT_THAT(names(reader.conversations(ConversationSort::name, std::nullopt, true)), ElementsAre("Zed"));

    // Only a reaction without a chat: it exists, with no messages shown and no preview.
    const std::int64_t bob = fixture.addHandle({.address = "bob@example.com"});
    // No chat is given, which is what makes a message unfiled.
    fixture.addMessage({.guid = "R-1", .senderHandleID = bob, .date = 1'700'000'700.0, .kind = "tapback",
                        .associatedGUID = "M-1", .associatedType = 2001});
    auto unfiled = reader.unfiledConversation();
    ASSERT_TRUE(unfiled.has_value());
    EXPECT_EQ(unfiled->messageCount, 0);
    EXPECT_EQ(unfiled->preview, std::nullopt);
    // The reaction is not counted or previewed, yet its date does count as the last one.
    EXPECT_EQ(unfiled->lastDate, archiveDate(1'700'000'700.0));

    const std::int64_t ann = fixture.addHandle({.address = "ann@example.com"});
    fixture.addContact("ann@example.com", "Zara");
    // Dated 100 seconds before the reaction. The expected summary thus takes its preview and
    // sender flag from this message and its last date from the reaction.
    fixture.addMessage({.guid = "U-1", .senderHandleID = ann, .isFromMe = true, .date = 1'700'000'600.0,
                        .text = u"lost message"});
    unfiled = reader.unfiledConversation();
    ASSERT_TRUE(unfiled.has_value());
    // The id -1 stands for the messages without a chat. Bob is a participant although he only
    // reacted, and fields not named here are expected at their defaults.
    const ConversationSummary expected{.id = -1,
                                       .chatIDs = {-1},
                                       .isGroup = true,
                                       .name = "Not in a conversation",
                                       .participants = {{bob, "bob@example.com", "iMessage", std::nullopt},
                                                        {ann, "ann@example.com", "iMessage", "Zara"}},
                                       .lastDate = archiveDate(1'700'000'700.0),
                                       .preview = "lost message",
                                       .lastIsFromMe = true,
                                       .messageCount = 1};
    EXPECT_EQ(*unfiled, expected);
    EXPECT_TRUE(unfiled->isUnfiled());

    // Without the extra argument the pseudo conversation stays out even though it now exists.
    EXPECT_THAT(names(reader.conversations(ConversationSort::name)), ElementsAre("Zed"));
    for (const ConversationSort sort : allConversationSorts) {
        // By name "Not in a conversation" would sort before "Zed", so its last place is fixed and
        // not a result of the sort.
        EXPECT_THAT(names(reader.conversations(sort, std::nullopt, true)), ElementsAre("Zed", "Not in a conversation"));
    }
    // The filter applies to the pseudo conversation too: "zara" finds it through a participant's
    // contact name, and "zed" below removes it.
    EXPECT_THAT(names(reader.conversations(ConversationSort::name, "zara", true)), ElementsAre("Not in a conversation"));
    EXPECT_THAT(names(reader.conversations(ConversationSort::name, "zed", true)), ElementsAre("Zed"));
}

// The id -1 turns into an IS NULL test, since no row holds -1 as its chat, and appears once
// however often it is given. Other ids keep their order and repeats. The parentheses hold the OR
// together when the condition is joined to others with AND, and an empty list gives "0", which is
// false for every row.
TEST(ConversationList, ChatConditionsSelectChatsAndTheUnfiled) {
    struct Case {
        std::vector<std::int64_t> ids;
        std::string condition;
    };
    const Case cases[] = {
        {{5, 9}, "(m.chat_id IN (5,9))"},
        {{-1}, "(m.chat_id IS NULL)"},
        {{5, -1}, "(m.chat_id IN (5) OR m.chat_id IS NULL)"},
        {{-1, 7, 7, -1}, "(m.chat_id IN (7,7) OR m.chat_id IS NULL)"},
        {{}, "0"},
    };
    for (const Case& c : cases) EXPECT_EQ(ArchiveReader::chatCondition(c.ids, "m.chat_id"), c.condition);
}

TEST(ConversationList, ParticipantsAndSortWordsBehaveAsValues) {
    // An empty contact name is still a name: it is shown as it is, and the address does not take
    // its place.
    const Participant blank{1, "+14155550100", "SMS", ""};
    EXPECT_EQ(blank.displayName(), "");
    const Participant mail{2, "  Mia@Example.COM ", "iMessage", std::nullopt};
    EXPECT_EQ(mail.displayName(), "  Mia@Example.COM ");
    // Trimmed and lower-cased for matching, while displayName() above leaves the stored spelling
    // alone.
    EXPECT_EQ(mail.normalizedAddress(), "mia@example.com");
    // Only +1 followed by ten digits is formatted, with separators ignored. "+1415555010" has nine
    // digits after the +1, "14155550100" has no plus sign, and the other two are a foreign number
    // and a short code, so all four are shown unchanged.
    for (const auto& [address, shown] : std::vector<std::pair<std::string, std::string>>{
             {"+1 415-555-0100", "(415) 555-0100"}, {"+1415555010", "+1415555010"},
             {"14155550100", "14155550100"}, {"+447700900123", "+447700900123"}, {"22395", "22395"}}) {
        EXPECT_EQ((Participant{3, address, "SMS", std::nullopt}.displayName()), shown) << address;
    }
    EXPECT_EQ(conversationSortFromText("size"), ConversationSort::size);
    // Sort words must match exactly; a different case, an unknown word or empty text gives no
    // sort, not a default one.
    for (const char* word : {"Size", "date", ""}) EXPECT_EQ(conversationSortFromText(word), std::nullopt) << word;
}

TEST(ConversationList, ParticipantsHashByEveryField) {
    // Participants that differ from the first in one field each; no name and an empty name differ.
    const std::vector<Participant> participants{
        {1, "+14155550100", "SMS", std::nullopt}, {2, "+14155550100", "SMS", std::nullopt},
        {1, "+14155550101", "SMS", std::nullopt}, {1, "+14155550100", "iMessage", std::nullopt},
        {1, "+14155550100", "SMS", ""},           {1, "+14155550100", "SMS", "Ann"},
    };
    // Compares the hash values themselves. A set of participants would stay correct even if two of
    // them collided, so a field left out of the hash would go unnoticed there.
    std::set<std::size_t> hashes;
    std::unordered_set<Participant, ParticipantHash> set;
    for (const Participant& participant : participants) {
        hashes.insert(ParticipantHash{}(participant));
        set.insert(participant);
        // Rebuilds the address in a buffer of its own, so the copy is found only if hash and
        // equality go by content and not by where the text is stored.
        Participant again{participant.handleID, std::string(participant.address.data()), participant.service,
                          participant.contactName};
        set.insert(again);
    }
    EXPECT_EQ(hashes.size(), participants.size());
    // Twelve insertions leave six entries, because each copy is recognised as already present.
    EXPECT_EQ(set.size(), participants.size());
}

TEST(ConversationList, StatementsUseIndexesNotWholeTableScans) {
    FixtureArchive fixture;
    // The planner's choices depend on gathered statistics, so the plans are read after ANALYZE.
    fixture.connection().execute("ANALYZE");
    sqlitekit::Connection& db = fixture.connection();
    // Whole-table reads other than the one walk of the chats (table c) that some statements make.
    const auto scansBeyondChats = [&](std::string_view sql) {
        std::vector<std::string> scans;
        for (const std::string& line : testsupport::fullScans(testsupport::queryPlan(db, sql))) {
            // The space after "SCAN c" matters: without it, any table whose name starts with c
            // would be excused as well. The bare form has nothing after it and needs its own
            // comparison.
            if (!line.starts_with("SCAN c ") && line != "SCAN c") scans.push_back(line);
        }
        return scans;
    };

    // The renames are read from their partial index, which holds nothing else.
    const auto titles = testsupport::queryPlan(db, ConversationListSQL::groupTitles());
    // Expects exactly one plan line, so the index must also deliver the order the statement needs;
    // a separate sort would add a line.
    EXPECT_THAT(titles, ElementsAre("SCAN message USING INDEX message_group_renames"));

    for (const std::string_view sql : {std::string_view(ConversationListSQL::chats()), ConversationListSQL::previews(),
                                       std::string_view(ArchiveReader::listedConversationCountSQL()),
                                       ConversationListSQL::unfiledCounts(), ConversationListSQL::unfiledSenders(),
                                       ConversationListSQL::unfiledPreview()}) {
        // On failure the statement and its full plan are printed, since the scan line alone does
        // not tell which statement it came from.
        EXPECT_THAT(scansBeyondChats(sql), testing::IsEmpty())
            << sql << "\n" << testing::PrintToString(testsupport::queryPlan(db, sql));
    }
}

// Builds an archive that stops just before migration 5, then shows that a reader refuses it and
// that opening it for writing brings it up to date.
TEST(ConversationList, AnArchiveFromBeforeTheRenameIndexIsMigratedOnItsNextWritingOpen) {
    testsupport::TempDirectory folder("cobaltmere-reader-migrate");
    auto migrations = sqlitekit::Migrator::load(std::filesystem::path(COBALTMERE_MODULE_DIR) / "migrations");
    ASSERT_GE(migrations.size(), 5u);
    // Found by version number, so migrations added later do not change which one is meant.
    const auto renameIndex = std::find_if(migrations.begin(), migrations.end(),
                                          [](const auto& migration) { return migration.version == 5; });
    ASSERT_NE(renameIndex, migrations.end());
    // Takes what stands before version 5, which relies on the loaded list being in version order.
    std::vector<sqlitekit::Migration> older(migrations.begin(), renameIndex);
    // Passing a migrator limits the new archive to the older schema. It is closed at once, so
    // nothing holds it open when the reader tries it.
    Archive::open(folder.path(), Archive::Mode::readWrite, "0.0.0-test", sqlitekit::Migrator(older))->close();

    // The reader does not migrate by itself; it reports needsMigration and leaves the upgrade to
    // an open in readWrite mode.
    const auto refusal = testsupport::thrown<ArchiveError>([&] { ArchiveReader reader(folder.path()); });
    EXPECT_EQ(refusal.kind(), ArchiveError::Kind::needsMigration);

    // Without a migrator argument the archive uses its own full set of migrations, which adds the
    // index.
    Archive::open(folder.path(), Archive::Mode::readWrite, "0.0.0-test")->close();
    ArchiveReader reader(folder.path());
    // Asks only that the index is used. The exact plan is the concern of the test above.
    EXPECT_THAT(reader.withConnection([](sqlitekit::Connection& connection) {
        return testsupport::queryPlan(connection, ConversationListSQL::groupTitles());
    }),
                testing::Contains(testing::HasSubstr("message_group_renames")));
}

}  // namespace
}  // namespace cobaltmere::archive
