// A message archived with its text and unsent on the phone before a later import reads as unsent
// in every reader: the transcript, the conversation list, the search list and the exports.
#include "Archive/Export/ConversationExporter.h"
#include "Archive/Export/ExportDocument.h"
#include "Archive/Reader/ArchiveReader.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"
#include "TestSupport/UnsentLaterImports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace cobaltmere::archive {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::UnsentLaterImports;

// Holds an archive after the imports, a reader on it and its first conversation. Members are built
// in the order they are declared, so archive must stay above reader, which takes its root, and is
// also destroyed after it. The reader is opened before the constructor body runs the imports, so
// the tests rely on it seeing rows written later.
class UnsentLater : public ::testing::Test {
protected:
    // The imports must come before the conversation is read, because the summary is a copy that
    // later writes wouldn't change. at(0) throws if they produced no conversation, which fails the
    // test early.
    UnsentLater() {
        UnsentLaterImports::importInto(archive.archive(), scratch.path());
        conversation = reader.conversations(ConversationSort::lastMessage).at(0);
    }

    // The result refers into the list passed in, so the list must outlive it. A missing guid
    // throws, so no caller can dereference the end iterator.
    const TranscriptMessage& byGUID(const std::vector<TranscriptMessage>& messages, const char* guid) {
        const auto found = std::find_if(messages.begin(), messages.end(),
                                        [&](const TranscriptMessage& message) { return message.guid == guid; });
        if (found == messages.end()) throw std::runtime_error(std::string("no message ") + guid);
        return *found;
    }

    testsupport::FixtureArchive archive;
    testsupport::TempDirectory scratch{"cobaltmere-unsent-later"};
    ArchiveReader reader{archive.root()};
    ConversationSummary conversation;
};

TEST_F(UnsentLater, TheTranscriptAndTheListReadItAsUnsentWithItsTextInTheVersions) {
    const TranscriptWindow window =
        reader.transcriptWindow(conversation.chatIDs, TranscriptAnchor::newest(), TranscriptDirection::before, 10);
    ASSERT_EQ(window.messages.size(), 2u);
    const TranscriptMessage& unsent = byGUID(window.messages, UnsentLaterImports::unsentGUID);
    EXPECT_TRUE(unsent.isUnsent);
    // With no retraction date on the row, isUnsent can't come from it and must follow from the
    // captured versions.
    EXPECT_FALSE(unsent.dateRetracted) << "the archive's row keeps its first sighting";
    EXPECT_FALSE(byGUID(window.messages, UnsentLaterImports::keptGUID).isUnsent);
    EXPECT_TRUE(reader.message(unsent.id)->isUnsent);

    const MessageVersions versions = reader.versions(unsent.id);
    ASSERT_EQ(versions.captured.size(), 2u);
    // A version may have no text, as an unsent one does, so a missing text is read as an empty
    // string. The check below then looks for the original words in either place.
    const std::vector<std::u16string> texts = {versions.captured[0].text.value_or(u""), versions.captured[1].text.value_or(u"")};
    EXPECT_THAT(texts, testing::Contains(u"See you at the crag"));

    EXPECT_EQ(conversation.preview, "Unsent message");
}

TEST_F(UnsentLater, TheSearchListMarksItsHitUnsent) {
    search::SearchQuery sent;
    // One message was sent and one received, so this flag picks out the unsent one without
    // searching for its text.
    sent.flags = {search::SearchQuery::Flag::sent};
    const search::SearchPage page = reader.searchEngine().search(sent, 0, 10);
    ASSERT_EQ(page.hits.size(), 1u);
    EXPECT_EQ(page.hits[0].guid.rawValue(), UnsentLaterImports::unsentGUID);
    EXPECT_TRUE(page.hits[0].isUnsent);

    search::SearchQuery received;
    received.flags = {search::SearchQuery::Flag::received};
    const search::SearchPage others = reader.searchEngine().search(received, 0, 10);
    ASSERT_EQ(others.hits.size(), 1u);
    // The received message is the counterexample: a list that marked all its hits would fail here.
    EXPECT_FALSE(others.hits[0].isUnsent);
}

