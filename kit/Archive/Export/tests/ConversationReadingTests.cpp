/*
 * Checks how a conversation is read out of the archive page by page, and how edit histories are
 * fetched beside it. The tests write rows through ExportFixture first, then open an ArchiveReader
 * on the same root, call ConversationExporter::read and compare the result with what the fixture
 * wrote. Where the number of calls matters, CountingSource stands between exporter and reader,
 * counting each call and passing it on. It can also fail a chosen page call, which shows how an
 * error travels out.
 */
#include "Archive/Export/ConversationExporter.h"
#include "Archive/Export/tests/ExportFixture.h"
#include "Archive/Reader/ArchiveReader.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace cobaltmere::archive {
namespace {

using exporttests::ExportFixture;

// The reader's operations, counted, with a failure planted at a chosen page call.
struct CountingSource {
    // Held by reference, so the reader must outlive this struct.
    ArchiveReader& reader;
    int pageCalls = 0;
    int versionCalls = 0;
    // Counted from one: pageCalls is raised before it is compared, so 1 fails the first page and
    // the default 0 never matches.
    int failAtPage = 0;

    // The lambdas copy the reader's own source but point back to this struct for the counters, so
    // the struct must stay alive and in place while the returned source is in use.
    ConversationExporter::Source source() {
        ConversationExporter::Source inner = ConversationExporter::Source::of(reader);
        return {[this, inner](std::span<const std::int64_t> chats, const TranscriptAnchor& anchor,
                              TranscriptDirection direction, std::int64_t count) {
                    if (++pageCalls == failAtPage) throw std::runtime_error("disk I/O error");
                    return inner.window(chats, anchor, direction, count);
                },
                [this, inner](std::int64_t id) {
                    ++versionCalls;
                    return inner.versions(id);
                }};
    }
};

ConversationSummary conversationOf(std::vector<std::int64_t> chats) {
    ConversationSummary summary;
    // The id is taken before the list is moved from. The list must hold at least one chat, since
    // front() on an empty vector is undefined.
    summary.id = chats.front();
    summary.chatIDs = std::move(chats);
    summary.name = "Ann";
    return summary;
}

TEST(ConversationReading, ReadsEveryMessageOnceAcrossPageBoundaries) {
    // Many messages share one date, so the order across pages rests on the ids alone.
    const struct {
        // A page holds 500 messages: 500 take one call with no empty one after it, 501 take two
        // and 1001 take three. An empty conversation still costs one call.
        int messages;
        int pages;
    } cases[] = {{0, 1}, {1, 1}, {500, 1}, {501, 2}, {1001, 3}};
    for (const auto& c : cases) {
        ExportFixture fixture;
        std::vector<std::int64_t> written;
        fixture.batch([&] {
            // Integer division puts seven neighbours on each second. Indexes 497 to 503 all get 71
            // seconds past the start, so a page cut between 499 and 500 falls inside a tie.
            for (int index = 0; index < c.messages; ++index)
                written.push_back(fixture.text(u"hello", 1'700'000'000.0 + (index / 7)));
        });
        ArchiveReader reader(fixture.archive.root());
        CountingSource counting{reader};

        const ConversationExporter::Conversation read =
            ConversationExporter::read(counting.source(), conversationOf({fixture.chat}));

        EXPECT_EQ(counting.pageCalls, c.pages) << c.messages;
        std::vector<std::int64_t> ids;
        for (const TranscriptMessage& message : read.messages) ids.push_back(message.id);
        EXPECT_EQ(ids, written) << c.messages;
        EXPECT_TRUE(read.versions.empty());
        EXPECT_EQ(counting.versionCalls, 0);
    }
}

TEST(ConversationReading, InterleavesTheMergedChatsInDateOrder) {
    ExportFixture fixture;
    const std::int64_t sms = fixture.archive.addChat({.guid = "SMS;-;+14155550100", .service = "SMS"});
    const std::int64_t first = fixture.text(u"a", 100);
    const std::int64_t second = fixture.text(u"b", 200, false, sms);
    const std::int64_t third = fixture.text(u"c", 300);
    // Same date as the message before it but in the other chat, so the date cannot decide; the one
    // written first is expected first.
    const std::int64_t tie = fixture.text(u"d", 300, false, sms);
    ArchiveReader reader(fixture.archive.root());

    const auto read = ConversationExporter::read(reader, conversationOf({fixture.chat, sms}));

    std::vector<std::int64_t> ids;
    for (const TranscriptMessage& message : read.messages) ids.push_back(message.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{first, second, third, tie}));
}

TEST(ConversationReading, ReadsVersionsOnlyForEditedUnsentAndRevisedMessages) {
    ExportFixture fixture;
    const std::int64_t plain = fixture.text(u"plain", 100);
    const std::int64_t revised = fixture.text(u"first", 200);
    // This message has neither an edit date nor a retraction date; its second captured body alone
    // must bring the lookup.
    fixture.archive.addVersion(revised, u"second");
    const std::int64_t edited = fixture.archive.addMessage(
        {.guid = "edited", .chatID = fixture.chat, .senderHandleID = fixture.ann, .date = 300, .dateEdited = 310,
         .text = u"edited once"});
    const std::int64_t unsent = fixture.archive.addMessage(
        {.guid = "unsent", .chatID = fixture.chat, .isFromMe = true, .date = 400, .dateRetracted = 410,
         .text = u""});
    ArchiveReader reader(fixture.archive.root());
    CountingSource counting{reader};

    const auto read = ConversationExporter::read(counting.source(), conversationOf({fixture.chat}));

    ASSERT_EQ(read.messages.size(), 4u);
    std::set<std::int64_t> keys;
    for (const auto& [id, versions] : read.versions) keys.insert(id);
    EXPECT_EQ(keys, (std::set<std::int64_t>{revised, edited, unsent}));
    EXPECT_FALSE(keys.contains(plain));
    EXPECT_EQ(read.versions.at(revised).captured.size(), 2u);
    // One lookup for each of the three, none for the plain message.
    EXPECT_EQ(counting.versionCalls, 3);
}

TEST(ConversationReading, PassesTheFirstReaderErrorOnWithNothingRead) {
    ExportFixture fixture;
    fixture.batch([&] {
        for (int index = 0; index < 1001; ++index) fixture.text(u"x", 1'700'000'000.0 + index);
    });
    ArchiveReader reader(fixture.archive.root());
    // The values follow the field order: reader, pageCalls, versionCalls, failAtPage. The 1001
    // messages need three pages, so the failure comes after two full ones were read.
    CountingSource counting{reader, 0, 0, 3};
    const auto source = counting.source();

    EXPECT_THROW(ConversationExporter::read(source, conversationOf({fixture.chat})), std::runtime_error);
    // The failed page is not tried again.
    EXPECT_EQ(counting.pageCalls, 3);
}

TEST(ConversationReading, AConversationWithoutChatIdsReadsItsOwnId) {
    ExportFixture fixture;
    fixture.archive.addMessage({.guid = "loose", .senderHandleID = fixture.ann, .date = 5, .text = u"no chat"});
    ArchiveReader reader(fixture.archive.root());
    ConversationSummary unfiled;
    // chatIDs stays empty, so the read has to fall back on this id to find the message stored
    // without a chat.
    unfiled.id = ConversationSummary::unfiledID;

    const auto read = ConversationExporter::read(reader, unfiled);
    ASSERT_EQ(read.messages.size(), 1u);
    EXPECT_EQ(read.messages.front().guid, "loose");
}

}  // namespace
}  // namespace cobaltmere::archive
