#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/FigureSQL.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/RecordingIntervalSink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace cobaltmere::archive {
namespace {

using testing::ElementsAre;
using testsupport::FixtureArchive;
using testsupport::fixtureDigest;

// Two chats of one conversation ("alice"), a group, a chat without messages and a message
// without a chat, with attachments in every state:
//   onAlice      chat alice-1  verified, stored X (100 bytes), companion W (30 bytes)
//   lostOnAlice  chat alice-1  missing
//   onGroup      group         verified, stored X too
//   hiddenOnGroup group        marked hidden, verified, stored Y (200 bytes) only there
//   macOnly      group         missing in a capture pass only: not on this Mac
//   unfiled      no chat       verified earlier, missing later: archived though gone from the phone
// and a stored file V (70 bytes) that no attachment uses.
struct Figures {
    FixtureArchive fixture;
    std::int64_t firstRun = 0, laterRun = 0, macRun = 0;
    std::int64_t alice1 = 0, alice2 = 0, group = 0, empty = 0;
    std::int64_t onAlice = 0, lostOnAlice = 0, onGroup = 0, hiddenOnGroup = 0, macOnly = 0, unfiled = 0;

    Figures() {
        firstRun = fixture.defaultImportID();
        laterRun = fixture.addImportRun({.startedAt = 1'700'100'000.0,
                                         .finishedAt = 1'700'100'060.0,
                                         .backupDate = 1'700'099'000.0});
        macRun = fixture.addImportRun({.source = "mac_messages", .finishedAt = 1'700'200'000.0});
        fixture.addImportRun({.status = "failed", .startedAt = 1'700'300'000.0, .finishedAt = 1'700'300'010.0});
        alice1 = fixture.addChat({.guid = "alice-1", .chatIdentifier = "alice"});
        alice2 = fixture.addChat({.guid = "alice-2", .chatIdentifier = "alice"});
        group = fixture.addChat({.guid = "group", .style = 43});
        empty = fixture.addChat({.guid = "empty"});
        const std::int64_t m1 = fixture.addMessage({.guid = "m1", .chatID = alice1});
        fixture.addMessage({.guid = "m2", .chatID = alice2});
        const std::int64_t m3 = fixture.addMessage({.guid = "m3", .chatID = group});
        const std::int64_t m4 = fixture.addMessage({.guid = "m4"});

        const std::string x = fixtureDigest('a'), y = fixtureDigest('b'), z = fixtureDigest('c'),
                          w = fixtureDigest('d'), v = fixtureDigest('e');
        fixture.addBlob(x, 100, "image");
        fixture.addBlob(y, 200, "image");
        fixture.addBlob(z, 50, "image");
        fixture.addBlob(w, 30, "video");
        fixture.addBlob(v, 70, "other");

        onAlice = verified("on-alice", m1, x);
        fixture.addCompanion({.attachmentID = onAlice, .sha256 = w});
        lostOnAlice = fixture.addAttachment({.guid = "lost", .messageID = m1});
        fixture.addAttachmentState(lostOnAlice, "missing");
        onGroup = verified("on-group", m3, x);
        hiddenOnGroup = fixture.addAttachment({.guid = "hidden", .messageID = m3, .hidden = true});
        fixture.linkBlob(hiddenOnGroup, y);
        fixture.addAttachmentState(hiddenOnGroup, "verified");
        macOnly = fixture.addAttachment({.guid = "mac", .messageID = m3});
        fixture.addAttachmentState(macOnly, "missing", macRun);
        unfiled = verified("unfiled", m4, z);
        fixture.addAttachmentState(unfiled, "missing", laterRun);
    }

    std::int64_t verified(const std::string& guid, std::int64_t message, const std::string& digest) {
        const std::int64_t id = fixture.addAttachment({.guid = guid, .messageID = message});
        fixture.linkBlob(id, digest);
        fixture.addAttachmentState(id, "verified");
        return id;
    }

    // The database and its write-ahead log, which the fixture's writes have left unfolded.
    std::int64_t databaseBytes() const {
        const auto log = static_cast<std::int64_t>(std::filesystem::file_size(fixture.root() / "archive.sqlite-wal"));
        EXPECT_GT(log, 0);
        return static_cast<std::int64_t>(std::filesystem::file_size(fixture.root() / "archive.sqlite")) + log;
    }
};

TEST(ArchiveStatistics, CountsTheWholeArchive) {
    Figures a;
    ArchiveReader reader(a.fixture.root());
    const ArchiveStats expected{.messages = 4,
                                .conversations = 2,
                                .chats = 4,
                                .attachments = 5,
                                // The hidden attachment's verified copy counts here, as the figure
                                // is defined without the hidden test.
                                .attachmentsVerified = 4,
                                .attachmentsMissing = 1,
                                .attachmentsArchivedNotOnPhone = 1,
                                .attachmentsNotOnThisMac = 1,
                                .blobs = 5,
                                // X once though two attachments share it, Z, companion W; not Y or V.
                                .bytesVerified = 180,
                                .databaseBytes = a.databaseBytes(),
                                .imports = 3,
                                .lastCompletedImport = archiveDate(1'700'100'060.0),
                                .lastBackupDate = archiveDate(1'700'099'000.0)};
    EXPECT_EQ(reader.stats(), expected);
    EXPECT_EQ(reader.stats(HiddenConversations::none()), expected);
}

TEST(ArchiveStatistics, CapturePassesAreNoImports) {
    FixtureArchive fixture;
    fixture.addImportRun({.source = "mac_messages"});
    ArchiveReader reader(fixture.root());
    const ArchiveStats stats = reader.stats();
    EXPECT_EQ(stats.imports, 0);
    EXPECT_EQ(stats.lastCompletedImport, std::nullopt);
    EXPECT_EQ(stats.lastBackupDate, std::nullopt);
}

TEST(ArchiveStatistics, HidingLeavesHiddenConversationsOut) {
    Figures a;
    ArchiveReader reader(a.fixture.root());
    const ArchiveStats all = reader.stats();

    ArchiveStats withoutAlice = all;
    withoutAlice.messages = 2;
    withoutAlice.conversations = 1;
    withoutAlice.chats = 2;
    withoutAlice.attachments = 3;
    withoutAlice.attachmentsVerified = 3;
    withoutAlice.attachmentsMissing = 0;
    withoutAlice.bytesVerified = 150;  // X through the group, Z; W only travelled with alice's photo
    EXPECT_EQ(reader.stats({.keys = {{"alice", 45}}, .chatIDs = {a.alice1, a.alice2}}), withoutAlice);

    // Only the pseudo-conversation hidden: no chat to leave out, so every chat still counts.
    ArchiveStats withoutUnfiled = all;
    withoutUnfiled.messages = 3;
    withoutUnfiled.attachments = 4;
    withoutUnfiled.attachmentsVerified = 3;
    withoutUnfiled.attachmentsArchivedNotOnPhone = 0;
    withoutUnfiled.bytesVerified = 130;
    EXPECT_EQ(reader.stats({.keys = {HiddenConversations::Key::unfiled()}, .chatIDs = {}}), withoutUnfiled);
}

TEST(ArchiveStatistics, IntervalsOfStatsWithAndWithoutHiding) {
    Figures a;
    auto sink = std::make_shared<testsupport::RecordingIntervalSink>();
    ArchiveReader reader(a.fixture.root(), sink);
    reader.stats(HiddenConversations::none());
    EXPECT_THAT(sink->events(), ElementsAre("+stats", "-stats"));
    sink->clear();
    reader.stats({.keys = {{"alice", 45}}, .chatIDs = {a.alice1}});
    EXPECT_THAT(sink->events(), ElementsAre("+stats", "-stats", "+statsHiding", "-statsHiding"));
    sink->clear();
    reader.attachmentHealth();
    reader.sectionCounts();
    EXPECT_THAT(sink->events(), ElementsAre("+attachmentHealth", "-attachmentHealth", "+sectionCounts", "-sectionCounts"));
}

TEST(ArchiveStatistics, AttachmentHealthPerChat) {
    Figures a;
    ArchiveReader reader(a.fixture.root());
    const auto health = reader.attachmentHealth();
    // alice-2 has no attachment; the hidden one on the group counts nowhere.
    EXPECT_EQ(health.size(), 3u);
    EXPECT_EQ(health.at(a.alice1), (AttachmentHealth{.total = 2, .verified = 1, .missing = 1}));
    EXPECT_EQ(health.at(a.group), (AttachmentHealth{.total = 2, .verified = 1, .notOnThisMac = 1}));
    const AttachmentHealth unfiled = health.at(ConversationSummary::unfiledID);
    EXPECT_EQ(unfiled, (AttachmentHealth{.total = 1, .verified = 1, .archivedNotOnPhone = 1}));
    EXPECT_TRUE(unfiled.isAllVerified());
    EXPECT_FALSE(health.at(a.alice1).isAllVerified());
}

TEST(ArchiveStatistics, PartialWhenTheNewestCompanionsLackAnArchivedFile) {
    FixtureArchive fixture;
    const std::int64_t earlier = fixture.defaultImportID();
    const std::int64_t later = fixture.addImportRun();
    const std::int64_t chat = fixture.addChat({.guid = "c"});
    const std::int64_t message = fixture.addMessage({.guid = "m", .chatID = chat});
    const std::string photo = fixtureDigest('1'), motion = fixtureDigest('2');
    fixture.addBlob(photo, 10, "image");
    fixture.addBlob(motion, 20, "video");
    auto verifiedPhoto = [&](const std::string& guid) {
        const std::int64_t id = fixture.addAttachment({.guid = guid, .messageID = message});
        fixture.linkBlob(id, photo);
        fixture.addAttachmentState(id, "verified");
        return id;
    };
    // Archived before, missing in the newest run that recorded its companions: partial.
    const std::int64_t lostMotion = verifiedPhoto("lost-motion");
    fixture.addCompanion({.attachmentID = lostMotion, .sha256 = motion, .importID = earlier});
    fixture.addCompanion({.attachmentID = lostMotion, .state = "missing", .importID = later});
    // Missing before, empty in the newest run: an empty file is nothing to archive.
    const std::int64_t emptyMotion = verifiedPhoto("empty-motion");
    fixture.addCompanion({.attachmentID = emptyMotion, .state = "missing", .importID = earlier});
    fixture.addCompanion({.attachmentID = emptyMotion, .state = "zero_bytes", .importID = later});
    // Verified without a stored digest: not archived.
    const std::int64_t noDigest = verifiedPhoto("no-digest");
    fixture.addCompanion({.attachmentID = noDigest, .importID = later});
    // Not verified itself: never partial, whatever its companions.
    const std::int64_t empty = fixture.addAttachment({.guid = "empty", .messageID = message});
    fixture.addAttachmentState(empty, "zero_bytes");
    fixture.addCompanion({.attachmentID = empty, .state = "missing"});

    ArchiveReader reader(fixture.root());
    const AttachmentHealth health = reader.attachmentHealth().at(chat);
    EXPECT_EQ(health, (AttachmentHealth{.total = 4, .verified = 3, .unverified = 1, .partial = 2}));
    EXPECT_FALSE(health.isAllVerified());
}

TEST(ArchiveStatistics, AttachmentHealthAddsUpFieldByField) {
    const AttachmentHealth a{1, 2, 3, 4, 5, 6, 7};
    const AttachmentHealth b{10, 20, 30, 40, 50, 60, 70};
    EXPECT_EQ(a + b, (AttachmentHealth{11, 22, 33, 44, 55, 66, 77}));
    EXPECT_FALSE(AttachmentHealth{}.isAllVerified());
    EXPECT_TRUE((AttachmentHealth{.total = 2, .verified = 2}).isAllVerified());
    EXPECT_FALSE((AttachmentHealth{.total = 2, .verified = 2, .partial = 1}).isAllVerified());
}

TEST(ArchiveStatistics, AttachmentHealthReadsEachStateOncePerAttachment) {
    // The state expression is costly; the statement works it out in one materialized pass.
    FixtureArchive fixture;
    ArchiveReader reader(fixture.root());
    const std::string plan = reader.withConnection([](sqlitekit::Connection& db) {
        std::string lines;
        for (const auto& row : db.prepare("EXPLAIN QUERY PLAN " + FigureSQL::attachmentHealth()).bind({}).all()) {
            lines += row.string("detail").value_or("") + "\n";
        }
        return lines;
    });
    EXPECT_THAT(plan, testing::HasSubstr("MATERIALIZE cur"));
}

TEST(ArchiveStatistics, SectionCountsCountLinksOfLatestVersionsOnly) {
    Figures a;
    const std::int64_t edited = a.fixture.addMessage({.guid = "edited", .chatID = a.group});
    const std::int64_t original = a.fixture.latestVersionID(edited);
    a.fixture.addLink({.versionID = original, .ordinal = 0, .url = "https://old.example/a"});
    a.fixture.addLink({.versionID = original, .ordinal = 1, .url = "https://old.example/b"});
    const std::int64_t newest = a.fixture.addVersion(edited, testsupport::VersionFixture{.text = u"now"});
    a.fixture.addLink({.versionID = newest, .ordinal = 0, .url = "https://new.example/"});
    const std::int64_t single = a.fixture.addMessage({.guid = "single"});
    a.fixture.addLink({.versionID = a.fixture.latestVersionID(single), .ordinal = 0, .url = "https://one.example/"});

    ArchiveReader reader(a.fixture.root());
    EXPECT_EQ(reader.sectionCounts(), (SectionCounts{.conversations = 2, .attachments = 5, .links = 2, .imports = 3}));
}

}  // namespace
}  // namespace cobaltmere::archive