TEST_F(UnsentLater, TheExportsSayItWasUnsentAndKeepItsCapturedVersions) {
    const ConversationExporter::Conversation read = ConversationExporter::read(reader, conversation);
    // A fixed time keeps the exports independent of the clock.
    const ArchiveDate now = archiveDate(1'800'000'000.0);

    const std::string page = ConversationExporter::html(conversation, read.messages, read.versions, {}, {}, now);
    EXPECT_THAT(page, HasSubstr("You unsent a message"));
    EXPECT_THAT(page, HasSubstr("Captured versions"));
    EXPECT_THAT(page, HasSubstr("See you at the crag"));
    // The message has two versions, like an edited one, and must still not be labelled as edited.
    EXPECT_THAT(page, Not(HasSubstr("Edited")));

    const ConversationExporter::Document document =
        ConversationExporter::document(conversation, read.messages, read.versions, now);
    const auto found = std::find_if(document.messages.begin(), document.messages.end(),
                                    [](const auto& message) { return message.guid == UnsentLaterImports::unsentGUID; });
    ASSERT_NE(found, document.messages.end());
    EXPECT_TRUE(found->unsent);
    EXPECT_EQ(found->caption, "You unsent a message");
    // Matches the text literally, including the space after the colon, so a change in JSON
    // formatting fails here as well.
    EXPECT_THAT(ConversationExporter::jsonData(document), HasSubstr("\"unsent\": true"));
}

// The one rule, as the transcript and the search filter read it alike: the phone's retraction
// date, or a latest version without text after one with text; a latest body that could not be
// read is no unsend.
TEST(UnsentRule, TheTranscriptAndTheSearchFilterAgreeOnEveryShapeOfHistory) {
    testsupport::FixtureArchive fixture;
    const std::int64_t chat = fixture.addChat({.guid = "chat"});
    // retracted is the phone's own date. laterVersions holds pairs of text and body state that
    // follow a first version reading "first".
    struct Case {
        const char* guid;
        std::optional<double> retracted;
        std::vector<std::pair<std::u16string, std::string>> laterVersions;
        bool unsent;
    };
    // An empty latest text counts as unsent with the state "empty" or "ok", but not with
    // "undecodable" or "no_body". The state is what separates a removed text from one that
    // couldn't be read. In "edited-then-unsent" the versions run "first", "second", empty: the
    // last decides. The final case has no later version, so its date alone makes it unsent.
    const Case cases[] = {
        {"kept", std::nullopt, {}, false},
        {"edited", std::nullopt, {{u"second", "ok"}}, false},
        {"unsent-later-empty", std::nullopt, {{u"", "empty"}}, true},
        {"unsent-later-blank", std::nullopt, {{u"", "ok"}}, true},
        {"edited-then-unsent", std::nullopt, {{u"second", "ok"}, {u"", "empty"}}, true},
        {"unreadable-later", std::nullopt, {{u"", "undecodable"}}, false},
        {"gone-later", std::nullopt, {{u"", "no_body"}}, false},
        {"retracted-at-first-sight", 1'700'000'500.0, {}, true},
    };
    std::map<std::int64_t, bool> expected;
    double date = 1'700'000'000.0;
    for (const Case& c : cases) {
        const std::int64_t id = fixture.addMessage(
            {.guid = c.guid, .chatID = chat, .isFromMe = true, .date = ++date, .dateRetracted = c.retracted, .text = u"first"});
        // Versions are added in list order, so the last pair becomes the latest version.
        for (const auto& [text, state] : c.laterVersions) fixture.addVersion(id, text, 0, state);
        expected[id] = c.unsent;
    }
    ArchiveReader reader(fixture.root());
    std::map<std::int64_t, bool> transcript;
    for (const auto& [id, unsent] : expected) transcript[id] = reader.message(id)->isUnsent;
    EXPECT_EQ(transcript, expected);

    std::map<std::int64_t, bool> searched;
    // The search returns matches alone, so all messages start as false and hits turn true.
    // Comparing whole maps then catches a missing hit, a wrong one and an id that was never added.
    for (const auto& [id, unsent] : expected) searched[id] = false;
    search::SearchQuery filter;
    filter.flags = {search::SearchQuery::Flag::unsent};
    for (const search::SearchHit& hit : reader.searchEngine().search(filter, 0, 100).hits) searched[hit.messageID] = true;
    EXPECT_EQ(searched, expected);
    search::SearchQuery everything;
    everything.flags = {search::SearchQuery::Flag::sent};
    // Here the filter doesn't select by unsent, so the flag on the hit itself is tested. All
    // messages are from me, which is why the sent flag covers them.
    for (const search::SearchHit& hit : reader.searchEngine().search(everything, 0, 100).hits)
        EXPECT_EQ(hit.isUnsent, expected.at(hit.messageID)) << hit.guid.rawValue();
}

}  // namespace
}  // namespace cobaltmere::archive
