/*
 * Checks how decisions to hide conversations from assistants are stored, read back and applied.
 * setHiddenFromAssistants turns chat ids into keys of identifier and style and appends rows to
 * assistant_visibility. Reading takes the latest row for a key and resolves the hidden keys to the
 * chat ids they cover at that moment. The resulting HiddenConversations value answers questions
 * about chats and conversation summaries, and also produces an SQL condition, which one test runs
 * against real messages. Messages without a chat form a pseudo-conversation with id -1 and a key
 * of their own. The last tests cover the JSON form and the hash of the keys.
 */
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/HiddenConversations.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/RecordingIntervalSink.h"
#include "TestSupport/Thrown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <unordered_set>

namespace cobaltmere::archive {
namespace {

using Key = HiddenConversations::Key;
using testing::ElementsAre;
using testsupport::FixtureArchive;

// The half second shows that created_at keeps fractions. It is exactly representable as a double,
// so the rows can be compared with plain equality.
const ArchiveDate kNow = archiveDate(1'765'000'000.5);

// Equality lets ElementsAre match whole rows, and the stream operator makes a failed match print
// the row's values.
struct VisibilityRow {
    std::string identifier;
    std::int64_t style;
    std::int64_t hidden;
    double createdAt;
    friend bool operator==(const VisibilityRow&, const VisibilityRow&) = default;
    friend std::ostream& operator<<(std::ostream& out, const VisibilityRow& row) {
        return out << "{" << row.identifier << ", " << row.style << ", " << row.hidden << ", " << row.createdAt << "}";
    }
};

// Ordered by id, so rows appear as they were written and back() is the latest decision. The four
// columns are dereferenced without a check and must therefore hold values.
std::vector<VisibilityRow> visibilityRows(sqlitekit::Connection& connection) {
    std::vector<VisibilityRow> rows;
    for (const auto& row :
         connection.query("SELECT chat_identifier, style, hidden, created_at FROM assistant_visibility ORDER BY id")) {
        rows.push_back({*row.string("chat_identifier"), *row.int64("style"), *row.int64("hidden"),
                        *row.real("created_at")});
    }
    return rows;
}

// Gives every decision the same time. Where a test records several for one conversation,
// created_at cannot tell them apart, so the order of the rows has to decide which is the latest.
void hide(FixtureArchive& fixture, std::vector<std::int64_t> chatIDs, bool hidden = true) {
    setHiddenFromAssistants(fixture.archive(), chatIDs, hidden, kNow);
}

TEST(HiddenConversations, AnArchiveWithoutDecisionsHidesNothing) {
    FixtureArchive fixture;
    fixture.addChat({.guid = "chat-1"});
    const HiddenConversations hidden = hiddenFromAssistants(fixture.archive());
    EXPECT_EQ(hidden, HiddenConversations::none());
    EXPECT_TRUE(hidden.isEmpty());
    EXPECT_FALSE(hidden.unfiled());
    // The condition is "1", which is true for every row, so callers can put it into a WHERE clause
    // without treating the case of nothing hidden separately.
    EXPECT_EQ(hidden.visibleCondition("m.chat_id"), "1");
    EXPECT_FALSE(hidden.hidesChat(std::nullopt));
}

// The two services share the identifier "+1555" and the style 45, so they make one conversation.
// The group has the same identifier but style 43, and stays visible.
TEST(HiddenConversations, HidingAConversationCoversAllItsChatsAndTheLatestRowWins) {
    FixtureArchive fixture;
    const std::int64_t iMessage = fixture.addChat({.guid = "iMessage;-;+1555", .chatIdentifier = "+1555"});
    const std::int64_t sms = fixture.addChat({.guid = "SMS;-;+1555", .chatIdentifier = "+1555", .service = "SMS"});
    const std::int64_t group = fixture.addChat({.guid = "chat-9", .chatIdentifier = "+1555", .style = 43});
    const std::int64_t other = fixture.addChat({.guid = "chat-other"});

    // Three ids, one of them repeated, resolve to the same key and so leave a single row.
    hide(fixture, {sms, iMessage, sms});
    EXPECT_THAT(visibilityRows(fixture.connection()), ElementsAre(VisibilityRow{"+1555", 45, 1, 1'765'000'000.5}));
    HiddenConversations hidden = hiddenFromAssistants(fixture.archive());
    EXPECT_EQ(hidden.keys, (std::set<Key>{{"+1555", 45}}));
    EXPECT_EQ(hidden.chatIDs, (std::set<std::int64_t>{iMessage, sms}));
    EXPECT_TRUE(hidden.hidesChat(sms));
    EXPECT_FALSE(hidden.hidesChat(group));
    EXPECT_FALSE(hidden.hidesChat(other));
    EXPECT_TRUE(hidden.hides(ConversationSummary{.id = iMessage, .chatIDs = {iMessage, sms}}));
    // One hidden chat among its chatIDs is enough to hide a summary, even when the summary's own
    // id is not hidden.
    EXPECT_TRUE(hidden.hides(ConversationSummary{.id = 99, .chatIDs = {99, sms}}));
    EXPECT_FALSE(hidden.hides(ConversationSummary{.id = other, .chatIDs = {other}}));
    EXPECT_FALSE(hidden.hides(ConversationSummary{.id = 5}));

    // Shown again: a second row, which wins.
    hide(fixture, {iMessage}, false);
    EXPECT_EQ(visibilityRows(fixture.connection()).size(), 2u);
    EXPECT_EQ(visibilityRows(fixture.connection()).back().hidden, 0);
    EXPECT_EQ(hiddenFromAssistants(fixture.archive()), HiddenConversations::none());

    // And hidden once more.
    hide(fixture, {sms});
    EXPECT_EQ(hiddenFromAssistants(fixture.archive()).chatIDs, (std::set<std::int64_t>{iMessage, sms}));
}

// Six ids give five rows: -1 becomes the key with an empty identifier and style -1, and 12345
// belongs to no chat and is skipped. The order is by identifier bytes and then by style, so "é",
// starting with byte C3, follows "zed", and style 43 precedes 45.
TEST(HiddenConversations, OneCallWritesOneRowPerKeyInIdentifierOrder) {
    FixtureArchive fixture;
    const std::int64_t zed = fixture.addChat({.guid = "z", .chatIdentifier = "zed"});
    const std::int64_t composed = fixture.addChat({.guid = "e1", .chatIdentifier = "\xC3\xA9"});  // é
    const std::int64_t group = fixture.addChat({.guid = "a43", .chatIdentifier = "alpha", .style = 43});
    const std::int64_t single = fixture.addChat({.guid = "a45", .chatIdentifier = "alpha", .style = 45});
    hide(fixture, {zed, composed, -1, single, group, 12345});
    EXPECT_THAT(visibilityRows(fixture.connection()),
                ElementsAre(VisibilityRow{"", -1, 1, 1'765'000'000.5}, VisibilityRow{"alpha", 43, 1, 1'765'000'000.5},
                            VisibilityRow{"alpha", 45, 1, 1'765'000'000.5}, VisibilityRow{"zed", 45, 1, 1'765'000'000.5},
                            VisibilityRow{"\xC3\xA9", 45, 1, 1'765'000'000.5}));
}

TEST(HiddenConversations, NothingToRecordWritesNothing) {
    FixtureArchive fixture;
    fixture.addChat({.guid = "chat-1"});
    hide(fixture, {});
    // Ids that match no chat are ignored without an error, and a call in which nothing remains
    // leaves neither a row nor an open transaction.
    hide(fixture, {404, 405});
    EXPECT_TRUE(visibilityRows(fixture.connection()).empty());
    EXPECT_FALSE(fixture.connection().isInTransaction());
}

TEST(HiddenConversations, HidingOnlyThePseudoConversation) {
    FixtureArchive fixture;
    // The empty identifier matches the pseudo-conversation's, so the style alone separates the two
    // keys: 45 here against -1 there.
    const std::int64_t chat = fixture.addChat({.guid = "chat-1", .chatIdentifier = ""});
    hide(fixture, {-1});
    EXPECT_THAT(visibilityRows(fixture.connection()), ElementsAre(VisibilityRow{"", -1, 1, 1'765'000'000.5}));
    const HiddenConversations hidden = hiddenFromAssistants(fixture.archive());
    EXPECT_TRUE(hidden.unfiled());
    EXPECT_FALSE(hidden.isEmpty());
    // A chat whose identifier is empty is not the pseudo-conversation.
    EXPECT_TRUE(hidden.chatIDs.empty());
    EXPECT_FALSE(hidden.hidesChat(chat));
    // A missing chat id and -1 both stand for messages without a chat, so they must give the same
    // answer.
    EXPECT_TRUE(hidden.hidesChat(std::nullopt));
    EXPECT_TRUE(hidden.hidesChat(-1));
    EXPECT_TRUE(hidden.hides(ConversationSummary{.id = -1, .chatIDs = {-1}}));
    EXPECT_EQ(hidden.visibleCondition("m.chat_id"), "m.chat_id IS NOT NULL");
}

TEST(HiddenConversations, VisibleConditionLeavesOutHiddenMessagesInSQL) {
    // The ids are given out of order, and the std::set holding them makes the list come out as
    // 3,7,12, which keeps the text of the condition stable.
    const HiddenConversations both{.keys = {{"a", 45}, Key::unfiled()}, .chatIDs = {12, 3, 7}};
    EXPECT_EQ(both.visibleCondition("m.chat_id"),
              "(m.chat_id IS NULL OR m.chat_id NOT IN (3,7,12)) AND m.chat_id IS NOT NULL");
    // The IS NULL part is needed because NULL NOT IN (3) yields NULL in SQL, which WHERE treats as
    // false. Without it, hiding one chat would also drop the messages that have no chat.
    const HiddenConversations chatsOnly{.keys = {{"a", 45}}, .chatIDs = {3}};
    EXPECT_EQ(chatsOnly.visibleCondition("x"), "(x IS NULL OR x NOT IN (3))");

    // The conditions select the right messages when run.
    FixtureArchive fixture;
    const std::int64_t shown = fixture.addChat({.guid = "shown"});
    const std::int64_t hiddenChat = fixture.addChat({.guid = "hidden"});
    fixture.addMessage({.guid = "M-shown", .chatID = shown});
    fixture.addMessage({.guid = "M-hidden", .chatID = hiddenChat});
    fixture.addMessage({.guid = "M-unfiled"});
    // Runs the condition inside a real query, since the text comparisons above say nothing about
    // which rows SQLite selects.
    const auto visibleGUIDs = [&](const HiddenConversations& hidden) {
        std::vector<std::string> guids;
        for (const auto& row : fixture.connection().query("SELECT m.guid FROM message m WHERE " +
                                                          hidden.visibleCondition("m.chat_id") + " ORDER BY m.id")) {
            guids.push_back(*row.string("guid"));
        }
        return guids;
    };
    EXPECT_THAT(visibleGUIDs(HiddenConversations::none()), ElementsAre("M-shown", "M-hidden", "M-unfiled"));
    EXPECT_THAT(visibleGUIDs({.keys = {{"hidden", 45}}, .chatIDs = {hiddenChat}}), ElementsAre("M-shown", "M-unfiled"));
    EXPECT_THAT(visibleGUIDs({.keys = {Key::unfiled()}, .chatIDs = {}}), ElementsAre("M-shown", "M-hidden"));
}

// The refused write must leave the archive as it was: the one earlier row is still alone, and the
// read-only connection has no transaction left open.
TEST(HiddenConversations, AReadOnlyArchiveRefusesTheDecision) {
    FixtureArchive fixture;
    const std::int64_t chat = fixture.addChat({.guid = "chat-1"});
    fixture.addVisibility("earlier", 45, true);
    const auto readOnly = fixture.openReadOnly();
    const auto error = testsupport::thrown<sqlitekit::SQLiteError>(
        [&] { setHiddenFromAssistants(*readOnly, std::vector<std::int64_t>{chat}, true, kNow); });
    EXPECT_TRUE(error.isAuthorizationDenied());
    EXPECT_EQ(visibilityRows(fixture.connection()).size(), 1u);
    EXPECT_FALSE(readOnly->connection.isInTransaction());
}

TEST(HiddenConversations, TheReaderSeesNewDecisionsAtItsNextReading) {
    FixtureArchive fixture;
    const std::int64_t chat = fixture.addChat({.guid = "chat-1"});
    auto sink = std::make_shared<testsupport::RecordingIntervalSink>();
    // Opened before the decision is written, so the second reading shows that the reader does not
    // keep its first answer. Each reading records an interval of its own.
    ArchiveReader reader(fixture.root(), sink);
    EXPECT_TRUE(reader.hiddenFromAssistants().isEmpty());
    hide(fixture, {chat});
    EXPECT_EQ(reader.hiddenFromAssistants().chatIDs, (std::set<std::int64_t>{chat}));
    EXPECT_THAT(sink->events(), ElementsAre("+hiddenFromAssistants", "-hiddenFromAssistants", "+hiddenFromAssistants",
                                            "-hiddenFromAssistants"));
}

TEST(HiddenConversations, KeysEncodeAsKeyedRecords) {
    const nlohmann::json json = Key{"+1555", 43};
    EXPECT_EQ(json, nlohmann::json::parse(R"({"chatIdentifier": "+1555", "style": 43})"));
    EXPECT_EQ(json.get<Key>(), (Key{"+1555", 43}));
    EXPECT_THROW(nlohmann::json::parse(R"({"chatIdentifier": "x"})").get<Key>(), nlohmann::json::exception);
    // A style that is no integer, or none a 64-bit one holds, is refused, never converted.
    for (const char* style : {"45.0", "1e300", "-1e300", "18446744073709551615", "\"45\""}) {
        const std::string text = std::string(R"({"chatIdentifier": "x", "style": )") + style + "}";
        EXPECT_THROW(nlohmann::json::parse(text).get<Key>(), nlohmann::json::type_error) << style;
    }
}

TEST(HiddenConversations, KeysHashByBothFields) {
    // Keys that differ in one field only, the identifier or the style.
    const std::vector<Key> keys{{"+1555", 45}, {"+1555", 43}, {"+1556", 45}, {"", -1}, {"", 45}, {"+1555", -1}};
    // Collects the raw hash values apart from the set, because the set would stay correct even if
    // keys collided. Six distinct hashes show that both fields take part.
    std::set<std::size_t> hashes;
    std::unordered_set<Key, HiddenConversations::KeyHash> set;
    for (const Key& key : keys) {
        hashes.insert(HiddenConversations::KeyHash{}(key));
        set.insert(key);
        // Built again from its own text, so equal keys meet in one place.
        set.insert(Key{std::string(key.chatIdentifier.begin(), key.chatIdentifier.end()), key.style});
    }
    EXPECT_EQ(hashes.size(), keys.size());
    // Twelve insertions leave six entries, since the second insertion of each key finds the equal
    // one already there.
    EXPECT_EQ(set.size(), keys.size());
}

}  // namespace
}  // namespace cobaltmere::archive
